// The Linux TUN device against the kernel, in a namespace of the test's own: the kernel routes 198.18.70.2
// (and fd00:70::2) through the device, so what a socket there sends comes out of read(), and a packet given to
// write() reaches the socket it is addressed to.
#include "tun/tun_linux.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "base/ipv4.hpp"
#include "netns/netns.hpp"
#include "root/needs_root.hpp"

// Heap allocations made by each thread of this test program, counted by its operator new.
thread_local std::size_t allocations = 0;

// Replaces the program's global operator new, so allocations by library code linked into the test
// count too; the default array form also ends up here. malloc may return null for zero bytes,
// while operator new must return a pointer, hence the request for at least 1.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms of delete must hand it to free; the sized form is
// the one the compiler may pick when it knows the type.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tovra::cli {
namespace {

constexpr uint16_t kLocalPort = 4000;
constexpr uint16_t kPeerPort = 5000;

// Owns one descriptor. A moved-from Socket holds -1 and closes nothing, so the descriptor is
// closed once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A UDP socket on 198.18.70.1:4000 (or [fd00:70::1]:4000) inside ns.
Socket udp_socket(const netns::NetNs& ns, bool ipv6 = false) {
  // A socket belongs to the network namespace of the thread that creates it, so it is made and
  // bound inside run(). The descriptor can then be used from outside.
  return Socket(ns.run([ipv6] {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(kLocalPort);
      ::inet_pton(AF_INET6, "fd00:70::1", &sa.sin6_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kLocalPort);
      sa.sin_addr.s_addr = htonl(Ipv4(198, 18, 70, 1).value());
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    }
    return fd;
  }));
}

void send_to_peer(const Socket& s, std::string_view text, bool ipv6 = false) {
  ssize_t n;
  if (ipv6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kPeerPort);
    ::inet_pton(AF_INET6, "fd00:70::2", &to.sin6_addr);
    n = ::sendto(s.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    to.sin_addr.s_addr = htonl(Ipv4(198, 18, 70, 2).value());
    n = ::sendto(s.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // A fatal assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(n, static_cast<ssize_t>(text.size())) << std::strerror(errno);
}

// Reads the next IPv4 packet, waiting up to 5 s for one. A read that finds only frames the device passes
// over (the IPv6 packet, the kernel's own IPv6 chatter) would block: wait for the next frame then.
Result<size_t> read_within(const LinuxTun& tun, std::span<uint8_t> buffer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Waits in steps of 100 ms so that the deadline is looked at between frames. The result of
    // poll is not needed: the device is non-blocking, and the read itself tells whether a packet
    // was there.
    pollfd p{.fd = tun.fd(), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 100);
    auto n = tun.read(buffer);
    // Any error but would_block is returned at once. After the deadline the last would_block goes
    // back to the caller.
    if (n || n.error().kind() != IoKind::would_block || std::chrono::steady_clock::now() > deadline) return n;
  }
}

// The reply to a UDP packet: addresses and ports swapped, which leaves every checksum valid.
Bytes mirrored(ByteView udp) {
  // Assumes a 20-byte IP header: bytes 12 to 15 are the source address and 16 to 19 the
  // destination, then two bytes for each port. The checksums are sums of 16-bit words, which do
  // not depend on the order of the words.
  Bytes p(udp.begin(), udp.end());
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  std::swap_ranges(p.begin() + 20, p.begin() + 22, p.begin() + 22);
  return p;
}

// Members are destroyed in reverse order, so the device is closed before its namespace object
// goes.
struct TunInNamespace {
  netns::NetNs ns;
  LinuxTun tun;
};

// A namespace whose device leads to 198.18.70.2 and fd00:70::2.
TunInNamespace make_tun(bool packet_info) {
  auto ns = netns::NetNs::create("tun");
  EXPECT_TRUE(ns) << ns.error().one_line();
  // The kernel puts a number in place of %d. Non-blocking mode is what lets the tests see
  // would_block instead of hanging on an empty device.
  const LinuxTunOptions options{.name = "utun%d", .packet_info = packet_info, .nonblocking = true};
  // The device is created in the namespace of the thread that opens it, so the open has to run
  // inside ns.
  auto tun = ns->run([&] { return LinuxTun::open(options); });
  EXPECT_TRUE(tun) << tun.error().one_line();
  const std::string dev = tun->name();
  // IPv6 must be enabled on the device before the loop below adds an IPv6 address to it.
  auto v6 = ns->set_sysctl("net.ipv6.conf." + dev + ".disable_ipv6", "0");
  EXPECT_TRUE(v6) << v6.error().one_line();
  // The peer form of an address also makes the route to the peer through the device. An MTU of
  // 1280 is the least IPv6 accepts, and nodad makes the IPv6 address usable at once, without the
  // wait for duplicate detection that could make bind fail.
  for (auto args : {std::vector<std::string>{"link", "set", "dev", dev, "mtu", "1280", "up"},
                    std::vector<std::string>{"addr", "add", "198.18.70.1/32", "peer", "198.18.70.2/32", "dev", dev},
                    std::vector<std::string>{"-6", "addr", "add", "fd00:70::1/128", "peer", "fd00:70::2/128", "dev",
                                             dev, "nodad"}}) {
    auto r = ns->ip(args);
    EXPECT_TRUE(r) << r.error().one_line();
  }
  // Until the device runs, the kernel drops what is sent through it.
  auto running = ns->wait_until_running(dev);
  EXPECT_TRUE(running) << running.error().one_line();
  return TunInNamespace{std::move(*ns), std::move(*tun)};
}

// A fresh namespace has no utun devices, so the numbers start at 0 whatever the machine itself
// has.
TEST(LinuxTun, NewDevicesAreUtunNumberedByTheKernel) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = netns::NetNs::create("tun");
  ASSERT_TRUE(ns) << ns.error().one_line();
  const LinuxTunOptions options;
  auto first = ns->run([&] { return LinuxTun::open(options); });
  auto second = ns->run([&] { return LinuxTun::open(options); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name(), "utun0");
  EXPECT_EQ(second->name(), "utun1");
  EXPECT_TRUE(first->packet_info());
  EXPECT_EQ(first->persistent(), false);
  EXPECT_TRUE(ns->ip({"link", "show", "utun1"}));
  { LinuxTun closing = std::move(*second); }
  EXPECT_FALSE(ns->ip({"link", "show", "utun1"})) << "a device that is not persistent goes with its descriptor";
}

TEST(LinuxTun, AReadThatWouldBlockAllocatesNothing) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto [ns, tun] = make_tun(false);
  Bytes buffer(2048);
  // The buffer is allocated before the first count, and the difference is taken before the
  // assertions, which may allocate themselves.
  const std::size_t before = allocations;
  auto empty = tun.read(buffer);
  const std::size_t made = allocations - before;
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::would_block());
  EXPECT_EQ(made, 0u);
}

