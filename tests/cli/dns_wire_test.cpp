// The DNS reader of the .ru forwarder: names, questions and the A records of answers.
#include "ru_bypass/dns_wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns_message.hpp"

namespace tovra::cli {
namespace {

using ::testing::ElementsAre;
using namespace testing;

// Takes ints so that character literals and values above 127 can stand in one list without
// narrowing errors.
Bytes bytes(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(static_cast<uint8_t>(v));
  return b;
}

TEST(DnsName, ReadsLabelsInLowerCaseAndReportsTheEnd) {
  Bytes m = dns_name("Mail.RU");
  auto n = read_dns_name(m, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "mail.ru");
  EXPECT_EQ(n->end, m.size());

  // The root name is a present result with an empty string, so callers must test the optional
  // itself to detect failure.
  auto root = read_dns_name(bytes({0}), 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->end, 1u);

  // Only ASCII letters are folded; other UTF-8 stays as it is.
  Bytes cyr = bytes({4, 0xD0, 0x9F, 0xD0, 0xB0, 0});
  // D0 9F is a capital Cyrillic letter whose small form is D0 BF, so unchanged bytes prove it was
  // not folded.
  auto c = read_dns_name(cyr, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "\xD0\x9F\xD0\xB0");
}

TEST(DnsName, FollowsPointersAndEndsAfterTheFirst) {
  // 0: "shop" -> pointer to 7; 7: "xn--p1ai" -> pointer to 18; 18: root.
  Bytes m = bytes({4, 's', 'h', 'o', 'p', 0xC0, 7, 8, 'x', 'n', '-', '-', 'p', '1', 'a', 'i', 0xC0, 18, 0});
  // The label fills bytes 0 to 4 and the first pointer bytes 5 and 6, so end is 7, where the
  // caller resumes, however far the pointers lead.
  auto n = read_dns_name(m, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "shop.xn--p1ai");
  EXPECT_EQ(n->end, 7u);
}

TEST(DnsName, MalformedNamesGiveNothing) {
  Bytes long_label(64, 'a');
  // 0x40 is 64, exactly the number of bytes that follow, so a reader taking it as a plain length
  // would succeed; only its top bits make it invalid.
  long_label.insert(long_label.begin(), 0x40);
  long_label.push_back(0);
  // 128 two-byte labels and the root make 257 bytes. Dropping one label leaves 255, the longest
  // name DNS allows.
  Bytes many(128 * 2, 0);
  for (size_t i = 0; i < 128; ++i) {
    many[2 * i] = 1;
    many[2 * i + 1] = 'a';
  }
  many.push_back(0);
  Bytes enough(many.begin() + 2, many.end());  // 127 labels are still a name
  ASSERT_TRUE(read_dns_name(enough, 0));

  // The two loops differ: the pointer to itself never adds a label, so a limit on labels or name
  // length alone would not stop it.
  struct Case {
    std::string name;
    Bytes message;
  } cases[] = {
      {"empty message", {}},
      {"no end", bytes({3, 'a', 'b', 'c'})},
      {"label past the end", bytes({5, 'a', 'b', 0})},
      {"label type 0x40", long_label},
      {"label type 0x80", bytes({0x80, 'a', 0})},
      {"label not UTF-8", bytes({2, 0xC3, 0x28, 0})},
      {"pointer to itself", bytes({0xC0, 0})},
      {"pointer loop", bytes({1, 'a', 0xC0, 0})},
      {"pointer cut off", bytes({1, 'a', 0xC0})},
      {"pointer past the end", bytes({0xC0, 9})},
      {"128 labels", many},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_dns_name(c.message, 0)) << c.name;
  EXPECT_FALSE(read_dns_name(bytes({0}), 1));
}

TEST(DnsQuestion, TakesOneWellFormedQuestion) {
  EXPECT_EQ(read_query_name(dns_query(7, "XN--P1AI")), "xn--p1ai");
  Bytes two = dns_query(7, "mail.ru");
  // Byte 5 is the low half of the question count: two are claimed, one is present.
  two[5] = 2;
  Bytes response = dns_query(7, "mail.ru");
  response[2] |= 0x80;
  Bytes cut = dns_query(7, "mail.ru");
  cut.pop_back();
  Bytes looping = dns_header(7, 0x01, 1, 0);
  looping.push_back(0xC0);
  // The header is 12 bytes long, so this pointer at offset 12 targets itself. A valid type and
  // class follow, leaving the name as the only fault.
  looping.push_back(12);
  looping.insert(looping.end(), {0, 1, 0, 1});
  for (const Bytes& bad : {two, response, cut, looping, Bytes(11, 0)}) EXPECT_FALSE(read_query_name(bad));
}

TEST(DnsQuestion, Zones) {
  for (std::string_view in : {"ru", "mail.ru", "xn--p1ai", "shop.xn--p1ai"}) EXPECT_TRUE(in_bypass_zone(in)) << in;
  // A zone matches only as whole final labels: "notru" lacks the dot, and "ru.com" has ru in the
  // wrong place.
  for (std::string_view out : {"notru", "example.com", "ru.com", "xn--p1ai.com", ""})
    EXPECT_FALSE(in_bypass_zone(out)) << out;
}

TEST(DnsAnswer, CollectsTheARecordsInOrder) {
  Bytes reply = dns_reply(9, "mail.ru", {Ipv4(10, 1, 2, 3), Ipv4(93, 158, 134, 3), Ipv4(93, 158, 134, 3)});
  EXPECT_THAT(read_a_records(reply).value(),
              ElementsAre(Ipv4(10, 1, 2, 3), Ipv4(93, 158, 134, 3), Ipv4(93, 158, 134, 3)));
  // No answers gives an empty list, which is distinct from a failed read.
  EXPECT_THAT(read_a_records(dns_reply(9, "mail.ru", {})).value(), ElementsAre());
}

TEST(DnsAnswer, SkipsOtherRecordTypesAndFailsOnCutRecords) {
  // A CNAME (type 5) before the A record, an A record of class CH (3), an A record with 5 bytes of data.
  Bytes reply = dns_header(1, 0x81, 1, 4);
  Bytes q = dns_name("www.mail.ru");
  reply.insert(reply.end(), q.begin(), q.end());
  put16(reply, 1);
  put16(reply, 1);
  auto record = [&](uint16_t type, uint16_t cls, Bytes data) {
    put16(reply, 0xC00C);
    put16(reply, type);
    put16(reply, cls);
    put16(reply, 0);
    put16(reply, 30);
    put16(reply, static_cast<uint16_t>(data.size()));
    reply.insert(reply.end(), data.begin(), data.end());
  };
  record(5, 1, dns_name("mail.ru"));
  record(1, 3, bytes({1, 2, 3, 4}));
  record(1, 1, bytes({1, 2, 3, 4, 5}));
  record(1, 1, bytes({94, 100, 180, 200}));
  EXPECT_THAT(read_a_records(reply).value(), ElementsAre(Ipv4(94, 100, 180, 200)));

  // The header still claims four answers, so even a cut exactly between two records must fail
  // rather than return a partial list.
  for (size_t cut = 12; cut < reply.size(); ++cut) {
    Bytes shorter(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(read_a_records(shorter)) << cut;
  }
  Bytes more_answers = reply;
  // Byte 7 is the low half of the answer count: five claimed, four present.
  more_answers[7] = 5;
  EXPECT_FALSE(read_a_records(more_answers));
  EXPECT_FALSE(read_a_records(Bytes(11, 0)));
}

}  // namespace
}  // namespace tovra::cli
