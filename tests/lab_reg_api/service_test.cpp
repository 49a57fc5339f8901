// The lab registration API's checks and answers, fed with the requests our client writes.
#include "lab/reg_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"
#include "enroll/api.hpp"

namespace tovra::lab {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kApi = "api.lab.test";
constexpr std::string_view kZeroTrust = "zt.lab.test";

// The edge key is only PEM-shaped text. The service passes it through unread, and a test compares
// the answer with this very string.
ServiceOptions options() {
  ServiceOptions o;
  o.hosts = {std::string(kApi), std::string(kZeroTrust)};
  o.edge_public_key = "-----BEGIN PUBLIC KEY-----\nEDGE\n-----END PUBLIC KEY-----\n";
  return o;
}

// The key and serial bytes are constant, but the timestamp is the current time, so tests that edit
// a body must take one copy and work on that.
std::string registration_body() {
  return write_register_request(RegisterRequest::from_random(Bytes(32, 7), Bytes(8, 9), format_rfc3339_now()));
}

// Makes a new key pair on each call, so two bodies never enroll the same key. With an empty name
// the writer leaves the field out: an explicit `"name":""` is refused further down, while this
// body is accepted.
std::string key_update_body(std::string name = "TovraCLI") {
  const P256PrivateKey key = *generate_p256_secret();
  return write_register_patch_request({.key = *encode_p256_public_spki_b64(key), .name = std::move(name)});
}

// Takes Content-Length from `body`, so the head fits only the body it was made for; pass the same
// text to handle().
std::string head_for(std::string_view method, std::string_view path, std::string_view body,
                     std::optional<std::string> bearer = std::nullopt, std::string_view host = kApi) {
  return format_api_request_head(method, path, host, body.size(), bearer);
}

// Skips the four bytes of the blank line that ends the head. The reply must contain that line, so
// do not use it on silent or not-http replies.
std::string body_of(const Reply& reply) { return reply.bytes.substr(reply.bytes.find("\r\n\r\n") + 4); }

// A service with one registered device.
struct Registered {
  RegistrationService service{options()};
  CfAccountResponse account;

