// The lab servers' TUN threads against the Linux kernel: a burst of echo requests handed to the writer comes back
// as replies through the reader, every one of them, in batches of what was waiting.
#include "lab/tun_threads.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "netns/netns.hpp"
#include "packets.hpp"

namespace tovra::lab {
namespace {

using namespace packets;
using namespace std::chrono_literals;

const Ipv4 kOutside(198, 18, 16, 1);  // behind the device
const Ipv4 kInside(198, 18, 4, 1);    // the namespace's own address

TEST(TunThreads, ABurstGoesOutAndItsAnswersComeBackInBatches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto ns = netns::NetNs::create("tunthr");
  ASSERT_TRUE(ns) << ns.error().one_line();
  ASSERT_TRUE(ns->ip({"tuntap", "add", "dev", "thr-t", "mode", "tun"}));
  ASSERT_TRUE(ns->link_up("thr-t"));
  ASSERT_TRUE(ns->add_route({"198.18.16.0/26", "dev", "thr-t"}));
  ASSERT_TRUE(ns->add_dummy("svc"));
  ASSERT_TRUE(ns->add_address("svc", "198.18.4.1/32"));
  auto tun = ns->run([] { return cli::LinuxTun::open({.name = "thr-t", .packet_info = false, .nonblocking = true}); });
  ASSERT_TRUE(tun) << tun.error().one_line();

  std::mutex mutex;
  std::condition_variable arrived;
  std::set<uint16_t> answered;  // sequence numbers of the echo replies
  size_t largest_batch = 0;
  auto reader = TunReader::start(*tun, [&](PacketBatch& batch) {
    std::lock_guard lock(mutex);
    largest_batch = std::max(largest_batch, batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::span<uint8_t> p = batch[i];
      if (p[9] == kIcmp && p[20] == 0 && get_ip(p, 16) == kOutside) answered.insert(get16(p, 26));
    }
    arrived.notify_all();
  });
  ASSERT_TRUE(reader) << reader.error().one_line();
  auto running = ns->wait_until_running("thr-t");
  ASSERT_TRUE(running) << running.error().one_line();

  constexpr uint16_t kBurst = 400;
  TunWriter writer(*tun);
  for (uint16_t seq = 0; seq < kBurst; ++seq) {
    ASSERT_TRUE(writer.push(ipv4_packet(kOutside, kInside, kIcmp, icmp_echo(0x7e, seq, Bytes(64, 'b')))));
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(arrived.wait_for(lock, 10s, [&] { return answered.size() == kBurst; }))
      << answered.size() << " of " << kBurst << " answered";
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_LE(largest_batch, TunReader::kMaxBatch);
}

}  // namespace
}  // namespace tovra::lab
