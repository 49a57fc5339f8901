// The bridge against the Linux kernel: a namespace with the lab's persistent TUN device answers pings,
// SYNs and stray datagrams, which only works when the NAT left every checksum right.
#include "lab/tun_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "netns/netns.hpp"
#include "packets.hpp"

namespace tovra::lab {
namespace {

using namespace packets;
using namespace std::chrono_literals;

const Ipv4 kClient(172, 16, 0, 2);
const Ipv4 kServer(198, 18, 4, 1);

// Packets delivered to one session.
class Inbox {
 public:
  // The callback keeps a pointer to this inbox, so the inbox must outlive the link. The tests
  // declare inboxes before links, which are then destroyed first.
  TunBridge::Deliver deliver() {
    return [this](std::span<const uint8_t> p) {
      std::lock_guard lock(mutex_);
      // Copies the bytes, as the span is just a view of the caller's buffer.
      packets_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
    };
  }
  // Waits for the next packet and removes it; gives nothing on timeout. The predicate is tested
  // before sleeping, so a packet that arrived earlier is returned at once, even with a timeout of
  // 0.
  std::optional<Bytes> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !packets_.empty(); })) return std::nullopt;
    Bytes p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Bytes> packets_;
};

// Each test gets its own namespace, TUN device and bridge, so addresses start again from the first
// of the range.
class TunBridgeTest : public ::testing::Test {
 protected:
  // The order matters: the device has to exist before the route that names it and before the
  // bridge attaches to it. The route sends answers for session addresses into the device, and the
  // dummy interface holds the server address so that the kernel itself replies.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto ns = netns::NetNs::create("bridge");
    ASSERT_TRUE(ns) << ns.error().one_line();
    ns_.emplace(std::move(*ns));
    // What the lab script does for each edge.
    ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", "edge-t", "mode", "tun"}));
    ASSERT_TRUE(ns_->link_up("edge-t"));
    ASSERT_TRUE(ns_->add_route({"198.18.16.0/26", "dev", "edge-t"}));
    ASSERT_TRUE(ns_->add_dummy("svc"));
    ASSERT_TRUE(ns_->add_address("svc", "198.18.4.1/32"));
    auto bridge = TunBridge::open(config());
    ASSERT_TRUE(bridge) << bridge.error().one_line();
    bridge_ = *bridge;
    // Until the device runs, the kernel drops every answer it sends through it.
    auto running = ns_->wait_until_running("edge-t");
    ASSERT_TRUE(running) << running.error().one_line();
  }

  BridgeConfig config(std::string tun = "edge-t") const {
    // Dereferences without a check, so callers must pass a valid device name.
    return *bridge_config("/run/netns/" + ns_->name(), tun, "198.18.16.0/26");
  }

  // Every session claims kClient, which forces the bridge to separate them by outside address.
  // Gives null on failure, so callers assert on the result before using it.
  std::unique_ptr<TunBridge::Link> attach(Inbox& inbox) {
    auto link = bridge_->attach(kClient, inbox.deliver());
    EXPECT_TRUE(link) << link.error().one_line();
    return link ? std::move(*link) : nullptr;
  }

  // Declared before the bridge so that it is destroyed after the fixture's reference to the bridge
  // is dropped.
  std::optional<netns::NetNs> ns_;
  std::shared_ptr<TunBridge> bridge_;
};

TEST_F(TunBridgeTest, EachSessionGetsItsOwnPingReplies) {
  Inbox inbox_a, inbox_b;
  auto a = attach(inbox_a);
  auto b = attach(inbox_b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->outside_address(), Ipv4(198, 18, 16, 1));
  EXPECT_EQ(b->outside_address(), Ipv4(198, 18, 16, 2));

  ASSERT_TRUE(a->send(ipv4_packet(kClient, kServer, kIcmp, icmp_echo(0xA, 1, Bytes(56, 'a')))));
  ASSERT_TRUE(b->send(ipv4_packet(kClient, kServer, kIcmp, icmp_echo(0xB, 1, Bytes(56, 'b')))));
  // Both pings are sent before any reply is read, so a mix-up between sessions would show as the
  // wrong id in an inbox.
  for (auto [inbox, id] : {std::pair{&inbox_a, 0xA}, std::pair{&inbox_b, 0xB}}) {
    auto reply = inbox->next();
    ASSERT_TRUE(reply) << "no reply for id " << id;
    EXPECT_EQ(get_ip(*reply, 12), kServer);
    EXPECT_EQ(get_ip(*reply, 16), kClient);
    EXPECT_EQ((*reply)[20], 0);  // echo reply
    EXPECT_EQ(get16(*reply, 24), id);
    EXPECT_TRUE(checksums_valid(*reply));
  }
}

