/*
 * Pins down the exact text exchanged with the registration API, without any network traffic. The
 * request side covers the HTTP head, the paths and the two JSON bodies, compared byte for byte, so
 * a change in key order, spacing or header order fails. The response side feeds JSON text to the
 * account parser and compares whole structures or parts of error texts. The timestamp tests cover
 * the format that the registration body carries.
 */
#include "enroll/api.hpp"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using namespace std::chrono;

// The request line and six headers make the seven lines. With no token the Authorization line is
// left out altogether, not written with an empty value.
TEST(ApiRequestHead, WithoutBearerHasSevenLinesAndTheEmptyLine) {
  EXPECT_EQ(format_api_request_head("POST", "/v0a4471/reg", "api.example.test", 312, std::nullopt),
            "POST /v0a4471/reg HTTP/1.1\r\n"
            "Host: api.example.test\r\n"
            "User-Agent: WARP for Android\r\n"
            "CF-Client-Version: a-6.35-4471\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n"
            "Content-Length: 312\r\n"
            "Connection: close\r\n"
            "\r\n");
}

// The token adds one line at the end and leaves the others in place. A body of length 0 still gets
// its Content-Length line.
TEST(ApiRequestHead, BearerLineFollowsConnectionClose) {
  EXPECT_EQ(format_api_request_head("PATCH", "/v0a4471/reg/abc", "api.example.test", 0, "t0k-en"),
            "PATCH /v0a4471/reg/abc HTTP/1.1\r\n"
            "Host: api.example.test\r\n"
            "User-Agent: WARP for Android\r\n"
            "CF-Client-Version: a-6.35-4471\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "Authorization: Bearer t0k-en\r\n"
            "\r\n");
}

// Letters, digits and the characters - . _ ~ pass through, and other bytes become % and two
// uppercase hex digits. A slash in the id turns into %2F and so cannot start a new segment, and a
// line break turns into %0D%0A and cannot end the request line. Encoding works on bytes, so the
// two-byte é gives two escapes.
TEST(ApiPaths, KeyUpdatePathKeepsTheIdOneSegment) {
  EXPECT_EQ(registration_path(), "/v0a4471/reg");
  EXPECT_EQ(key_update_path("5b8f2c1e-0d4a-4c1b-9e0f-AZaz09._~"), "/v0a4471/reg/5b8f2c1e-0d4a-4c1b-9e0f-AZaz09._~");
  EXPECT_EQ(key_update_path("../x y/\r\nHost: evil"), "/v0a4471/reg/..%2Fx%20y%2F%0D%0AHost%3A%20evil");
  EXPECT_EQ(key_update_path("\xC3\xA9"), "/v0a4471/reg/%C3%A9");
}

TEST(RegisterRequest, WritesCompactJsonInKeyOrder) {
  const Bytes key(32, 0xAB);
  const Bytes serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const RegisterRequest request = RegisterRequest::from_random(key, serial, "2024-05-06T07:08:09.000Z");
  // Base64 turns every 3 bytes, or part of 3, into 4 characters: 32 bytes make 11 groups, hence 44
  // characters with one = at the end.
  EXPECT_EQ(request.key.size(), 44u);
  // The 8 serial bytes appear as 16 lowercase hex digits. Fields without a value are written as
  // empty strings here, not omitted.
  EXPECT_EQ(write_register_request(request),
            R"({"key":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=","install_id":"","fcm_token":"",)"
            R"("tos":"2024-05-06T07:08:09.000Z","model":"Tovra","serial_number":"0123456789abcdef",)"
            R"("os_version":"","key_type":"curve25519","tunnel_type":"wireguard","locale":"en_US"})");
}

// Trimming covers Unicode white space such as U+3000 as well as ASCII. A name with nothing left
// drops the whole key, unlike the empty fields of the first registration request. Quotes and
// backslashes are escaped, while é is written as its raw UTF-8 bytes.
TEST(RegisterPatchRequest, NameIsTrimmedAndLeftOutWhenBlank) {
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"", R"({"key":"S1","key_type":"secp256r1","tunnel_type":"masque"})"},
      {"  \t\n", R"({"key":"S1","key_type":"secp256r1","tunnel_type":"masque"})"},
      {"\u3000TovraCLI  ", R"({"key":"S1","key_type":"secp256r1","tunnel_type":"masque","name":"TovraCLI"})"},
      {"my \"Mac\"\\", R"({"key":"S1","key_type":"secp256r1","tunnel_type":"masque","name":"my \"Mac\"\\"})"},
      {"caf\xC3\xA9",
       "{\"key\":\"S1\",\"key_type\":\"secp256r1\",\"tunnel_type\":\"masque\",\"name\":\"caf\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_register_patch_request({.key = "S1", .name = c.name}), c.body) << c.name;
  }
}