  // Uses EXPECT because GoogleTest's ASSERT macros return from the function, which a constructor
  // does not allow. The parsed account holds the id and token that patch() and the tests send
  // back.
  Registered() {
    const std::string body = registration_body();
    const Reply reply = service.handle(head_for("POST", registration_path(), body), body, kApi, {});
    EXPECT_EQ(reply.status, 200) << reply.bytes;
    account = *parse_account_response(as_bytes(body_of(reply)));
  }
  // The path always names this device, while the token is left to the caller so that a test can
  // leave it out or send a wrong one.
  Reply patch(std::string_view body, std::optional<std::string> bearer, std::vector<FaultRule> faults = {}) {
    return service.handle(head_for("PATCH", key_update_path(account.id), body, std::move(bearer)), body, kApi, faults);
  }
};

TEST(LabRegApi, AnswersTheClientsTwoRequestsAsTheServiceDoes) {
  Registered r;
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(r.account.id.size(), 36u);
  EXPECT_EQ(r.account.token.size(), 36u);
  ASSERT_EQ(r.account.config.peers.size(), 1u);

  const std::string body = key_update_body();
  const Reply reply = r.patch(body, r.account.token);
  ASSERT_EQ(reply.status, 200) << reply.bytes;
  EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << reply.bytes;
  const auto updated = parse_account_response(as_bytes(body_of(reply)));
  ASSERT_TRUE(updated.has_value()) << updated.error().one_line();
  EXPECT_EQ(updated->id, r.account.id);
  ASSERT_EQ(updated->config.peers.size(), 1u);
  // options() builds the same text each time, so this checks that the PEM comes back with its line
  // breaks intact after JSON escaping.
  EXPECT_EQ(updated->config.peers[0].public_key, options().edge_public_key);
  EXPECT_EQ(updated->config.peers[0].endpoint.v4, "198.18.1.2:0");
  EXPECT_EQ(updated->config.interface.addresses.v4, "172.16.0.2");
  const Json sent = Json::parse(body);
  EXPECT_EQ(Json::parse(body_of(reply))["name"], "TovraCLI");

  // Registration alone enrolls nothing; the single entry comes from the key update and ties the
  // key that was sent to the device id.
  ASSERT_EQ(r.service.enrolled().size(), 1u);
  EXPECT_EQ(r.service.enrolled()[0].spki_b64, sent["key"]);
  EXPECT_EQ(r.service.enrolled()[0].device_id, r.account.id);
}

TEST(LabRegApi, ChecksEveryLineOfTheHead) {
  const std::string body = registration_body();
  const std::string good = head_for("POST", registration_path(), body);
  // Replaces the first occurrence of `from`. If the text is absent, find() gives npos and
  // replace() throws std::out_of_range, so an edit that no longer matches the head stops the test
  // instead of silently sending the good head.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string head = good;
    head.replace(head.find(from), from.size(), to);
    return head;
  };
  // `message` need only occur somewhere in the body, and an empty one matches anything. Line
  // numbers in the messages count the request line as 1, so Host is 2 and Content-Length 6.
  // `server_name` is the TLS name: it must be one of the configured hosts, and the Host line must
  // then equal it. Names and values are compared exactly, so `host:` or `charset=utf-8` is
  // refused.
  struct Case {
    std::string head;
    std::string_view server_name;
    uint16_t status;
    std::string message;
  } cases[] = {
      {good, kApi, 200, ""},
      {good, kZeroTrust, 400, "header line 2 is `Host: api.lab.test`, expected `Host: zt.lab.test`"},
      {good, "other.lab.test", 400, "TLS server name `other.lab.test` is not one of this service's hosts"},
      {edited("POST /v0a4471/reg", "GET /v0a4471/reg"), kApi, 404, "no route for GET /v0a4471/reg"},
      {edited("POST /v0a4471/reg", "POST /v0a4471/register"), kApi, 404, "no route for POST /v0a4471/register"},
      {edited("HTTP/1.1", "HTTP/1.0"), kApi, 400, "version `HTTP/1.0` is not HTTP/1.1"},
      {edited("POST /v0a4471/reg", "POST  /v0a4471/reg"), kApi, 400, "is not METHOD PATH VERSION"},
      {edited("WARP for Android", "curl/7.88.1"), kApi, 400,
       "header line 3 is `User-Agent: curl/7.88.1`, expected `User-Agent: WARP for Android`"},
      {edited("a-6.35-4471", "a-6.30-3000"), kApi, 400, "header line 4"},
      {edited("charset=UTF-8", "charset=utf-8"), kApi, 400, "header line 5"},
      {edited(fmt::format("Content-Length: {}", body.size()), "Content-Length: 5"), kApi, 400,
       fmt::format("header line 6 is `Content-Length: 5`, expected `Content-Length: {}`", body.size())},
      {edited("Connection: close\r\n", ""), kApi, 400, "header line 7 is missing, expected `Connection: close`"},
      {edited("Connection: close\r\n", "Connection: close\r\nAccept: */*\r\n"), kApi, 400,
       "unexpected header line 8 `Accept: */*`"},
      {edited("Connection: close\r\n", "Connection: close\r\nAuthorization: Bearer x\r\n"), kApi, 400,
       "unexpected header line 8 `Authorization: Bearer x`"},
      {edited("User-Agent: WARP for Android\r\nCF-Client-Version: a-6.35-4471",
              "CF-Client-Version: a-6.35-4471\r\nUser-Agent: WARP for Android"),
       kApi, 400, "header line 3 is `CF-Client-Version: a-6.35-4471`"},
      {edited("Host: api", "host: api"), kApi, 400, "header line 2"},
  };
  for (const auto& c : cases) {
    // A new service for each case, so the one successful registration leaves no state behind for
    // the others.
    RegistrationService service(options());
    // The body is passed apart from the head, which is how a false Content-Length of 5 can be held
    // against the real size.
    const Reply reply = service.handle(c.head, body, c.server_name, {});
    EXPECT_EQ(reply.status, c.status) << c.head;
    EXPECT_NE(body_of(reply).find(c.message), std::string::npos) << c.message << "\n" << reply.bytes;
  }
}

