/*
 * Tests the mapping between JSON text and C++ structs through two small sample records. Each
 * struct has a `json_record` overload that lists its fields; reading and writing both work from
 * that list, and its order also fixes the array form and the output order. The tests cover
 * accepted shapes, exact error texts, integer limits, the parser underneath, and finally writing
 * and reading back. Many expectations compare complete messages or complete texts, so a change of
 * wording or spacing shows up here.
 */
#include "config/record.hpp"

#include <gtest/gtest.h>

// Designated initializers below name only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovra {
namespace {

// Two small records that use what the engine's own records do not: aliases, narrow integers,
// a list of records and an optional record.
struct Hop {
  std::string host;
  // Applies when the key is absent, so `{"addr": "b"}` reads as port 443.
  uint16_t port = 443;
  bool operator==(const Hop&) const = default;
};

struct Route {
  std::string name;
  // Empty both when the key is missing and when it is null; the writer prints an empty one as
  // null.
  std::optional<uint32_t> mtu;
  // Eight bits wide so that 256 is already out of range, which lets the tests tell a range error
  // from a type error.
  uint8_t ttl = 64;
  uint64_t bytes = 0;
  std::vector<Hop> hops;
  std::optional<Hop> via;
  bool operator==(const Route&) const = default;
};

// The empty tag argument carries only the type, so the overloads for different records can share
// one name; they could not differ by return type alone. The function-local static is built on
// first use and outlives the returned reference.
const JsonRecord<Hop>& json_record(std::type_identity<Hop>) {
  static const JsonRecord<Hop> record{
      .name = "Hop",
      .fields = {json_field<&Hop::host>("host", {.required = true, .aliases = {"hostname", "addr"}}),
                 json_field<&Hop::port>("port")},
  };
  return record;
}

// Reordering these fields changes the meaning of array input and the order of written keys, since
// both follow this list.
const JsonRecord<Route>& json_record(std::type_identity<Route>) {
  static const JsonRecord<Route> record{
      .name = "Route",
      .fields = {json_field<&Route::name>("name", {.required = true}), json_field<&Route::mtu>("mtu"),
                 json_field<&Route::ttl>("ttl"), json_field<&Route::bytes>("bytes"), json_field<&Route::hops>("hops"),
                 json_field<&Route::via>("via")},
  };
  return record;
}

// Success yields a marker text rather than an empty one, so a case that wrongly parses fails the
// comparison with a readable result.
std::string error_of(std::string_view text) {
  auto r = read_json<Route>(text);
  return r ? "<no error>" : r.error().message();
}

TEST(JsonRecord, ReadsObjectsWithAliasesNestedRecordsAndDefaults) {
  // The three hops show three spellings: two aliases of `host` and the array form, where position
  // decides the field. The keys of the outer object come in a different order from the
  // declaration, which must not matter.
  auto r = read_json<Route>(R"({"hops": [{"hostname": "a", "port": 1}, {"addr": "b"}, ["c", 3]],
                                "name": "r", "via": {"host": "v"}, "mtu": null})");
  ASSERT_TRUE(r) << r.error().message();
  Route want{.name = "r", .hops = {{"a", 1}, {"b", 443}, {"c", 3}}, .via = Hop{"v", 443}};
  EXPECT_EQ(*r, want);
}