TEST_F(TunBridgeTest, KernelAnswersTranslatedSyn) {
  // A listener inside the namespace; the kernel drops a SYN whose checksum the NAT got wrong.
  const auto [listener, port] = ns_->run([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kServer.value());
    socklen_t len = sizeof sa;
    // The port is still 0 here, which lets the kernel pick a free one; getsockname reads it back
    // afterwards.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 4) != 0) return std::pair{-1, 0};
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return std::pair{fd, static_cast<int>(ntohs(sa.sin_port))};
  });
  ASSERT_GE(listener, 0);

  Inbox inbox;
  auto link = attach(inbox);
  ASSERT_TRUE(link);
  ASSERT_TRUE(
      link->send(ipv4_packet(kClient, kServer, kTcp, tcp_segment(40000, static_cast<uint16_t>(port), 1000, 0x02))));
  auto syn_ack = inbox.next();
  ASSERT_TRUE(syn_ack);
  EXPECT_EQ(get_ip(*syn_ack, 16), kClient);
  // Byte 13 of the TCP header holds the flags: SYN 0x02 plus ACK 0x10.
  EXPECT_EQ((*syn_ack)[20 + 13], 0x12);
  // The acknowledgement number is at 20 + 8. A SYN uses up one sequence number, so 1000 is
  // answered with 1001.
  EXPECT_EQ(uint32_t{get16(*syn_ack, 28)} << 16 | get16(*syn_ack, 30), 1001u);
  EXPECT_TRUE(checksums_valid(*syn_ack));
  ::close(listener);
}

// Nothing listens on port 9, so the kernel answers with an ICMP error quoting the datagram as it
// saw it, with the outside address as source.
TEST_F(TunBridgeTest, IcmpErrorQuotesWhatTheClientSent) {
  Inbox inbox;
  auto link = attach(inbox);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->send(ipv4_packet(kClient, kServer, kUdp, udp_datagram(40000, 9, Bytes(20, 'u')))));
  auto error = inbox.next();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)[20], 3);  // destination unreachable
  EXPECT_EQ((*error)[21], 3);  // port unreachable
  EXPECT_EQ(get_ip(*error, 16), kClient);
  // The quoted IP header begins at 28, and its source must read as the client's own address again.
  EXPECT_EQ(get_ip(*error, 28 + 12), kClient);
  EXPECT_TRUE(checksums_valid(*error));
}

TEST_F(TunBridgeTest, DropsSpoofedAndDetachedTraffic) {
  Inbox inbox_a, inbox_b;
  auto a = attach(inbox_a);
  auto b = attach(inbox_b);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->send(ipv4_packet(Ipv4(172, 16, 0, 3), kServer, kIcmp, icmp_echo(1, 1, {}))));
  // The first byte 0x60 says IP version 6, which the bridge refuses.
  EXPECT_FALSE(a->send(Bytes(40, 0x60)));

  // Saved now, because the link is gone after the reset that detaches it.
  const Ipv4 old_address = a->outside_address();
  a.reset();
  // Something in the service network still sends to the old address: nobody gets it.
  ns_->run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5000);
    sa.sin_addr.s_addr = htonl(old_address.value());
    ::sendto(fd, "late", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
  });
  // b still works, and sees only its own traffic.
  ASSERT_TRUE(b->send(ipv4_packet(kClient, kServer, kIcmp, icmp_echo(0xB, 2, {}))));
  auto reply = inbox_b.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[20], 0);
  EXPECT_FALSE(inbox_b.next(200ms));
  EXPECT_FALSE(inbox_a.next(0ms));

  Inbox inbox_c;
  auto c = attach(inbox_c);
  ASSERT_TRUE(c);
  // A released address rests while others are free, so late traffic for the old session does not
  // reach a new one.
  EXPECT_NE(c->outside_address(), old_address);
}

TEST_F(TunBridgeTest, OpenFailures) {
  auto missing = TunBridge::open(config("edge-x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no TUN device edge-x (the lab creates it)");
  // Attaching to a TUN name that does not exist normally makes Linux create the device, so the
  // absence is checked separately.
  EXPECT_FALSE(ns_->ip({"link", "show", "edge-x"}));  // and it made none

  auto taken = TunBridge::open(config());  // the fixture's bridge holds it
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "attach to TUN device edge-t");

  BridgeConfig nowhere = config();
  nowhere.netns = "/run/netns/tovra-no-such-namespace";
  auto lost = TunBridge::open(nowhere);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "open network namespace /run/netns/tovra-no-such-namespace");
}

// Checks values alone and opens no device, so it runs without root and without the fixture.
TEST(BridgeConfig, ChecksItsValues) {
  auto good = bridge_config("/run/netns/x", "edge-3", "198.18.16.64/26");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->sessions, (Ipv4Range{Ipv4(198, 18, 16, 65), 62}));
  EXPECT_EQ(bridge_config("", "edge-3", "198.18.16.65/26").error().message(),
            "invalid session range `198.18.16.65/26` (want a.b.c.d/8..30)");
  EXPECT_EQ(bridge_config("", "", "198.18.16.0/26").error().message(), "invalid TUN device name ``");
  // The name has 16 characters; Linux allows 15 plus the terminating zero.
  EXPECT_EQ(bridge_config("", "a-very-long-name", "198.18.16.0/26").error().message(),
            "invalid TUN device name `a-very-long-name`");
}

}  // namespace
}  // namespace tovra::lab