TEST(LabRegApi, KeyUpdateNeedsTheDevicesToken) {
  Registered r;
  const std::string body = key_update_body();
  // A missing token and a wrong one get the same status, 401.
  EXPECT_EQ(r.patch(body, std::nullopt).status, 401);
  EXPECT_EQ(r.patch(body, "not-the-token").status, 401);
  // Goes round patch(), which would fill in the real device id. The token is valid for another
  // device, yet the answer is 404 because the device in the path does not exist.
  const Reply unknown =
      r.service.handle(head_for("PATCH", key_update_path("nobody"), body, r.account.token), body, kApi, {});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(body_of(unknown).find("no device `nobody`"), std::string::npos);
  // Checked before the final request: none of the three refusals may leave a key behind. The
  // success that follows proves that the body was good all along.
  EXPECT_TRUE(r.service.enrolled().empty());
  EXPECT_EQ(r.patch(body, r.account.token).status, 200);
}

TEST(LabRegApi, ChecksTheShapeOfBothBodies) {
  const std::string reg = registration_body();
  // As with the head, a pattern that is not found makes replace() throw, so each case really
  // differs from the good body.
  auto reg_edited = [&](std::string_view from, std::string_view to) {
    std::string body = reg;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  // Each body breaks one rule and keeps the rest intact. The dump(1) case breaks two: it adds line
  // breaks and also sorts the keys, since nlohmann::json keeps objects in key order. Its message
  // shows that compactness is checked before the key list. The key list is exact: swapped, extra
  // and absent keys are all refused, and the timestamp must end in .000Z.
  struct Case {
    std::string body;
    std::string message;
  } reg_cases[] = {
      {"not json", "the body is not JSON"},
      {"[]", "the body is not a JSON object"},
      {Json::parse(reg).dump(1), "the body is not compact JSON"},
      {reg_edited(R"("install_id":"","fcm_token":"")", R"("fcm_token":"","install_id":"")"), "body keys are"},
      {reg_edited(R"("locale":"en_US")", R"("locale":"en_US","extra":"")"), "body keys are"},
      {reg_edited(R"(,"locale":"en_US")", ""), "body keys are"},
      {reg_edited(R"("model":"Tovra")", R"("model":5)"), "`model` is not a string"},
      {reg_edited(R"("model":"Tovra")", R"("model":"Other")"), "`model` has an unexpected value `Other`"},
      {reg_edited(R"("key_type":"curve25519")", R"("key_type":"secp256r1")"), "`key_type` has an unexpected value"},
      {reg_edited(".000Z", ".123Z"), "`tos` has an unexpected value"},
      {reg_edited(R"("os_version":"")", R"("os_version":"14")"), "`os_version` has an unexpected value"},
  };
  for (const auto& c : reg_cases) {
    RegistrationService service(options());
    // The head is rebuilt for each edited body; otherwise the changed length would fail the
    // Content-Length check before the body was looked at.
    const Reply reply = service.handle(head_for("POST", registration_path(), c.body), c.body, kApi, {});
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_NE(body_of(reply).find(c.message), std::string::npos) << c.message << "\n" << reply.bytes;
  }

  Registered r;
  // A real key, so that the cases below fail on the field they alter and not on the key.
  const std::string spki = Json::parse(key_update_body())["key"];
  // In the format strings a doubled brace stands for one literal brace. The last case only swaps
  // the first two keys, which is enough to be refused.
  Case patch_cases[] = {
      {R"({"key":"AAAA","key_type":"secp256r1","tunnel_type":"masque"})", "`key` is not a base64 P-256"},
      {fmt::format(R"({{"key":"{}","key_type":"curve25519","tunnel_type":"masque"}})", spki),
       "`key_type` is not secp256r1"},
      {fmt::format(R"({{"key":"{}","key_type":"secp256r1","tunnel_type":"wireguard"}})", spki),
       "`tunnel_type` is not masque"},
      {fmt::format(R"({{"key":"{}","key_type":"secp256r1","tunnel_type":"masque","name":" Tovra"}})", spki),
       "`name` ` Tovra` is blank or untrimmed"},
      {fmt::format(R"({{"key":"{}","key_type":"secp256r1","tunnel_type":"masque","name":""}})", spki),
       "is blank or untrimmed"},
      {fmt::format(R"({{"key_type":"secp256r1","key":"{}","tunnel_type":"masque"}})", spki), "body keys are"},
  };
  // All cases share one device and its valid token, so a 400 comes from the body; the accepted
  // update after the loop shows that the device is still usable.
  for (const auto& c : patch_cases) {
    const Reply reply = r.patch(c.body, r.account.token);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_NE(body_of(reply).find(c.message), std::string::npos) << c.message << "\n" << reply.bytes;
  }
  EXPECT_EQ(r.patch(key_update_body(""), r.account.token).status, 200);  // no name at all is fine
}

TEST(LabRegApi, FaultRulesAreReadLineByLine) {
  // Comment and blank lines yield no rule, which leaves three. `*` matches any host and `any` both
  // kinds of request.
  auto rules = parse_fault_rules(
      "# host request fault\n\nzt.lab.test any forbidden\n* patch no-peers\n"
      "api.lab.test reg silent\n");
  ASSERT_TRUE(rules.has_value()) << rules.error().one_line();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ(fault_for(*rules, "zt.lab.test", RequestKind::registration), Fault::forbidden);
  EXPECT_EQ(fault_for(*rules, "zt.lab.test", RequestKind::key_update), Fault::forbidden);
  EXPECT_EQ(fault_for(*rules, "api.lab.test", RequestKind::key_update), Fault::no_peers);
  EXPECT_EQ(fault_for(*rules, "api.lab.test", RequestKind::registration), Fault::silent);
  // The `*` rule covers this host but only for key updates, so a registration finds no fault.
  EXPECT_EQ(fault_for(*rules, "other", RequestKind::registration), Fault::none);

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"zt.lab.test forbidden", "faults line 1: want HOST REQUEST FAULT"},
      {"\nzt.lab.test post forbidden", "faults line 2: request `post` is not reg, patch or any"},
      {"zt.lab.test any teapot", "faults line 1: unknown fault `teapot`"},
  };
  for (const auto& c : bad) {
    auto r = parse_fault_rules(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().one_line(), c.error);
  }
}

