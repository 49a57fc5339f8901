/*
 * Checks how a location file becomes a LocationConfig and which ones are refused. The text may be
 * a JSON object with named fields or an array read by position, and both fill what is left out
 * with defaults. Parsing reports faults of form with fixed messages and refuses a code unfit for a
 * file name. Whether a device key is available is a separate check on the parsed result, since it
 * depends on a key stored outside the file.
 */
#include "main/location.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"

namespace tovra::cli {
namespace {

// server_id, server_name and dns_servers are other names for code, name and dns. A null tun_mtu
// leaves the field unset, and an unknown field is skipped with everything in it.
TEST(LocationFile, ObjectFormTakesAliasesAndDefaults) {
  auto location = parse_location_config(R"({"server_id": "fi", "server_name": "FINLAND", "flag": "🇫🇮",
      "direct_address": "203.0.113.7:8443", "dns_servers": ["9.9.9.9"], "num_connections": 4, "tun_mtu": null,
      "warp": null, "unknown": {"anything": [1, 2]}})");
  ASSERT_TRUE(location) << location.error().one_line();
  EXPECT_EQ(location->code, "fi");
  EXPECT_EQ(location->name, "FINLAND");
  EXPECT_EQ(location->label(), "🇫🇮 FINLAND");
  EXPECT_EQ(location->direct_address, "203.0.113.7:8443");
  EXPECT_EQ(location->dns, std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(location->num_connections, 4u);
  EXPECT_EQ(location->tun_mtu, std::nullopt);
  EXPECT_TRUE(location->ru_bypass);

  auto bare = parse_location_config(R"({"direct_address": "203.0.113.7:8443"})");
  ASSERT_TRUE(bare) << bare.error().one_line();
  // Comparing with a default-built struct covers every field at once, so the parser's defaults and
  // the struct's cannot drift apart.
  LocationConfig want;
  want.direct_address = "203.0.113.7:8443";
  EXPECT_EQ(*bare, want);
  EXPECT_EQ(bare->code, "pl");
  // Without a flag the label is the name alone, with no space in front.
  EXPECT_EQ(bare->label(), "POLAND");
  EXPECT_EQ(bare->dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(bare->sni, default_inner_sni());
  EXPECT_FALSE(bare->warp);
}

TEST(LocationFile, ArrayFormReachesDirectAddressAndStopsAtSeventeen) {
  // direct_address is the fourth element and has no default, so four is the shortest array that
  // parses.
  auto four = parse_location_config(R"(["de", "GERMANY", "", "198.51.100.1:443"])");
  ASSERT_TRUE(four) << four.error().one_line();
  EXPECT_EQ(four->code, "de");
  EXPECT_EQ(four->direct_address, "198.51.100.1:443");
  EXPECT_EQ(four->dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));

  auto all = parse_location_config(R"(["de", "GERMANY", "", "198.51.100.1:443", "ab", null, "sni.test", "FP",
      [], 2, 1, 1280, false, null, ["198.18.1.3"], "198.18.1.3", ["a.test"]])");
  ASSERT_TRUE(all) << all.error().one_line();
  EXPECT_EQ(all->tun_mtu, 1280u);
  EXPECT_FALSE(all->ru_bypass);
  // A list that is present but empty stays empty; the default servers apply only when the element
  // is left out.
  EXPECT_TRUE(all->dns.empty());
  EXPECT_EQ(all->preferred_helsinki, "198.18.1.3");
  EXPECT_EQ(all->clean_snis, std::vector<std::string>{"a.test"});
}

// A field given under both its names is a duplicate, reported by its main name. Three elements end
// before direct_address and 18 are one too many. 4294967296 is 2^32, one above the largest u32.
TEST(LocationFile, FaultsHaveTheReadersMessages) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"code": "fi", "server_id": "fi", "direct_address": "x"})", "duplicate field `code`"},
      {R"({"dns": [], "dns_servers": [], "direct_address": "x"})", "duplicate field `dns`"},
      {R"({"code": "fi"})", "missing field `direct_address`"},
      {R"(["de", "GERMANY", ""])", "invalid length 3, expected struct LocationConfig with 17 elements"},
      {R"(["de", "G", "", "x", "", null, "s", null, [], null, null, null, true, null, [], null, [], 1])",
       "invalid length 18, expected struct LocationConfig with 17 elements"},
      {R"({"direct_address": "x", "tun_mtu": 4294967296})", "invalid value: integer, expected u32"},
      {R"({"direct_address": "x"} x)",
       "parse error at line 1, column 25: syntax error while parsing value - invalid literal; expected end of "
       "input"},
  };
  for (const auto& c : cases) {
    auto location = parse_location_config(c.text);
    ASSERT_FALSE(location) << c.text;
    EXPECT_EQ(location.error().one_line(), c.error) << c.text;
  }
}

TEST(LocationFile, ACodeThatCannotNameAFileIsRefused) {
  // These are raw strings, so the last one holds a JSON escape, and the NUL appears only when the
  // parser decodes it.
  for (std::string_view code : {R"("../x")", R"("a/b")", R"("/")", R"(".")", R"("..")", R"("a\u0000b")"}) {
    auto json = fmt::format(R"({{"code": {}, "direct_address": "203.0.113.7:8443"}})", code);
    auto location = parse_location_config(json);
    ASSERT_FALSE(location) << json;
    EXPECT_TRUE(location.error().message().starts_with("invalid location code:")) << location.error().message();
  }
  EXPECT_EQ(check_location_code("../x").error().message(),
            R"(invalid location code: it names a key file, so it may not contain "/" or NUL, nor be "." or "..")");
  // Only the exact names `.` and `..` are refused, so three dots pass, and so does an empty code.
  for (std::string_view code : {"pl", "x.y", "...", "🇫🇮", ""}) EXPECT_TRUE(check_location_code(code)) << code;
}

// A device key must come from somewhere: the psk, a registration, or the key an earlier registration saved.
TEST(LocationFile, ADeviceKeyMustBeAtHand) {
  const std::string key(64, 'C');
  struct Case {
    std::string fields;
    bool stored_key;
    bool ok;
  } cases[] = {
      {R"("psk":" )" + key + R"(\n")", false, true},
      {R"("registration_psk":")" + key + "\"", false, true},
      {R"("psk":"")", true, true},
      {R"("server_fingerprint":"ab:CD:)" + std::string(60, 'e') + "\"", true, true},
      {R"("psk":"  ")", false, false},
      {R"("registration_psk":null)", false, false},
      {R"("psk":"12")", true, false},  // a wrong psk is wrong also while a stored key serves
  };
  for (const auto& c : cases) {
    auto location = parse_location_config(R"({"direct_address":"198.18.5.1:8443",)" + c.fields + "}");
    // Every case has to parse, so that a refusal below can come only from check_location.
    ASSERT_TRUE(location) << c.fields << ": " << location.error().one_line();
    EXPECT_EQ(check_location(*location, c.stored_key).has_value(), c.ok) << c.fields;
  }
}

}  // namespace
}  // namespace tovra::cli
