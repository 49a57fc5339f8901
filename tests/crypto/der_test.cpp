/*
 * Checks the DER writer and reader against each other and against fixed bytes, then the time
 * formats and the search for the public key in a certificate. The reader splits its input into
 * tag, value and rest, and nested structures are opened by reading a value again. The key search
 * runs on a generated certificate, on the same one without its version, and on broken input whose
 * error text tells how deep the search got.
 */
#include "crypto/der.hpp"

#include <gtest/gtest.h>

#include "tls/test_pki.hpp"

namespace tovra {
namespace {

TEST(DerEncodeTlv, UsesTheShortestLengthForm) {
  // The second number is the header size, tag included. Lengths up to 127 fit in one byte; above
  // that a count byte comes first, so 128 needs 3 header bytes, 256 needs 4 and 65536 needs 5.
  const std::pair<size_t, size_t> cases[] = {{0, 2}, {127, 2}, {128, 3}, {255, 3}, {256, 4}, {65535, 4}, {65536, 5}};
  for (auto [length, header] : cases) {
    const Bytes content(length, 0xAB);
    const Bytes tlv = der_encode_tlv(0x04, content);
    ASSERT_EQ(tlv.size(), header + length) << length;
    EXPECT_EQ(tlv[0], 0x04);
    auto read = der_read_tlv(tlv);
    ASSERT_TRUE(read) << length;
    EXPECT_EQ(read->value.size(), length);
    EXPECT_TRUE(read->rest.empty());
  }
  // The low bits of this byte count the length bytes that follow: one for 200, two for 300, three
  // for 70000.
  EXPECT_EQ(der_encode_tlv(0x02, Bytes(200, 1))[1], 0x81);
  EXPECT_EQ(der_encode_tlv(0x02, Bytes(300, 1))[1], 0x82);
  EXPECT_EQ(der_encode_tlv(0x02, Bytes(70000, 1))[1], 0x83);
}

TEST(DerSequence, ConcatenatesPartsInOrder) {
  const Bytes a = {0x02, 0x01, 0x05};
  const Bytes b = {0x05, 0x00};
  EXPECT_EQ(der_sequence({a, b}), (Bytes{0x30, 0x05, 0x02, 0x01, 0x05, 0x05, 0x00}));
  EXPECT_EQ(der_sequence({}), (Bytes{0x30, 0x00}));
}

TEST(DerReadTlv, ReadsOrNamesTheFault) {
  struct Case {
    Bytes input;
    std::string error;  // empty: succeeds
  };
  // 0x80 is the indefinite length, which DER forbids; 0x85 announces five length bytes, more than
  // the reader takes; 0x82 announces two where one is left. The 0xffffffff row claims far more
  // than the single byte present. The last row shows that the reader takes 0x81 0x05 although the
  // short form would do.
  const Case cases[] = {
      {{0x30}, "truncated DER TLV"},
      {{}, "truncated DER TLV"},
      {{0x30, 0x80}, "invalid DER length encoding"},
      {{0x30, 0x85, 1, 2, 3, 4, 5}, "invalid DER length encoding"},
      {{0x30, 0x82, 0x01}, "invalid DER length encoding"},
      {{0x30, 0x05, 0x01, 0x02}, "truncated DER value"},
      {{0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x00}, "truncated DER value"},
      {{0x30, 0x81, 0x05, 1, 2, 3, 4, 5}, ""},
  };
  for (const auto& c : cases) {
    auto r = der_read_tlv(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(DerReadTlv, SplitsValueAndRest) {
  const Bytes input = {0x04, 0x02, 0xAA, 0xBB, 0x05, 0x00};
  auto r = der_read_tlv(input);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag, 0x04);
  EXPECT_EQ(Bytes(r->value.begin(), r->value.end()), (Bytes{0xAA, 0xBB}));
  // The pointer comparison proves that rest is a view into the input, 4 bytes in, and not a copy.
  // The input must therefore outlive it.
  EXPECT_EQ(r->rest.data(), input.data() + 4);
  EXPECT_EQ(r->rest.size(), 2u);
}

TEST(FormatUtcTime, PrintsTwoDigitFieldsInUtc) {
  // Times before the epoch must round down to the day: -300 is 23:55:00 on the day before, not a
  // negative time on day 0. The 1900 row prints year 00 just as 2000 does, so this text alone does
  // not tell the century.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "700101000000Z"},           {-300, "691231235500Z"},
      {951825600, "000229120000Z"},                                   // 2000-02-29 12:00:00
      {86400 + 300, "700102000500Z"}, {4102444799, "991231235959Z"},  // 2099-12-31 23:59:59
      {-2208988800, "000101000000Z"},                                 // 1900-01-01
      {1709164800, "240229000000Z"},                                  // 2024-02-29
  };
  for (auto [t, text] : cases) EXPECT_EQ(format_utc_time(t), text) << t;
}

TEST(DerX509Time, UtcTimeFrom1950Through2049GeneralizedTimeOtherwise) {
  struct Case {
    int64_t unix_secs;
    uint8_t tag;
    std::string_view text;
  };
  const Case cases[] = {
      {0, 0x17, "700101000000Z"},
      {1700000000, 0x17, "231114221320Z"},
      {-631152000, 0x17, "500101000000Z"},    // 1950-01-01 00:00:00
      {-631152001, 0x18, "19491231235959Z"},  // 1949-12-31 23:59:59
      {2524607999, 0x17, "491231235959Z"},    // 2049-12-31 23:59:59
      {2524608000, 0x18, "20500101000000Z"},  // 2050-01-01 00:00:00
      {4102444800, 0x18, "21000101000000Z"},  // 2100-01-01
  };
  for (const auto& c : cases) {
    const Bytes tlv = der_x509_time(c.unix_secs);
    auto read = der_read_tlv(tlv);
    ASSERT_TRUE(read) << c.unix_secs;
    EXPECT_EQ(read->tag, c.tag) << c.unix_secs;
    EXPECT_EQ(std::string(read->value.begin(), read->value.end()), c.text) << c.unix_secs;
    EXPECT_TRUE(read->rest.empty());
  }
  EXPECT_EQ(format_generalized_time(951825600), "20000229120000Z");
}

// A certificate's fields rebuilt without the version field (as in version 1 certificates).
Bytes without_version(ByteView cert_der) {
  DerTlv cert = der_read_tlv(cert_der).value();
  DerTlv tbs = der_read_tlv(cert.value).value();
  ByteView after_tbs = tbs.rest;
  DerTlv version = der_read_tlv(tbs.value).value();
  EXPECT_EQ(version.tag, 0xA0);
  // version.rest is everything after the version, and wrapping it anew gives the correct shorter
  // length. The old signature no longer matches the content, which the key search does not look
  // at.
  const Bytes new_tbs = der_encode_tlv(0x30, version.rest);
  return der_sequence({new_tbs, after_tbs});
}

TEST(ExtractX509Spki, FindsTheKeyWithAndWithoutVersion) {
  const auto cert = tls_test::make_self_signed();
  const Bytes expected = tls_test::spki_of_key(cert.key_der);
  auto spki = extract_x509_spki(cert.cert_der);
  ASSERT_TRUE(spki);
  EXPECT_EQ(Bytes(spki->begin(), spki->end()), expected);

  const Bytes v1 = without_version(cert.cert_der);
  auto spki_v1 = extract_x509_spki(v1);
  ASSERT_TRUE(spki_v1);
  EXPECT_EQ(Bytes(spki_v1->begin(), spki_v1->end()), expected);
}

TEST(ExtractX509Spki, NamesTheMalformedLayer) {
  // Without a version, five fields come before the key: serial, signature algorithm, issuer,
  // validity and subject. Plain INTEGERs will do, as the search steps over them without checking
  // their tags.
  const Bytes five_fields = [] {
    Bytes f;
    for (int i = 0; i < 5; ++i) f.insert(f.end(), {0x02, 0x01, 0x00});
    return f;
  }();
  const auto with_tail = [&](Bytes tail) {
    Bytes tbs = five_fields;
    tbs.insert(tbs.end(), tail.begin(), tail.end());
    return der_sequence({der_encode_tlv(0x30, tbs)});
  };
  // With an empty tail the input ends just where the sixth field should start, so the fault is a
  // truncated TLV and not a wrong tag.
  const std::pair<Bytes, std::string_view> cases[] = {
      {{0x02, 0x01, 0x00}, "X.509 cert is not a SEQUENCE"},
      {{0x30, 0x03, 0x02, 0x01, 0x00}, "TBSCertificate is not a SEQUENCE"},
      {with_tail({0x04, 0x00}), "SubjectPublicKeyInfo is not a SEQUENCE"},
      {with_tail({}), "truncated DER TLV"},
      {{0x30, 0x05, 0x30}, "truncated DER value"},
      {{0x30}, "truncated DER TLV"},
  };
  for (const auto& [input, message] : cases) {
    auto r = extract_x509_spki(input);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

}  // namespace
}  // namespace tovra