TEST(JsonRecord, SkipsUnknownKeysWhateverTheirValues) {
  // The repeated `x` and the repeated `name` inside it are no fault: duplicates count only for
  // fields the record knows, at its own level.
  auto r = read_json<Route>(R"({"x": {"name": 1, "name": 2}, "name": "r", "x": [null], "y": -1.5e3})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "r");
}

TEST(JsonRecord, ReadsArraysInDeclarationOrder) {
  // By position: name, mtu, ttl, bytes, hops, via. The null leaves mtu empty, and 7 and 9 land in
  // ttl and bytes.
  auto r = read_json<Route>(R"(["r", null, 7, 9, [], {"host": "v"}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Route{.name = "r", .ttl = 7, .bytes = 9, .via = Hop{"v", 443}}));
  // An array may stop early once the required fields are given; the rest keep their defaults. An
  // empty array fails because `name` has no default to fall back on.
  auto short_form = read_json<Route>(R"(["r", 1500])");
  ASSERT_TRUE(short_form) << short_form.error().message();
  EXPECT_EQ(*short_form, (Route{.name = "r", .mtu = 1500}));
}

// A wrong kind of JSON value gives "invalid type", while an integer outside the field's range
// gives "invalid value". `1e2` is refused although it is whole, because its notation makes it
// floating point. 18446744073709551616 is one above the 64-bit limit and is therefore reported as
// floating point too. A duplicate given through an alias is reported under the main name `host`.
TEST(JsonRecord, ReportsFaultsInTheValues) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // the record itself
      {R"(null)", "invalid type: null, expected struct Route"},
      {R"(true)", "invalid type: boolean, expected struct Route"},
      {R"("r")", R"(invalid type: string, expected struct Route)"},
      {R"(3)", "invalid type: integer, expected struct Route"},
      {R"({})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct Route with 6 elements"},
      {R"(["r", null, 1, 2, [], null, 7])", "invalid length 7, expected struct Route with 6 elements"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      // a repeat is found before its value is looked at
      {R"({"name": "a", "name": 5})", "duplicate field `name`"},
      // fields
      {R"({"name": null})", "invalid type: null, expected a string"},
      {R"({"name": ["x"]})", "invalid type: sequence, expected a string"},
      {R"({"name": {}})", "invalid type: map, expected a string"},
      {R"({"name": "r", "hops": "x"})", R"(invalid type: string, expected a sequence)"},
      {R"({"name": "r", "hops": null})", "invalid type: null, expected a sequence"},
      // nested records describe themselves
      {R"({"name": "r", "hops": [5]})", "invalid type: integer, expected struct Hop"},
      {R"({"name": "r", "hops": [{"port": 1}]})", "missing field `host`"},
      {R"({"name": "r", "hops": [[]]})", "invalid length 0, expected struct Hop with 2 elements"},
      {R"({"name": "r", "via": {"host": "a", "hostname": "b"}})", "duplicate field `host`"},
      // integers
      {R"({"name": "r", "ttl": 256})", "invalid value: integer, expected u8"},
      {R"({"name": "r", "ttl": -1})", "invalid value: integer, expected u8"},
      {R"({"name": "r", "ttl": null})", "invalid type: null, expected u8"},
      {R"({"name": "r", "ttl": "1"})", R"(invalid type: string, expected u8)"},
      {R"({"name": "r", "ttl": true})", "invalid type: boolean, expected u8"},
      {R"({"name": "r", "mtu": 4294967296})", "invalid value: integer, expected u32"},
      {R"({"name": "r", "mtu": 1.5})", "invalid type: floating point, expected u32"},
      {R"({"name": "r", "mtu": 1e2})", "invalid type: floating point, expected u32"},
      {R"({"name": "r", "hops": [{"host": "h", "port": 65536}]})", "invalid value: integer, expected u16"},
      {R"({"name": "r", "bytes": 18446744073709551616})", "invalid type: floating point, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonRecord, AcceptsIntegersUpToTheirLimits) {
  // Each number is the largest its field can hold, one below a value that the fault table refuses.
  auto r = read_json<Route>(
      R"({"name": "r", "ttl": 255, "mtu": 4294967295, "bytes": 18446744073709551615, "hops": [["h", 65535]]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ttl, 255);
  EXPECT_EQ(r->mtu, 4294967295u);
  EXPECT_EQ(r->bytes, 18446744073709551615u);
  EXPECT_EQ(r->hops.at(0).port, 65535);
}

TEST(JsonRecord, TextHoldsOneValueWithOnlyWhiteSpaceAround) {
  // Only space, tab, carriage return and newline count as white space. Form feed, vertical tab and
  // a byte order mark are parse errors, as are comments and trailing commas.
  EXPECT_TRUE(read_json<Route>(" \t\r\n{\"name\": \"r\"} \t\r\n"));
  for (const char* text : {"", " ", "{\"name\": \"r\"} x", "{\"name\": \"r\"}{}", "{\"name\": \"r\"}\f",
                           "\v{\"name\": \"r\"}", "\xEF\xBB\xBF{\"name\": \"r\"}", "{\"name\": \"r\"",
                           "{\"name\": \"r\",}", "{\"name\": 'r'}", "{\"name\": \"r\"} // note"}) {
    auto r = read_json<Route>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("parse error at line")) << r.error().message();
  }
  auto with_nul = read_json<Route>(std::string_view("{\"name\": \"r\"}\n \0 ", 16));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().message(),
            "parse error at line 2, column 2: syntax error while parsing value - NUL byte in the text");
}

TEST(JsonRecord, ParserKeepsRepeatedKeysAndBoundsNesting) {
  // The parser itself keeps both `a` members in source order; refusing duplicates is left to the
  // record reader, which knows which keys matter.
  auto v = parse_json(R"({"a": 1, "b": [true, -2, "s"], "a": null})");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[2].key, "a");
  EXPECT_EQ(v->members[2].value.kind, JsonValue::Kind::null);
  const JsonValue& list = v->members[1].value;
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[1].kind, JsonValue::Kind::negative_integer);
  EXPECT_EQ(list.items[1].negative_integer, -2);

  // Exactly 128 nested arrays pass and 129 fail, and the refusal is an ordinary error with its own
  // message, without the usual parse error prefix.
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(JsonRecord, WritesCompactAndPrettyTextsInDeclarationOrder) {
  Route r{.name = "a\"b\\c\n\x01/é", .ttl = 1, .hops = {{"h", 80}}};
  EXPECT_EQ(write_json_compact(r),
            R"({"name":"a\"b\\c\n\u0001/é","mtu":null,"ttl":1,"bytes":0,"hops":[{"host":"h","port":80}],"via":null})");
  // An empty list stays on one line as `[]`, and empty optionals are still written.
  EXPECT_EQ(write_json_pretty(Route{.name = "r", .mtu = 9}),
            "{\n"
            "  \"name\": \"r\",\n"
            "  \"mtu\": 9,\n"
            "  \"ttl\": 64,\n"
            "  \"bytes\": 0,\n"
            "  \"hops\": [],\n"
            "  \"via\": null\n"
            "}");
  EXPECT_EQ(write_json_pretty(Route{.name = "r", .hops = {{"h", 1}}, .via = Hop{"v", 2}}),
            "{\n"
            "  \"name\": \"r\",\n"
            "  \"mtu\": null,\n"
            "  \"ttl\": 64,\n"
            "  \"bytes\": 0,\n"
            "  \"hops\": [\n"
            "    {\n"
            "      \"host\": \"h\",\n"
            "      \"port\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"via\": {\n"
            "    \"host\": \"v\",\n"
            "    \"port\": 2\n"
            "  }\n"
            "}");
}

TEST(JsonRecord, WrittenTextsReadBackEqual) {
  // Uses values that are easily lost: an mtu of 0 must not come back as empty, the largest 64-bit
  // number must not lose digits, and an empty host still counts as given.
  Route r{
      .name = "x\ty", .mtu = 0, .ttl = 255, .bytes = UINT64_MAX, .hops = {{"a", 0}, {"b", 65535}}, .via = Hop{"", 1}};
  EXPECT_EQ(read_json<Route>(write_json_compact(r)).value(), r);
  EXPECT_EQ(read_json<Route>(write_json_pretty(r)).value(), r);
}

}  // namespace
}  // namespace tovra