// For rule text known to be valid only, since the result is dereferenced without a check.
std::vector<FaultRule> rule(std::string_view text) { return *parse_fault_rules(text); }

TEST(LabRegApi, FaultsReplaceOrSpoilTheAnswer) {
  const std::string body = registration_body();
  // The host is used for the Host line, the TLS name and the rule lookup alike, so the request
  // itself is always good and only the fault shapes the reply.
  auto registration = [&](std::string_view faults, std::string_view host = kApi) {
    RegistrationService service(options());
    return service.handle(head_for("POST", registration_path(), body, std::nullopt, host), body, host, rule(faults));
  };
  // Status 0 means that no HTTP status line is sent at all, as for silent and not-http. An endless
  // reply has status 200 because its head is ordinary and only its body never finishes.
  struct Case {
    std::string faults;
    uint16_t status;
    Reply::Kind kind;
    std::string reader_error;  // what our reader says about the body; empty: it reads
  } cases[] = {
      {"zt.lab.test any forbidden", 200, Reply::Kind::answer, ""},  // another host's fault
      {"api.lab.test any forbidden", 403, Reply::Kind::answer, ""},
      {"* any silent", 0, Reply::Kind::silence, ""},
      {"* reg not-json", 200, Reply::Kind::answer, "syntax error while parsing value"},
      {"* reg wrong-types", 200, Reply::Kind::answer, "invalid type: integer, expected a string"},
      {"* reg missing-fields", 200, Reply::Kind::answer, "missing field `id`"},
      {"* reg endless-body", 200, Reply::Kind::endless, ""},
      {"* reg not-http", 0, Reply::Kind::answer, ""},
      {"* reg no-token", 200, Reply::Kind::answer, ""},
      {"* reg huge-body", 200, Reply::Kind::answer, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = registration(c.faults);
    EXPECT_EQ(reply.status, c.status) << c.faults;
    EXPECT_EQ(reply.kind, c.kind) << c.faults;
    // Only a finished 200 answer has a body to parse. The not-http reply has kind `answer` too,
    // but no blank line for body_of() to find; its status 0 keeps it out.
    if (c.kind != Reply::Kind::answer || c.status != 200) continue;
    const auto read = parse_account_response(as_bytes(body_of(reply)));
    if (c.reader_error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.faults;
    } else {
      ASSERT_FALSE(read.has_value()) << c.faults;
      EXPECT_NE(read.error().one_line().find(c.reader_error), std::string::npos) << read.error().one_line();
    }
  }
  EXPECT_TRUE(registration("* any not-http").bytes.starts_with("SSH-2.0-"));
  // A missing token is not a parse error: it reads as an empty string, so whoever uses the account
  // has to check for that.
  EXPECT_EQ(parse_account_response(as_bytes(body_of(registration("* any no-token"))))->token, "");
  EXPECT_GT(body_of(registration("* any huge-body")).size(), 2u * 1024 * 1024);
  // The stored bytes are just the start: the head and an opened JSON string. Without a
  // Content-Length the reader cannot tell from the head where the body ends.
  EXPECT_TRUE(registration("* any endless-body").bytes.ends_with("\r\n\r\n{\"id\":\""));
  EXPECT_FALSE(registration("* any endless-body").bytes.contains("Content-Length"));

  Registered r;
  // The token and body are valid, so without the fault this update would enroll the key.
  const Reply no_peers = r.patch(key_update_body(), r.account.token, rule("* patch no-peers"));
  ASSERT_EQ(no_peers.status, 200);
  EXPECT_TRUE(parse_account_response(as_bytes(body_of(no_peers)))->config.peers.empty());
  EXPECT_TRUE(r.service.enrolled().empty());  // a spoilt answer enrolls nothing
}

TEST(LabRegApi, ContentLengthAndTheKeysFile) {
  // No Content-Length header means an empty body, so the result is 0. Nullopt is kept for values
  // that must be refused: 101 exceeds the limit of 100, and -1 is not a length.
  EXPECT_EQ(content_length("POST / HTTP/1.1\r\nHost: a\r\n\r\n", 100), 0u);
  // This reader ignores letter case and surrounding blanks, unlike handle(), which compares the
  // line exactly.
  EXPECT_EQ(content_length("POST / HTTP/1.1\r\ncontent-LENGTH:  42 \r\n\r\n", 100), 42u);
  EXPECT_EQ(content_length("POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 100), std::nullopt);
  EXPECT_EQ(content_length("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 100), std::nullopt);
  const std::vector<EnrolledKey> keys = {{"AAAA", "id-1"}, {"BBBB", "id-2"}};
  EXPECT_EQ(write_enrolled_keys(keys), "AAAA id-1\nBBBB id-2\n");
  // Reads back exactly what write_enrolled_keys() produced above, so the two must change together.
  const auto read = read_enrolled_keys("AAAA id-1\nBBBB id-2\n");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].spki_b64, "BBBB");
  EXPECT_EQ(read[1].device_id, "id-2");
}

}  // namespace
}  // namespace tovra::lab
