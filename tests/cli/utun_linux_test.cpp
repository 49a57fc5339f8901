// open_utun on Linux against the kernel, in a namespace of the test's own: frames carry the utun header both
// ways, and a read with too little room is cut as utun cuts it (the count is what was read, not what came).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/ipv4.hpp"
#include "netns/netns.hpp"
#include "root/as_nobody.hpp"
#include "root/needs_root.hpp"
#include "tun/tun_device.hpp"
#include "tun/unique_fd.hpp"

namespace tovra::cli {
namespace {

// A UDP socket on 198.18.71.1:4000 in ns, its datagrams to 198.18.71.2:5000 routed into the device.
UniqueFd bound_socket(const netns::NetNs& ns) {
  return UniqueFd(ns.run([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(4000);
    sa.sin_addr.s_addr = htonl(Ipv4(198, 18, 71, 1).value());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    return fd;
  }));
}

void send_to_peer(const UniqueFd& s, std::string_view text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  to.sin_addr.s_addr = htonl(Ipv4(198, 18, 71, 2).value());
  ASSERT_EQ(::sendto(s.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(text.size()));
}

bool readable_within(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 5000) == 1;
}

TEST(LinuxUtun, FramesCarryTheUtunHeaderAndShortReadsAreCut) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = netns::NetNs::create("utun");
  ASSERT_TRUE(ns) << ns.error().one_line();
  auto device = ns->run([] { return open_utun(); });
  ASSERT_TRUE(device) << device.error().one_line();
  TunDevice& tun = **device;
  ASSERT_TRUE(tun.name().starts_with("utun")) << tun.name();
  ASSERT_TRUE(ns->ip({"link", "set", "dev", tun.name(), "up"}));
  ASSERT_TRUE(ns->ip({"addr", "add", "198.18.71.1/32", "peer", "198.18.71.2/32", "dev", tun.name()}));

  std::array<uint8_t, 4> header{};
  Bytes slot(2048);
  auto empty = tun.read_frame(header, slot);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoKind::would_block);

  UniqueFd socket = bound_socket(*ns);
  const std::string text(200, 'x');
  send_to_peer(socket, text);
  ASSERT_TRUE(readable_within(tun.fd()));
  Bytes small(64);
  auto cut = tun.read_frame(header, small);
  ASSERT_TRUE(cut) << cut.error().one_line();
  EXPECT_EQ(*cut, 4u + 64u) << "the bytes read, header included, not the packet's length";
  EXPECT_EQ(header, kUtunIpv4Header);

  send_to_peer(socket, "hello");
  ASSERT_TRUE(readable_within(tun.fd()));
  auto whole = read_ipv4_packet(tun, slot);
  ASSERT_TRUE(whole && *whole);
  ASSERT_EQ(**whole, 20u + 8u + 5u);

  // The reply (addresses and ports swapped, checksums still valid) reaches the socket.
  Bytes reply(slot.begin(), slot.begin() + **whole);
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  auto written = write_ipv4_packet(tun, reply);
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(readable_within(socket.get()));
  char got[16] = {};
  EXPECT_EQ(::recv(socket.get(), got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");
}

// The client run without root: the kernel refuses the device, and the error says what to do about it.
TEST(LinuxUtun, WithoutPrivilegeTheErrorSaysToRunAsRoot) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = netns::NetNs::create("utunperm");
  ASSERT_TRUE(ns) << ns.error().one_line();
  // A child of a thread in the namespace starts there (with a copy of that thread only), drops root (and with
  // it every capability) and tries.
  std::string text = tovra::testing::as_nobody(
      [] {
        auto device = open_utun();
        return device ? std::string("opened") : device.error().one_line();
      },
      [&](auto fork_child) { return ns->run(fork_child); });
  // What the kernel refuses (opening /dev/net/tun or attaching the device) depends on the machine's modes.
  EXPECT_TRUE(text.starts_with("the client must run as root to open a utun device: ")) << text;
  EXPECT_TRUE(text.ends_with("Permission denied (os error 13)") || text.ends_with("not permitted (os error 1)"))
      << text;
}

}  // namespace
}  // namespace tovra::cli
