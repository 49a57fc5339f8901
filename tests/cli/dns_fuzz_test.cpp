// The DNS readers on mutated messages: a seeded random mutator over real queries and replies, for a fixed
// number of rounds. Nothing may crash, read out of bounds (run under TOVRA_SANITIZE=1 to see it) or hang,
// and every name read must end within the message. tests/fuzz holds the same check for libFuzzer.
#include <random>

#include <gtest/gtest.h>

#include "dns_message.hpp"
#include "ru_bypass/dns_wire.hpp"

namespace tovra::cli {
namespace {

using namespace testing;

Bytes mutate(Bytes m, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    switch (pick(6)) {
      case 0:  // a random byte
        if (!m.empty()) m[pick(m.size())] = static_cast<uint8_t>(rng());
        break;
      case 1:  // a compression pointer anywhere, to anywhere (loops included)
        if (m.size() >= 2) {
          size_t at = pick(m.size() - 1);
          uint16_t to = static_cast<uint16_t>(pick(m.size() + 4));
          m[at] = static_cast<uint8_t>(0xC0 | (to >> 8));
          m[at + 1] = static_cast<uint8_t>(to);
        }
        break;
      case 2:  // cut
        m.resize(pick(m.size() + 1));
        break;
      case 3:  // grow with garbage
        for (size_t i = 0, n = pick(16); i < n; ++i) m.push_back(static_cast<uint8_t>(rng()));
        break;
      case 4:  // a count field set high
        if (m.size() >= 8) m[4 + pick(4)] = static_cast<uint8_t>(rng());
        break;
      case 5:  // a length byte from the interesting ones
        if (!m.empty()) {
          constexpr uint8_t kLengths[] = {0, 1, 63, 64, 0x80, 0xBF, 0xC0, 0xFF};
          m[pick(m.size())] = kLengths[pick(sizeof kLengths)];
        }
        break;
    }
  }
  return m;
}

void check(const Bytes& m) {
  for (size_t offset = 0; offset <= m.size(); ++offset) {
    if (auto name = read_dns_name(m, offset)) {
      ASSERT_LE(name->end, m.size());
    }
  }
  (void)read_query_name(m);
  (void)read_a_records(m);
}

TEST(DnsReaderFuzz, MutatedMessagesNeverBreakTheReaders) {
  const std::vector<Bytes> seeds{
      dns_query(1, "mail.ru"),
      dns_query(2, "shop.xn--p1ai"),
      dns_reply(3, "mail.ru", {Ipv4(94, 100, 180, 200), Ipv4(217, 69, 139, 200)}),
      dns_reply(4, "a.b.c.d.e.f.g.ru", {Ipv4(1, 2, 3, 4)}),
  };
  std::mt19937 rng(20261217);
  constexpr int kRounds = 200'000;
  for (int round = 0; round < kRounds; ++round) {
    Bytes m = mutate(seeds[static_cast<size_t>(round) % seeds.size()], rng);
    check(m);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tovra::cli
