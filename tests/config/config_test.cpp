/*
 * Pins down the JSON forms of TovraConfig and WarpCredentials: which fields are required, what the
 * defaults are, the exact text of each error, and the exact output of the compact and pretty
 * writers. Most tests parse a text and compare the result with a struct built by hand, or write a
 * struct and parse it again. The last tests cover values derived from the settings, which the
 * whole program shares; those that replace them use the WithSettings fixture, so that later tests
 * find the old ones again.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "ffi/ffi.hpp"

namespace tovra {
namespace {

// Restores the settings in force after a test that replaces them.
class WithSettings : public ::testing::Test {
 protected:
  // Keeps a copy, not a reference, since the settings are replaced during the test. TearDown runs
  // even when an assertion ends the test early, so a failure does not spill into the next test.
  void SetUp() override { saved_ = settings(); }
  void TearDown() override { replace_settings(saved_); }
  Settings saved_;
};

// The smallest object the parser accepts: direct_address and warp are required, and within warp
// the two keys. It has no sni, so tests can see the default put in.
constexpr const char* kMinimal =
    R"({"direct_address": "198.51.100.7:8443", "warp": {"private_key": "K", "endpoint_pub_key": "P"}})";

// endpoint_v6 is left at its default to show how an empty text is written. The line breaks in the
// public key make the writers escape them, and two names in sni_list show how list items are
// separated.
WarpCredentials sample_credentials() {
  WarpCredentials w;
  w.private_key = "K";
  w.endpoint_v4 = "192.0.2.1";
  w.endpoint_h2_v4 = "192.0.2.1";
  w.endpoint_pub_key = "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n";
  w.id = "i";
  w.access_token = "t";
  w.ipv4 = "172.16.0.9";
  w.ipv6 = "fd00::9";
  w.zero_trust = true;
  w.sni_list = {"a.example", "b.example"};
  return w;
}

// Leaves server_fingerprint, num_connections, preferred_helsinki and clean_snis unset, so the
// writer test sees absent optionals and an empty list beside filled ones.
TovraConfig sample_config() {
  TovraConfig c;
  c.direct_address = "198.51.100.7:8443";
  c.psk = "00ff";
  c.registration_psk = "ab";
  c.sni = "example.org";
  c.min_live_connections = 2;
  c.tun_mtu = 1280;
  c.warp = sample_credentials();
  // Replaces the two names and the multi-line key of the sample, so the compact text below holds
  // one name and `P`.
  c.warp.sni_list = {"a.example"};
  c.warp.endpoint_pub_key = "P";
  c.helsinki_endpoints = {"192.0.2.10:443"};
  c.bind_interface = "en0";
  return c;
}

TEST(TovraConfig, MinimalObjectTakesTheDefaults) {
  auto c = parse_tovra_config(kMinimal, default_inner_sni());
  ASSERT_TRUE(c) << c.error().message();
  TovraConfig want;
  want.direct_address = "198.51.100.7:8443";
  // The default for sni is handed to the parser as its second argument, so the expected value is
  // set from the same source.
  want.sni = default_inner_sni();
  want.warp.private_key = "K";
  want.warp.endpoint_pub_key = "P";
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->psk, "");
  EXPECT_EQ(c->sni, default_inner_sni());
  // This asks whether the optionals hold a value, not what it is: a zero put in for a missing
  // number would count as present and fail here.
  EXPECT_FALSE(c->registration_psk || c->server_fingerprint || c->num_connections || c->min_live_connections ||
               c->tun_mtu || c->preferred_helsinki || c->bind_interface);
  EXPECT_TRUE(c->helsinki_endpoints.empty() && c->clean_snis.empty() && c->warp.sni_list.empty());
  // Unlike the other texts in warp, ipv4 has a default that is not empty.
  EXPECT_EQ(c->warp.ipv4, "172.16.0.2");
  EXPECT_FALSE(c->warp.zero_trust);
  // The joined text is empty only if each part is, so one check covers all six fields.
  EXPECT_EQ(c->warp.endpoint_v4 + c->warp.endpoint_v6 + c->warp.endpoint_h2_v4 + c->warp.id + c->warp.access_token +
                c->warp.ipv6,
            "");
}

// The two large numbers are the highest their types hold. 18446744073709551615 has no exact
// double, so it would not survive a detour through floating point. The keys `dns` and `extra`
// belong to no field and must be skipped whole, whether the value is an object or null.
TEST(TovraConfig, ReadsEveryFieldAndSkipsUnknownKeys) {
  auto c = parse_tovra_config(R"({
    "dns": {"servers": ["1.1.1.1"]},
    "direct_address": "198.51.100.7:8443", "psk": "00ff", "registration_psk": "ab", "sni": "",
    "server_fingerprint": "AA:BB", "num_connections": 18446744073709551615, "min_live_connections": 0,
    "tun_mtu": 4294967295, "helsinki_endpoints": ["a", "b"], "preferred_helsinki": "c", "clean_snis": ["d"],
    "bind_interface": "en0",
    "warp": {"private_key": "K", "endpoint_v4": "1", "endpoint_v6": "2", "endpoint_h2_v4": "3",
             "endpoint_pub_key": "P", "id": "4", "access_token": "5", "ipv4": "6", "ipv6": "7",
             "zero_trust": true, "sni_list": ["8"], "extra": null}
  })",
                              default_inner_sni());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->sni, "");  // an empty text is not absent
  EXPECT_EQ(c->server_fingerprint, "AA:BB");
  EXPECT_EQ(c->num_connections, UINT64_MAX);
  // An explicit 0 is a value and stays distinct from an absent number.
  EXPECT_EQ(c->min_live_connections, 0u);
  EXPECT_EQ(c->tun_mtu, UINT32_MAX);
  EXPECT_EQ(c->helsinki_endpoints, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->preferred_helsinki, "c");
  EXPECT_EQ(c->clean_snis, std::vector<std::string>{"d"});
  EXPECT_EQ(c->bind_interface, "en0");
  const WarpCredentials& w = c->warp;
  // Each field was given its own digit, so two fields swapped by the parser would change the order
  // of the digits.
  EXPECT_EQ(w.endpoint_v4 + w.endpoint_v6 + w.endpoint_h2_v4 + w.id + w.access_token + w.ipv4 + w.ipv6, "1234567");
  EXPECT_TRUE(w.zero_trust);
  EXPECT_EQ(w.sni_list, std::vector<std::string>{"8"});
}

// The credentials come as an array here: five elements reach exactly as far as endpoint_pub_key,
// the last required one, and the rest take their defaults.
TEST(TovraConfig, OptionalFieldsAcceptNullAsAbsent) {
  auto c = parse_tovra_config(R"({"direct_address": "d", "warp": ["K", "", "", "", "P"], "registration_psk": null,
      "server_fingerprint": null, "num_connections": null, "min_live_connections": null, "tun_mtu": null,
      "preferred_helsinki": null, "bind_interface": null})",
                              default_inner_sni());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->registration_psk || c->server_fingerprint || c->num_connections || c->min_live_connections ||
               c->tun_mtu || c->preferred_helsinki || c->bind_interface);
  EXPECT_EQ(c->warp.endpoint_pub_key, "P");
}

// Elements are matched to fields by position, so moving a field changes what existing arrays mean.
// The null in third place leaves registration_psk absent, and the ninth element is warp, after
// which the array may end.
TEST(TovraConfig, ArrayFormTakesFieldsInOrder) {
  const std::string text = R"(["d", "p", null, "s", "f", 4, 2, 1400, {"private_key": "K", "endpoint_pub_key": "P"}])";
  auto c = parse_tovra_config(text, default_inner_sni());
  ASSERT_TRUE(c) << c.error().message();
  TovraConfig want;
  want.direct_address = "d";
  want.psk = "p";
  want.sni = "s";
  want.server_fingerprint = "f";
  want.num_connections = 4;
  want.min_live_connections = 2;
  want.tun_mtu = 1400;
  want.warp.private_key = "K";
  want.warp.endpoint_pub_key = "P";
  EXPECT_EQ(*c, want);  // the last four fields at their defaults
}

// The texts are compared whole, so a change of wording in the parser shows up here. Values are
// checked as they are read: the object with only a null direct_address reports the wrong type, not
// the missing warp.
TEST(TovraConfig, ReportsEachFault) {
  // For a short array the length reported is the position of the first required element that is
  // missing, counted from 0, not the number of elements. The array holding only `K` gives 4,
  // because the three endpoints after it have defaults and endpoint_pub_key at position 4 does
  // not. For an array that is too long it is the full count, as with 14.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"direct_address": "d"})", "missing field `warp`"},
      {R"({"warp": {"private_key": "K", "endpoint_pub_key": "P"}})", "missing field `direct_address`"},
      {R"({"direct_address": "d", "psk": "a", "psk": "b", "warp": {"private_key": "K", "endpoint_pub_key": "P"}})",
       "duplicate field `psk`"},
      {R"(["d", "", null, "s", null, null, null, null])",
       "invalid length 8, expected struct TovraConfig with 13 elements"},
      {R"(["d", "", null, "s", null, null, null, null, ["K", "", "", "", "P"], [], null, [], null, 1])",
       "invalid length 14, expected struct TovraConfig with 13 elements"},
      {R"("d")", R"(invalid type: string, expected struct TovraConfig)"},
      {R"(null)", "invalid type: null, expected struct TovraConfig"},
      {R"({"direct_address": "d", "warp": "w"})", R"(invalid type: string, expected struct WarpCredentials)"},
      {R"({"direct_address": "d", "warp": {"private_key": "K"}})", "missing field `endpoint_pub_key`"},
      {R"({"direct_address": "d", "warp": ["K"]})",
       "invalid length 4, expected struct WarpCredentials with 11 elements"},
      // null only stands for absent in optional fields
      {R"({"direct_address": "d", "sni": null})", "invalid type: null, expected a string"},
      {R"({"direct_address": "d", "psk": null})", "invalid type: null, expected a string"},
      {R"({"direct_address": "d", "clean_snis": null})", "invalid type: null, expected a sequence"},
      {R"({"direct_address": "d", "warp": {"private_key": "K", "endpoint_pub_key": "P", "zero_trust": null}})",
       "invalid type: null, expected a boolean"},
      {R"({"direct_address": null})", "invalid type: null, expected a string"},
      {R"({"direct_address": "d", "helsinki_endpoints": ["a", 1]})", "invalid type: integer, expected a string"},
      // numbers are non-negative integers in range
      {R"({"direct_address": "d", "num_connections": -1})", "invalid value: integer, expected u64"},
      {R"({"direct_address": "d", "num_connections": 2.5})", "invalid type: floating point, expected u64"},
      {R"({"direct_address": "d", "num_connections": "4"})", R"(invalid type: string, expected u64)"},
      {R"({"direct_address": "d", "tun_mtu": 4294967296})", "invalid value: integer, expected u32"},
      {R"({"direct_address": "d", "warp": {"private_key": "K", "endpoint_pub_key": "P", "zero_trust": 0}})",
       "invalid type: integer, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = parse_tovra_config(c.text, default_inner_sni());
    // Stops at the first text that is wrongly accepted, since there is then no error to compare.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// JSON white space is space, tab, line feed and carriage return. The form feed and the UTF-8
// no-break space (C2 A0) look blank but must be refused like any other character.
TEST(TovraConfig, OnlyWhiteSpaceMayFollowTheValue) {
  std::string text = kMinimal;
  EXPECT_TRUE(parse_tovra_config(" \r\n" + text + "\t\n ", default_inner_sni()));
  for (const char* tail : {"x", "}", ",", "{}", "\f", "\xC2\xA0"}) {
    auto r = parse_tovra_config(text + tail, default_inner_sni());
    ASSERT_FALSE(r) << tail;
    EXPECT_TRUE(r.error().message().starts_with("parse error at line 1, column")) << r.error().message();
  }
}

// Absent optionals are written as null and empty lists as [], so all 13 keys are present whatever
// the config holds. The order is the same as that of the array form.
TEST(TovraConfig, WriterIsCompactInDeclarationOrder) {
  EXPECT_EQ(write_tovra_config(sample_config()),
            R"({"direct_address":"198.51.100.7:8443","psk":"00ff","registration_psk":"ab","sni":"example.org",)"
            R"("server_fingerprint":null,"num_connections":null,"min_live_connections":2,"tun_mtu":1280,)"
            R"("warp":{"private_key":"K","endpoint_v4":"192.0.2.1","endpoint_v6":"","endpoint_h2_v4":"192.0.2.1",)"
            R"("endpoint_pub_key":"P","id":"i","access_token":"t","ipv4":"172.16.0.9","ipv6":"fd00::9",)"
            R"("zero_trust":true,"sni_list":["a.example"]},"helsinki_endpoints":["192.0.2.10:443"],)"
            R"("preferred_helsinki":null,"clean_snis":[],"bind_interface":"en0"})");
}

TEST(TovraConfig, WrittenTextReadsBackEqual) {
  TovraConfig full = sample_config();
  full.server_fingerprint = "ab:cd";
  // Zero must come back as zero and not turn into an absent value.
  full.num_connections = 0;
  full.preferred_helsinki = "192.0.2.2";
  // Blanks and empty names survive the round trip: the config keeps the list as given, and
  // effective_snis does the trimming later.
  full.clean_snis = {" x ", ""};
  // Covers what a JSON string has to escape (quote, backslash, tab, another control character) and
  // a character outside ASCII.
  full.warp.private_key = "quote \" backslash \\ tab \t nul \x01 é";
  for (const TovraConfig& c : {sample_config(), full, parse_tovra_config(kMinimal, default_inner_sni()).value()}) {
    auto back = parse_tovra_config(write_tovra_config(c), default_inner_sni());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
  }
}

TEST(WarpCredentials, ReadsTheMinimalFormsAndReportsFaults) {
  // Five elements is the shortest array that works, because the second required field is the
  // fifth.
  auto w = parse_warp_credentials(R"(["K", "", "", "", "P"])");
  ASSERT_TRUE(w) << w.error().message();
  WarpCredentials want;
  want.private_key = "K";
  want.endpoint_pub_key = "P";
  EXPECT_EQ(*w, want);
  // In an object the order of the keys does not matter.
  EXPECT_EQ(parse_warp_credentials(R"({"endpoint_pub_key": "P", "private_key": "K"})").value(), want);

  // The empty array lacks its first required element and reports 0; `K` alone gets as far as
  // position 4.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"(["K"])", "invalid length 4, expected struct WarpCredentials with 11 elements"},
      {R"([])", "invalid length 0, expected struct WarpCredentials with 11 elements"},
      {R"({"endpoint_pub_key": "P"})", "missing field `private_key`"},
      {R"({"private_key": "K", "private_key": "K", "endpoint_pub_key": "P"})", "duplicate field `private_key`"},
      {R"(true)", "invalid type: boolean, expected struct WarpCredentials"},
      {R"({"private_key": "K", "endpoint_pub_key": "P", "sni_list": "a"})",
       R"(invalid type: string, expected a sequence)"},
      {R"({"private_key": "K", "endpoint_pub_key": "P", "ipv4": null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_warp_credentials(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// Indents by two spaces and ends without a line break after the last brace. The line breaks inside
// the public key come out as \n escapes, so the key stays on one line. List items get a line each.
TEST(WarpCredentials, PrettyWriterLaysOutOneKeyPerLine) {
  EXPECT_EQ(write_warp_credentials_pretty(sample_credentials()),
            "{\n"
            "  \"private_key\": \"K\",\n"
            "  \"endpoint_v4\": \"192.0.2.1\",\n"
            "  \"endpoint_v6\": \"\",\n"
            "  \"endpoint_h2_v4\": \"192.0.2.1\",\n"
            "  \"endpoint_pub_key\": \"-----BEGIN PUBLIC KEY-----\\nMFkw\\n-----END PUBLIC KEY-----\\n\",\n"
            "  \"id\": \"i\",\n"
            "  \"access_token\": \"t\",\n"
            "  \"ipv4\": \"172.16.0.9\",\n"
            "  \"ipv6\": \"fd00::9\",\n"
            "  \"zero_trust\": true,\n"
            "  \"sni_list\": [\n"
            "    \"a.example\",\n"
            "    \"b.example\"\n"
            "  ]\n"
            "}");
  // An empty list stays on the line of its key as [], without a line break between the brackets.
  WarpCredentials bare;
  bare.private_key = "K";
  bare.endpoint_pub_key = "P";
  EXPECT_EQ(write_warp_credentials_pretty(bare),
            "{\n"
            "  \"private_key\": \"K\",\n"
            "  \"endpoint_v4\": \"\",\n"
            "  \"endpoint_v6\": \"\",\n"
            "  \"endpoint_h2_v4\": \"\",\n"
            "  \"endpoint_pub_key\": \"P\",\n"
            "  \"id\": \"\",\n"
            "  \"access_token\": \"\",\n"
            "  \"ipv4\": \"172.16.0.2\",\n"
            "  \"ipv6\": \"\",\n"
            "  \"zero_trust\": false,\n"
            "  \"sni_list\": []\n"
            "}");
}

TEST(WarpCredentials, PrettyTextReadsBackEqual) {
  // The seed brings in the values from the settings, with a real multi-line public key.
  const WarpCredentials seed = WarpCredentials::bootstrap_seed(settings());
  // The default-constructed credentials have an empty private_key and endpoint_pub_key and still
  // read back: the parser wants the required keys to be present, not to have content.
  for (const WarpCredentials& w : {sample_credentials(), seed, WarpCredentials{}}) {
    auto back = parse_warp_credentials(write_warp_credentials_pretty(w));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, w);
  }
}

TEST(WarpCredentials, LocalIpv4FallsBackToTheDefaultAddress) {
  struct Case {
    const char* ipv4;
    Ipv4 want;
  } cases[] = {
      {"10.1.2.3", Ipv4(10, 1, 2, 3)}, {"  10.1.2.3 ", Ipv4(10, 1, 2, 3)},   {"\t192.0.2.1\r\n", Ipv4(192, 0, 2, 1)},
      {"", Ipv4(172, 16, 0, 2)},       {"   ", Ipv4(172, 16, 0, 2)},         {"tunnel", Ipv4(172, 16, 0, 2)},
      {"10.1.2", Ipv4(172, 16, 0, 2)}, {"10.1.2.3/32", Ipv4(172, 16, 0, 2)}, {"10.1.2.256", Ipv4(172, 16, 0, 2)},
  };
  for (const auto& c : cases) {
    WarpCredentials w;
    w.ipv4 = c.ipv4;
    EXPECT_EQ(w.local_ipv4(), c.want) << '"' << c.ipv4 << '"';
  }
}

// The source is chosen by whether the clean list has entries, before they are trimmed. Two blank
// entries therefore give an empty result and do not fall through to the stored `x`. Clean names
// are trimmed and blanks dropped, with order and duplicates kept; stored names are passed on
// untouched, as ` s1 ` shows.
TEST_F(WithSettings, EffectiveSnisPreferCleanNamesThenTheStoredListThenTheBuiltIns) {
  using List = std::vector<std::string>;
  struct Case {
    List clean;
    List stored;
    List want;
  } cases[] = {
      {{"  a.example ", "", " \t"}, {"x"}, {"a.example"}},
      {{" ", "\t"}, {"x"}, {}},
      {{"a", "b", "a"}, {}, {"a", "b", "a"}},
      {{}, {" s1 ", "s2"}, {" s1 ", "s2"}},
      {{}, {}, {"speed.cloudflare.com", "cdnjs.cloudflare.com"}},
  };
  for (const auto& c : cases) {
    WarpCredentials w;
    w.sni_list = c.stored;
    EXPECT_EQ(w.effective_snis(c.clean, settings().masque_snis), c.want);
  }
  Settings s = settings();
  s.masque_snis = {"one.test", "two.test"};
  replace_settings(s);
  // The built-in list is an argument, so the new names arrive through the settings() call made
  // here.
  EXPECT_EQ(WarpCredentials{}.effective_snis({}, settings().masque_snis), (List{"one.test", "two.test"}));
}

TEST_F(WithSettings, BootstrapSeedComesFromSettings) {
  WarpCredentials seed = WarpCredentials::bootstrap_seed(settings());
  // The long values are checked by length or by their ends only, which is enough to notice one
  // that was cut or left out.
  EXPECT_EQ(seed.private_key.size(), 148u);
  EXPECT_EQ(seed.endpoint_v4, "162.159.198.2");
  EXPECT_EQ(seed.endpoint_h2_v4, "162.159.198.2");
  EXPECT_EQ(seed.endpoint_v6.size(), 20u);
  // The address is in brackets and followed by port 0, so it is not a bare IPv6 address.
  EXPECT_TRUE(seed.endpoint_v6.starts_with("[") && seed.endpoint_v6.ends_with("]:0"));
  EXPECT_EQ(seed.endpoint_pub_key.size(), 178u);
  EXPECT_TRUE(seed.endpoint_pub_key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(seed.id.size(), 36u);
  EXPECT_EQ(seed.access_token.size(), 36u);
  EXPECT_EQ(seed.ipv4, "172.16.0.2");
  EXPECT_EQ(seed.ipv6.size(), 37u);
  EXPECT_FALSE(seed.zero_trust);
  EXPECT_EQ(seed.sni_list, settings().masque_snis);

  Settings s = settings();
  // Only some of the values change, so the checks below show each one reaching its own field.
  s.bootstrap.private_key = "KEY";
  s.bootstrap.endpoint_v4 = "198.18.0.1";
  s.bootstrap.id = "ID";
  s.masque_snis = {"m.test"};
  replace_settings(s);
  // The seed is a copy taken when the call is made, so it has to be built again to see the new
  // settings.
  seed = WarpCredentials::bootstrap_seed(settings());
  EXPECT_EQ(seed.private_key, "KEY");
  EXPECT_EQ(seed.endpoint_v4, "198.18.0.1");
  // endpoint_h2_v4 has no replacement of its own above: the seed fills both IPv4 endpoints from
  // the one setting.
  EXPECT_EQ(seed.endpoint_h2_v4, "198.18.0.1");
  EXPECT_EQ(seed.id, "ID");
  EXPECT_EQ(seed.sni_list, std::vector<std::string>{"m.test"});
}

TEST_F(WithSettings, DefaultServerNamesFollowSettings) {
  EXPECT_EQ(default_inner_sni(), settings().inner_sni);
  EXPECT_EQ(default_inner_sni().size(), 9u);
  EXPECT_EQ(default_sni(), default_inner_sni());
  EXPECT_EQ(default_warp_ipv4(), "172.16.0.2");

  Settings s = settings();
  s.inner_sni = "inner.test";
  replace_settings(s);
  // The name follows the replacement, so the function must read the settings on each call and not
  // keep its first answer.
  EXPECT_EQ(default_inner_sni(), "inner.test");
  EXPECT_EQ(default_sni(), "inner.test");
  // Configs parsed from now on get the new name, because kMinimal leaves sni out.
  EXPECT_EQ(parse_tovra_config(kMinimal, default_inner_sni()).value().sni, "inner.test");
}

}  // namespace
}  // namespace tovra