TEST(RegisterPatchRequest, ContentLengthCountsBytes) {
  // 72 characters, 73 bytes: the "é" takes two.
  const std::string body = write_register_patch_request({.key = "S1", .name = "caf\xC3\xA9"});
  // size() of a std::string counts bytes, which is what Content-Length must state. Counting
  // characters would announce 72 and cut the closing brace off the body.
  const std::string head = format_api_request_head("PATCH", "/p", "h", body.size(), std::nullopt);
  EXPECT_NE(head.find("Content-Length: 73\r\n"), std::string::npos) << head;
}

Result<CfAccountResponse> parse(std::string_view text) { return parse_account_response(as_bytes(text)); }

// Unknown keys are skipped at every level, including ones with nested values. Peers keep their
// order, and endpoint strings are stored as received, with port and brackets, because the parser
// does not interpret them.
TEST(AccountResponse, ReadsTheFieldsAndSkipsUnknownKeys) {
  auto r = parse(R"({
    "id": "dev-1", "type": "a", "account": {"id": "x", "premium_data": 0}, "place": 7, "ports": [2408, 500],
    "config": {
      "client_id": "AbC=",
      "peers": [{"public_key": "PEM", "endpoint": {"v4": "162.159.198.1:0", "v6": "[2606:4700::1]:0",
                 "host": "engage.example.test:2408", "ports": [2408]}},
                {"public_key": "second"}],
      "interface": {"addresses": {"v4": "172.16.0.9", "v6": "2606:4700:110::9"}},
      "services": {"http_proxy": "172.16.0.1:2480"}
    },
    "token": "tok", "warp_enabled": false
  } )");
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  EXPECT_EQ(
      *r,
      (CfAccountResponse{
          .id = "dev-1",
          .token = "tok",
          .config = {.peers = {{.public_key = "PEM", .endpoint = {.v4 = "162.159.198.1:0", .v6 = "[2606:4700::1]:0"}},
                               {.public_key = "second", .endpoint = {}}},
                     .interface = {.addresses = {.v4 = "172.16.0.9", .v6 = "2606:4700:110::9"}}},
      }));
}

// Only id, config and a peer's public_key are needed in object form; token, peers, interface,
// endpoint and addresses fall back to empty values.
TEST(AccountResponse, AbsentFieldsTakeTheirDefaults) {
  auto r = parse(R"({"id": "d", "config": {}})");
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  EXPECT_EQ(*r, (CfAccountResponse{.id = "d", .token = "", .config = {}}));
  auto peer = parse(R"({"id": "d", "config": {"peers": [{"public_key": "k"}], "interface": {}}})");
  ASSERT_TRUE(peer.has_value()) << peer.error().one_line();
  EXPECT_EQ(peer->config.peers, (std::vector<CfPeer>{{.public_key = "k", .endpoint = {}}}));
  // A structure may also arrive as an array, with its values in field order: id, token, config.
  // Inside config, the peer is ["k", endpoint] and the interface is [addresses]. The one-element
  // endpoint and address arrays set v4 and leave v6 empty.
  auto arrays = parse(R"(["d", "t", [[["k", ["1.2.3.4:5"]]], [["v4"]]]])");
  ASSERT_TRUE(arrays.has_value()) << arrays.error().one_line();
  EXPECT_EQ(*arrays,
            (CfAccountResponse{.id = "d",
                               .token = "t",
                               .config = {.peers = {{.public_key = "k", .endpoint = {.v4 = "1.2.3.4:5", .v6 = ""}}},
                                          .interface = {.addresses = {.v4 = "v4", .v6 = ""}}}}));
}

