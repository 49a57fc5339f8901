// The lab's fake MASQUE edge as a program: one edge on one address, its sessions bridged into the
// service namespace through a TUN device. Runs until SIGINT or SIGTERM, and logs how each connection ended
// ("fake_edge: connection ended: GOAWAY (error 0), close_notify") on standard error.
//
//   fake_edge --listen 198.18.1.3:443 --key edge.key [--bridge-netns /run/netns/tovra-warp
//             --bridge-tun edge-3 --bridge-sessions 198.18.16.0/26 --client-address 172.16.0.2]
//             [--status N] [--silent-tcp] [--stall-before-settings] [--never-answer] [--wrong-key]
//             [--close-after-ms N] [--ignore-pings] [--ping-ack-delay-ms N] [--oversized-capsule]
//             [--junk-capsules] [--hold-credit] [--stream-window BYTES]
//             [--enrolled FILE --accept-key SPKI-BASE64] [--loss P] [--reorder P] [--impair-seed N]
//
// --enrolled     only client keys listed in FILE (the registration API's enrolled keys, "SPKI-BASE64 ID"
//                lines, read again for every CONNECT-IP) or given by --accept-key open a session; others
//                get 403
// --loss, --reorder  the probability (0 to 1) that a bridged packet is dropped, or held back 1 ms so that later
//                ones overtake it; both ways, seeded by --impair-seed (default 1): the loss and reordering the
//                client's userspace stack meets on its way through the edge
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "config/endpoints.hpp"
#include "crypto/encoding.hpp"
#include "edge/fake_edge.hpp"
#include "edge_bridge.hpp"
#include "tun_bridge.hpp"

namespace {

using namespace tovra;

int usage(const char* why) {
  std::fprintf(stderr, "fake_edge: %s\n", why);
  return 2;
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read {}", path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the client key (DER SubjectPublicKeyInfo) is `accepted` or listed in the enrolled-keys file.
bool enrolled(const std::string& keys_file, const std::string& accepted, const std::vector<uint8_t>& spki) {
  const std::string key = base64_encode(spki);
  if (key == accepted) return true;
  std::ifstream in(keys_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.substr(0, line.find(' ')) == key) return true;
  }
  return false;
}

Result<int> to_int(const std::string& s) {
  try {
    return std::stoi(s);
  } catch (...) {
    return fail("not a number: {}", s);
  }
}

Result<double> to_probability(const std::string& s) {
  double p = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec != std::errc{} || end != s.data() + s.size() || p < 0 || p > 1) return fail("not a probability: {}", s);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> switches;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--silent-tcp" || arg == "--stall-before-settings" || arg == "--never-answer" || arg == "--wrong-key" ||
        arg == "--ignore-pings" || arg == "--oversized-capsule" || arg == "--junk-capsules" || arg == "--hold-credit") {
      switches[arg] = true;
    } else if (arg.starts_with("--") && i + 1 < argc) {
      values[arg] = argv[++i];
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (!values.contains("--listen")) return usage("--listen ADDR:PORT is required");

  edge::EdgeOptions options;
  auto listen = split_host_port(values["--listen"]);
  if (!listen) return usage("bad --listen");
  options.listen_ip = listen->host;
  options.port = listen->port;
  if (values.contains("--key")) {
    auto key = read_file(values["--key"]);
    if (!key) return usage(key.error().one_line().c_str());
    options.key_pem = *key;
  }
  if (values.contains("--stream-window")) {
    auto window = to_int(values["--stream-window"]);
    if (!window || *window <= 0) return usage("bad --stream-window");
    options.stream_window = static_cast<uint32_t>(*window);
  }
  if (values.contains("--enrolled")) {
    options.accept_client = [keys = values["--enrolled"], accepted = values["--accept-key"]](const auto& spki) {
      return enrolled(keys, accepted, spki);
    };
  }
  if (values.contains("--bridge-tun")) {
    auto config = lab::bridge_config(values["--bridge-netns"], values["--bridge-tun"], values["--bridge-sessions"]);
    if (!config) return usage(config.error().one_line().c_str());
    auto bridge = lab::TunBridge::open(*config);
    if (!bridge) return usage(bridge.error().one_line().c_str());
    auto client = Ipv4::parse(values.contains("--client-address") ? values["--client-address"] : "172.16.0.2");
    if (!client) return usage("bad --client-address");
    lab::Impairment impairment;
    for (auto [flag, probability] :
         {std::pair{"--loss", &impairment.loss}, std::pair{"--reorder", &impairment.reorder}}) {
      if (!values.contains(flag)) continue;
      auto p = to_probability(values[flag]);
      if (!p) return usage(p.error().one_line().c_str());
      *probability = *p;
    }
    if (values.contains("--impair-seed")) {
      auto seed = to_int(values["--impair-seed"]);
      if (!seed) return usage(seed.error().one_line().c_str());
      impairment.seed = static_cast<uint64_t>(*seed);
    }
    options.on_session = lab::bridge_sessions(*bridge, *client, impairment);
  }

  // A client that ends its connection says GOAWAY and close_notify first; one that crashed does not.
  options.on_connection_end = [](const edge::ConnectionEnd& end) {
    std::fprintf(stderr, "fake_edge: connection ended: %s\n", end.describe().c_str());
  };

  // Signals are taken synchronously by this thread alone; the edge runs on its own thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto started = edge::FakeEdge::start(std::move(options));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().report().c_str());
    return 1;
  }
  auto& edge = **started;
  auto& faults = edge.faults();
  faults.silent_tcp = switches["--silent-tcp"];
  faults.stall_before_settings = switches["--stall-before-settings"];
  faults.never_answer = switches["--never-answer"];
  faults.wrong_key = switches["--wrong-key"];
  faults.ignore_pings = switches["--ignore-pings"];
  faults.oversized_capsule = switches["--oversized-capsule"];
  faults.junk_capsules = switches["--junk-capsules"];
  faults.hold_credit = switches["--hold-credit"];
  if (values.contains("--ping-ack-delay-ms")) {
    auto ms = to_int(values["--ping-ack-delay-ms"]);
    if (!ms) return usage(ms.error().one_line().c_str());
    faults.ping_ack_delay_ms = *ms;
  }
  if (values.contains("--status")) {
    auto status = to_int(values["--status"]);
    if (!status) return usage(status.error().one_line().c_str());
    faults.status = *status;
  }
  if (values.contains("--close-after-ms")) {
    auto ms = to_int(values["--close-after-ms"]);
    if (!ms) return usage(ms.error().one_line().c_str());
    faults.close_after_ms = *ms;
  }
  std::fprintf(stderr, "fake_edge: listening on %s:%u\n", edge.ip().to_string().c_str(), edge.port());

  int sig = 0;
  sigwait(&stop, &sig);
  edge.stop();
  return 0;
}
