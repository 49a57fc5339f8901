// The demo's engine run: TovraClient on a TUN device in the lab's "host" namespace, dest routed into it, one
// command run while the engine carries its traffic (curl for the demo, iperf3 for a measurement), the connect
// report, the statistics and the engine process's resident memory printed, then a disconnect (scripts/demo,
// bench/engine_iperf, bench/memory).
//
//   ip netns exec <host> env TOVRA_SETTINGS=<settings> engine_demo IP:PORT KEY_HEX FINGERPRINT curl -sS URL
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "lab/engine_driver.hpp"

namespace {

using namespace tovra;

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void print_stats(const TovraTelemetry& t) {
  fmt::print("stats  connected={} streams={} colo={} masque_rtt={}ms exit_rtt={}ms tx={}B/{}p rx={}B/{}p\n",
             t.connected, t.live_streams, t.helsinki_colo, t.masque_rtt_ms, t.exit_rtt_ms, t.tx_bytes, t.tx_packets,
             t.rx_bytes, t.rx_packets);
}

// VmHWM (the peak) and VmRSS of this process, from /proc/self/status.
void print_memory() {
  std::ifstream in("/proc/self/status");
  std::string hwm, rss;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) hwm = line.substr(6);
    if (line.starts_with("VmRSS:")) rss = line.substr(6);
  }
  fmt::print("memory VmHWM {:.1f} MiB, VmRSS {:.1f} MiB (the engine's process)\n", std::stod(hwm) / 1024,
             std::stod(rss) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: engine_demo EXIT_IP:PORT DEVICE_KEY_HEX FINGERPRINT COMMAND [ARG...]\n");
    return 2;
  }
  if (Status st = init_settings(); !st) {
    std::fprintf(stderr, "engine_demo: %s\n", st.error().one_line().c_str());
    return 1;
  }
  TovraConfig config;
  config.direct_address = argv[1];
  config.psk = argv[2];
  config.server_fingerprint = argv[3];
  config.sni = default_inner_sni();
  config.warp = WarpCredentials::bootstrap_seed(settings());
  config.num_connections = 2;

  auto driver = lab::EngineDriver::open(write_tovra_config(config));
  if (!driver) {
    std::fprintf(stderr, "engine_demo: %s\n", driver.error().one_line().c_str());
    return 1;
  }
  Result<ConnectReport> report = (*driver)->connect("lab-demo", {"198.18.6.0/24"});
  if (!report) {
    std::fprintf(stderr, "engine_demo: connect: %s\n", report.error().one_line().c_str());
    return 1;
  }
  fmt::print("engine connected on {}: address {}, edge {} ({}), masque {} ms, exit {} ms, total {} ms\n",
             (*driver)->device(), report->assigned_ip, report->helsinki_ip, report->helsinki_sni, report->masque_rtt_ms,
             report->exit_rtt_ms, report->total_connect_ms);
  std::fflush(stdout);
  const int status = run(std::vector<std::string>(argv + 4, argv + argc));
  print_stats((*driver)->client().stats());
  print_memory();
  (*driver)->client().disconnect();
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  fmt::print("cpu    {:.2f} s (the engine's process, user and system)\n",
             static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                 static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6);
  fmt::print("engine disconnected\n");
  return status == 0 ? 0 : 1;
}
