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
  EXPECT_EQ(a.value(), 0xC00002FFu);
  EXPECT_EQ(a.to_string(), "192.0.2.255");
  EXPECT_EQ(a.octets(), (std::array<uint8_t, 4>{192, 0, 2, 255}));
  EXPECT_EQ(Ipv4(0).to_string(), "0.0.0.0");
  EXPECT_EQ(Ipv4::parse(a.to_string()), a);
  EXPECT_LT(Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2));
  static_assert(Ipv4::parse("1.2.3.4") == Ipv4(1, 2, 3, 4));
}

}  // namespace
}  // namespace tovra
