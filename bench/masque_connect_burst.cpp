// How long a burst of simultaneous connects holds up the packet pump: 40 `connect_tcp` calls at once on
// a fresh stack, timing every SYN as it reaches the session's outbound queue (the device), while an
// ICMP echo every millisecond stands for the traffic of streams already open. Prints, over the rounds,
// the delay from the burst to the first, the median and the last SYN, and the slowest echo reply
// during the burst beside the slowest one before it. Needs no namespace and no root.
//
//   masque_connect_burst [rounds, default 20] [connects, default 40]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "masque/masque_stack.hpp"
#include "masque/tcp_stream.hpp"
#include "runtime/test_runtime.hpp"
#include "tunbridge/kernel_peer.hpp"
#include "tunbridge/session_bridge.hpp"

using namespace tovra;
using namespace std::chrono_literals;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Ipv4 kStackAddress(198, 18, 60, 2);
constexpr Ipv4 kBlackHole(198, 18, 61, 9);  // nobody answers: the SYNs are only counted

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

uint16_t checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request to the stack whose sequence field is `seq`.
Packet echo_request(uint16_t seq) {
  Packet p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 1;
  auto from = kBlackHole.octets(), to = kStackAddress.octets();
  std::copy(from.begin(), from.end(), p.begin() + 12);
  std::copy(to.begin(), to.end(), p.begin() + 16);
  uint16_t ip_sum = checksum(std::span(p).first(20));
  p[10] = uint8_t(ip_sum >> 8);
  p[11] = uint8_t(ip_sum);
  p[20] = 8;
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  uint16_t icmp_sum = checksum(std::span(p).subspan(20));
  p[22] = uint8_t(icmp_sum >> 8);
  p[23] = uint8_t(icmp_sum);
  return p;
}

struct Round {
  std::vector<double> syn_ms;  // after the burst, in arrival order
  double echo_before_ms = 0;   // slowest echo reply that came in the 50 ms before the burst
  double echo_during_ms = 0;   // slowest echo reply that came between the burst and its last SYN
};

Round one_round(rt::testing::TestRuntime& rt, int connects) {
  auto ts = tunbridge::make_test_session(rt.executor(), kStackAddress);
  auto started = MasqueStack::start(rt.executor(), std::move(ts.session));
  if (!started) {
    std::fprintf(stderr, "masque_connect_burst: %s\n", started.error().one_line().c_str());
    std::exit(1);
  }
  std::shared_ptr<MasqueStack> stack = std::move(*started);
  tunbridge::SentPackets out(ts.packets.outbound);
  auto& in = ts.packets.inbound_tx;

  Round r;
  std::map<uint16_t, Clock::time_point> asked;  // echo sequence -> when it was sent
  uint16_t next_seq = 0;
  auto next_echo = Clock::now();
  Clock::time_point burst{};
  bool bursting = false;
  std::vector<rt::JoinHandle<Result<MasqueTcpStream>>> tasks;
  auto warmup_end = Clock::now() + 50ms;

  while (static_cast<int>(r.syn_ms.size()) < connects) {
    auto now = Clock::now();
    if (now >= next_echo) {
      if (in.try_send(echo_request(next_seq))) asked[next_seq++] = now;
      next_echo = now + 1ms;
    }
    if (!bursting && now >= warmup_end) {
      burst = Clock::now();
      bursting = true;
      for (int i = 0; i < connects; ++i)
        tasks.push_back(rt::spawn(rt.executor(), stack->connect_tcp(kBlackHole, 443, 2s)));
    }
    while (auto p = out.try_next()) {
      auto at = Clock::now();
      if (p->size() >= 40 && (*p)[9] == 6 && ((*p)[33] & 0x02)) {
        r.syn_ms.push_back(ms_between(burst, at));
      } else if (p->size() >= 28 && (*p)[9] == 1 && (*p)[20] == 0) {
        uint16_t seq = uint16_t((*p)[26] << 8 | (*p)[27]);
        auto it = asked.find(seq);
        if (it == asked.end()) continue;
        double rtt = ms_between(it->second, at);
        if (!bursting)
          r.echo_before_ms = std::max(r.echo_before_ms, rtt);
        else
          r.echo_during_ms = std::max(r.echo_during_ms, rtt);
        asked.erase(it);
      }
    }
    std::this_thread::sleep_for(20us);
  }
  for (auto& t : tasks) t.abort();
  return r;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int connects = argc > 2 ? std::atoi(argv[2]) : 40;
  rt::testing::TestRuntime rt;
  std::vector<double> first, median, last, echo_before, echo_during;
  for (int i = 0; i < rounds; ++i) {
    Round r = one_round(rt, connects);
    first.push_back(r.syn_ms.front());
    median.push_back(percentile(r.syn_ms, 0.5));
    last.push_back(r.syn_ms.back());
    echo_before.push_back(r.echo_before_ms);
    echo_during.push_back(r.echo_during_ms);
  }
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("%-34s median %8.2f ms   max %8.2f ms\n", what, percentile(v, 0.5), percentile(v, 1.0));
  };
  std::printf("%d rounds of %d simultaneous connects (delay from the burst, as seen at the device)\n", rounds,
              connects);
  line("first SYN", first);
  line("median SYN", median);
  line("last SYN", last);
  line("slowest echo reply before", echo_before);
  line("slowest echo reply during burst", echo_during);
}
