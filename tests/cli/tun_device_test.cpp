/*
 * Plays the host's side of a fake utun device to check how IPv4 packets are framed, and checks how
 * a name is taken from a buffer and a reported length. A frame is four header bytes and then the
 * packet; tests send frames and read packets, or write packets and compare frames. A read ends in
 * one of three ways: a length, an empty optional for a frame without an IPv4 packet, or
 * would_block when nothing waits.
 */
#include "tun/tun_device.hpp"

#include <gtest/gtest.h>

#include "cli_fake/fake_tun.hpp"

namespace tovra::cli {
namespace {

using testing::FakeTun;

// An IPv4 header of `size` bytes in all (version 4, IHL 5), the rest filled with a counter.
Bytes ipv4_packet(size_t size) {
  Bytes p(size);
  // The counter also fills the header's length field (bytes 2 and 3 read as 515), so a correct
  // count can only come from the bytes received.
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i);
  if (size > 0) p[0] = 0x45;
  return p;
}

TEST(UtunFraming, ReadsIpv4PacketsAndPassesOverEverythingElse) {
  auto tun = FakeTun::create();
  EXPECT_EQ(tun.device->name(), "utun7");
  Bytes slot(1500);

  struct Case {
    std::array<uint8_t, 4> header;
    Bytes packet;
    std::optional<size_t> want;
  } cases[] = {
      {kUtunIpv4Header, ipv4_packet(60), 60},
      {{0, 0, 0, 30}, ipv4_packet(20), 20},  // the family is not looked at
      {kUtunIpv4Header, ipv4_packet(19), std::nullopt},
      {kUtunIpv4Header, Bytes(40, 0x60), std::nullopt},  // IPv6
      {kUtunIpv4Header, {}, std::nullopt},
  };
  // The cases share one device and one slot, so a frame left unread would come out in the next
  // case.
  for (const auto& c : cases) {
    ASSERT_TRUE(tun.host_send(c.header, c.packet));
    auto got = read_ipv4_packet(*tun.device, slot);
    ASSERT_TRUE(got) << got.error().one_line();
    EXPECT_EQ(*got, c.want);
    if (c.want) {
      EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), slot.begin()));
    }
  }

  // Shorter than the header: no packet at all.
  uint8_t two[2] = {0, 0};
  ASSERT_TRUE(tun.host_send(two, {}));
  EXPECT_EQ(read_ipv4_packet(*tun.device, slot).value(), std::nullopt);

  auto empty = read_ipv4_packet(*tun.device, slot);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoKind::would_block);
}

TEST(UtunFraming, AReadCutsAPacketLongerThanItsSlotAndLosesTheRest) {
  auto tun = FakeTun::create();
  Bytes big = ipv4_packet(1400), next = ipv4_packet(100);
  ASSERT_TRUE(tun.host_send(kUtunIpv4Header, big));
  ASSERT_TRUE(tun.host_send(kUtunIpv4Header, next));
  Bytes slot(1000);
  EXPECT_EQ(read_ipv4_packet(*tun.device, slot).value(), 1000u);
  EXPECT_TRUE(std::equal(slot.begin(), slot.end(), big.begin()));
  EXPECT_EQ(read_ipv4_packet(*tun.device, slot).value(), 100u);
}

TEST(UtunFraming, WritesIpv4PacketsWithTheAfInetHeader) {
  auto tun = FakeTun::create();
  Bytes packet = ipv4_packet(84);
  ASSERT_TRUE(write_ipv4_packet(*tun.device, packet).value());
  Bytes frame = tun.host_receive().value();
  // The bytes start at zero, so setting the fourth gives 0, 0, 0, 2: AF_INET in big-endian order.
  Bytes want(4 + packet.size());
  want[3] = 2;
  std::copy(packet.begin(), packet.end(), want.begin() + 4);
  EXPECT_EQ(frame, want);

  // A refused packet is a result that holds false, not an error.
  EXPECT_FALSE(write_ipv4_packet(*tun.device, ipv4_packet(19)).value());
  EXPECT_FALSE(write_ipv4_packet(*tun.device, Bytes(40, 0x60)).value());
  ASSERT_TRUE(write_ipv4_packet(*tun.device, ipv4_packet(20)).value());
  EXPECT_EQ(tun.host_receive().value().size(), 24u);  // the two refused packets never reached the host
}

// The length counts the terminator: 6 leaves the five characters of utun4, and 3 leaves two. A
// length of zero gives an empty name.
TEST(UtunName, TakesTheReportedLengthLessItsTerminator) {
  auto name = [](std::string_view bytes, size_t length) {
    std::array<char, 16> buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return utun_name_from_option(buffer, length);
  };
  EXPECT_EQ(name("utun4", 6), "utun4");
  EXPECT_EQ(name("utun12", 7), "utun12");
  EXPECT_EQ(name("utun4", 0), "");
  EXPECT_EQ(name("utun4", 3), "ut");
  EXPECT_EQ(name("utun4", 9), "utun4");  // zero bytes within the length are dropped at the end
  EXPECT_EQ(name("ut\xffn4", 6), "utun");
}

}  // namespace
}  // namespace tovra::cli
