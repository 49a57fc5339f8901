/*
 * Pins down the IPv4 address and prefix types: which texts they accept, how they print and
 * compare, and which addresses a block covers. Parsing is strict and reports refusal as an empty
 * optional, so one table can hold good and bad texts together. Some checks run at compile time,
 * which requires the functions they call to stay usable in constant expressions.
 */
#include "base/ipv4.hpp"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(Ipv4, ParsesStrictDottedDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<Ipv4> want;
  } cases[] = {
      {"0.0.0.0", Ipv4(0)},
      {"255.255.255.255", Ipv4(0xFFFFFFFF)},
      {"172.16.0.2", Ipv4(172, 16, 0, 2)},
      {"10.0.0.10", Ipv4(10, 0, 0, 10)},
      {"010.0.0.1", std::nullopt},
      {"10.0.0.00", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3", std::nullopt},
      {".1.2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv4::parse(c.text), c.want) << c.text;
}

TEST(Ipv4, PrintsAndSplitsIntoOctets) {
  Ipv4 a(192, 0, 2, 255);
  // The first octet is the most significant byte: 192, 0, 2 and 255 are C0, 00, 02 and FF.
  EXPECT_EQ(a.value(), 0xC00002FFu);
  EXPECT_EQ(a.to_string(), "192.0.2.255");
  EXPECT_EQ(a.octets(), (std::array<uint8_t, 4>{192, 0, 2, 255}));
  EXPECT_EQ(Ipv4(0).to_string(), "0.0.0.0");
  EXPECT_EQ(Ipv4::parse(a.to_string()), a);
  EXPECT_LT(Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2));
  static_assert(Ipv4::parse("1.2.3.4") == Ipv4(1, 2, 3, 4));
}

// The length follows the same rule on leading zeros as the octets, so `/024` and `/08` are refused
// while `/0` is valid.
TEST(Ipv4Prefix, ParsesStrictBlocksOnly) {
  struct Case {
    const char* text;
    std::optional<Ipv4Prefix> want;
  } cases[] = {
      {"162.159.198.0/24", Ipv4Prefix::of(Ipv4(162, 159, 198, 0), 24)},
      {"198.18.1.0/24", Ipv4Prefix::of(Ipv4(198, 18, 1, 0), 24)},
      {"0.0.0.0/0", Ipv4Prefix::of(Ipv4(0), 0)},
      {"1.2.3.4/32", Ipv4Prefix::of(Ipv4(1, 2, 3, 4), 32)},
      {"162.159.198.1/24", std::nullopt},  // host bits set
      {"162.159.198.0/33", std::nullopt},
      {"162.159.198.0/024", std::nullopt},
      {"162.159.198.0/08", std::nullopt},
      {"162.159.198.0/", std::nullopt},
      {"162.159.198.0", std::nullopt},
      {"162.159.198.0/2x", std::nullopt},
      {"162.159.198/24", std::nullopt},
      {" 162.159.198.0/24", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv4Prefix::parse(c.text), c.want) << c.text;
}

TEST(Ipv4Prefix, ContainsItsAddressesOnly) {
  const Ipv4Prefix block = *Ipv4Prefix::parse("162.159.198.0/24");
  EXPECT_EQ(block.to_string(), "162.159.198.0/24");
  EXPECT_EQ(block.at(77), Ipv4(162, 159, 198, 77));
  EXPECT_TRUE(block.contains(Ipv4(162, 159, 198, 0)));
  EXPECT_TRUE(block.contains(Ipv4(162, 159, 198, 255)));
  EXPECT_FALSE(block.contains(Ipv4(162, 159, 199, 0)));
  EXPECT_FALSE(block.contains(Ipv4(162, 159, 197, 255)));
  // The extreme lengths are edge cases for mask arithmetic: shifting a 32-bit value by 32 is
  // undefined in C++, so `/0` cannot rely on a plain shift.
  EXPECT_TRUE(Ipv4Prefix::parse("0.0.0.0/0")->contains(Ipv4(255, 255, 255, 255)));
  EXPECT_TRUE(Ipv4Prefix::parse("1.2.3.4/32")->contains(Ipv4(1, 2, 3, 4)));
  EXPECT_FALSE(Ipv4Prefix::parse("1.2.3.4/32")->contains(Ipv4(1, 2, 3, 5)));
  EXPECT_EQ(Ipv4Prefix::of(Ipv4(10, 1, 2, 3), 8), Ipv4Prefix::parse("10.0.0.0/8"));
  EXPECT_EQ(Ipv4Prefix::of(Ipv4(10, 1, 2, 3), 33), std::nullopt);
  static_assert(Ipv4Prefix::parse("10.0.0.0/8")->contains(Ipv4(10, 255, 0, 1)));
}

}  // namespace
}  // namespace tovra