// A repeated key is an error and does not overwrite the first value, and null does not count as
// absent. The top-level array form is stricter than the object form: token may be missing from an
// object, but ["d", "t"] fails because all three positions are required. Text after the first
// complete value is refused too.
TEST(AccountResponse, ReportsEachFaultWithTheReadersText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"config": {}})", "missing field `id`"},
      {R"({"id": "d"})", "missing field `config`"},
      {R"({"id": "d", "config": {"peers": [{"endpoint": {}}]}})", "missing field `public_key`"},
      {R"({"id": "d", "id": "e", "config": {}})", "duplicate field `id`"},
      {R"({"id": "d", "config": {"peers": [], "peers": []}})", "duplicate field `peers`"},
      {R"({"id": 5, "config": {}})", "invalid type: integer, expected a string"},
      {R"({"id": "d", "token": null, "config": {}})", "invalid type: null, expected a string"},
      {R"({"id": "d", "config": {"peers": {}}})", "invalid type: map, expected a sequence"},
      {R"("id")", R"(invalid type: string, expected struct CfAccountResponse)"},
      {R"({"id": "d", "config": 1})", "invalid type: integer, expected struct CfConfig"},
      {R"({"id": "d", "config": {"peers": [true]}})", "invalid type: boolean, expected struct CfPeer"},
      {R"({"id": "d", "config": {"peers": [{"public_key": "k", "endpoint": "1.2.3.4:0"}]}})",
       R"(invalid type: string, expected struct CfEndpoint)"},
      {R"({"id": "d", "config": {"interface": [{}, 1]}})",
       "invalid length 2, expected struct CfInterface with 1 elements"},
      {R"({"id": "d", "config": {"interface": 2.5}})", "invalid type: floating point, expected struct CfInterface"},
      {R"({"id": "d", "config": {"interface": {"addresses": null}}})",
       "invalid type: null, expected struct CfAddresses"},
      {R"([])", "invalid length 0, expected struct CfAccountResponse with 3 elements"},
      {R"(["d", "t"])", "invalid length 2, expected struct CfAccountResponse with 3 elements"},
      {R"(["d", "t", {}, 4])", "invalid length 4, expected struct CfAccountResponse with 3 elements"},
      {R"({"id": "d", "config": {"peers": [[]]}})", "invalid length 0, expected struct CfPeer with 2 elements"},
      {R"({"id": "d", "config": {}} {})", "syntax error while parsing value - unexpected '{'; expected end of input"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Looks for the expected text inside the full line, since the reader may put other details
    // around it.
    EXPECT_NE(r.error().one_line().find(c.error), std::string::npos) << c.text << "\n" << r.error().one_line();
  }
}

// Covers an empty body, an HTML error page, JSON cut off in the middle and a byte that is not
// valid UTF-8. Each must come back as an error value with some message.
TEST(AccountResponse, RefusesWhatIsNotJson) {
  for (std::string_view text : {"", "<html>502 Bad Gateway</html>", "{\"id\": \"d\", \"config\": {", "\xFF"}) {
    auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(Rfc3339, FormatsWholeSecondsInUtc) {
  struct Case {
    sys_time<milliseconds> time;
    const char* text;
  } cases[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00.000Z"},
      {sys_days{1970y / 1 / 1} - 1ms, "1970-01-01T00:00:00.000Z"},
      {sys_days{1969y / 7 / 20} + 20h + 17min, "1970-01-01T00:00:00.000Z"},
      {sys_days{2000y / 2 / 29}, "2000-02-29T00:00:00.000Z"},
      {sys_days{2000y / 2 / 28} + 23h + 59min + 59s + 999ms, "2000-02-28T23:59:59.000Z"},
      {sys_days{2000y / 3 / 1} - 1ms, "2000-02-29T23:59:59.000Z"},
      {sys_days{2100y / 3 / 1} - 1s, "2100-02-28T23:59:59.000Z"},
      {sys_days{2024y / 12 / 31} + 23h + 59min + 59s + 999ms, "2024-12-31T23:59:59.000Z"},
      {sys_days{2024y / 5 / 6} + 7h + 8min + 9s, "2024-05-06T07:08:09.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.text) << c.text;
}

TEST(Rfc3339, NowHasTheFormOfTheRegistrationTimestamp) {
  const std::string before = format_rfc3339(system_clock::now());
  const std::string now = format_rfc3339_now();
  ASSERT_EQ(now.size(), 24u) << now;
  // Fixed-width fields from year down to second make string order equal to time order, so plain
  // comparison works. Equality is allowed because both calls usually fall within the same second.
  EXPECT_GE(now, before);
  // The date and time up to the seconds take 19 characters, and the 5 of ".000Z" bring the total
  // to 24.
  EXPECT_EQ(now.substr(19), ".000Z");
}

}  // namespace
}  // namespace tovra