// The parameter is packet_info: whether the kernel puts its four-byte header before each packet.
class LinuxTunFraming : public ::testing::TestWithParam<bool> {};

TEST_P(LinuxTunFraming, CarriesIpv4PacketsBothWaysAndPassesOverOthers) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto [ns, tun] = make_tun(GetParam());
  EXPECT_EQ(tun.packet_info(), GetParam());
  Bytes buffer(2048);
  auto empty = tun.read(buffer);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoKind::would_block);

  Socket v6 = udp_socket(ns, true);
  Socket v4 = udp_socket(ns);
  // The IPv6 datagram goes first, so the read has to get past its frame to find the IPv4 one.
  send_to_peer(v6, "not for an IPv4 tunnel", true);
  send_to_peer(v4, "hello through the tunnel");
  auto n = read_within(tun, buffer);
  ASSERT_TRUE(n) << n.error().one_line();
  // IP header, UDP header and 24 characters of text make 52 bytes; a packet information header
  // left in would make it 56.
  ASSERT_EQ(*n, 20u + 8u + 24u) << "the IPv4 packet alone, without any header in front";
  const ByteView packet(buffer.data(), *n);
  EXPECT_EQ(packet[0], 0x45);
  EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), "hello through the tunnel");
  auto nothing_more = tun.read(buffer);
  EXPECT_FALSE(nothing_more) << "the IPv6 frame was passed over";

  // Writing through the duplicate shows that it leads to the same device as the original.
  auto duplicate = tun.duplicate();
  ASSERT_TRUE(duplicate) << duplicate.error().one_line();
  const Bytes reply = mirrored(packet);
  auto written = duplicate->write(reply);
  ASSERT_TRUE(written) << written.error().one_line();
  EXPECT_EQ(*written, reply.size());
  // Zero-filled and larger than the text, so the received bytes end in a terminator for the
  // comparison below.
  char got[64] = {};
  pollfd p{.fd = v4.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(v4.get(), got, sizeof got, 0), 24);
  EXPECT_EQ(std::string(got), "hello through the tunnel");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPacketInformation, LinuxTunFraming, ::testing::Bool());

TEST(LinuxTun, AttachesToAPersistentDeviceByNameAndSaysWhyOpeningFailed) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = netns::NetNs::create("tun");
  ASSERT_TRUE(ns) << ns.error().one_line();
  // A device made by `ip tuntap add` is persistent and stays after that command exits, so open()
  // attaches to it instead of making a new one.
  ASSERT_TRUE(ns->ip({"tuntap", "add", "dev", "edge-p", "mode", "tun"}));
  const LinuxTunOptions by_name{.name = "edge-p", .packet_info = false, .nonblocking = false};
  auto tun = ns->run([&] { return LinuxTun::open(by_name); });
  ASSERT_TRUE(tun) << tun.error().one_line();
  EXPECT_EQ(tun->name(), "edge-p");
  EXPECT_EQ(tun->persistent(), true);

  // `tun` still holds the device, and the kernel lets only one descriptor attach to it in this
  // mode.
  auto taken = ns->run([&] { return LinuxTun::open(by_name); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "attach to TUN device edge-p");
  EXPECT_EQ(taken.error().causes().at(0), "Device or resource busy (os error 16)");

  // This name has 16 characters. Linux keeps interface names in 16 bytes with the terminator, so
  // 15 is the most that fits.
  const LinuxTunOptions too_long{.name = "a-name-beyond-15", .packet_info = true, .nonblocking = false};
  auto refused = LinuxTun::open(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid TUN device name `a-name-beyond-15`");

  // One byte less than the smallest IPv4 header.
  Bytes small(19);
  auto cramped = tun->read(small);
  ASSERT_FALSE(cramped);
  EXPECT_EQ(cramped.error().message(), "a TUN read needs room for 20 bytes");
}

}  // namespace
}  // namespace tovra::cli
