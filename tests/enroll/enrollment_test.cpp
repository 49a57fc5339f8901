/*
 * Checks how enrollment turns API answers into WarpCredentials, without any network. The mapping
 * from an account, and the settings it needs, are tested by direct calls. The registration
 * sequence runs over ScriptedApi, which hands out queued answers in order and records the requests
 * it gets, and the host fallback runs over a callback that fails, stalls or succeeds by host name.
 * Both are coroutines driven by rt::testing::run_async, and their result leaves through an
 * optional, so a sequence that never finished shows as a failure. Error texts are compared whole,
 * so rewording one in the enrollment code means editing the tables here.
 */
#include "enroll/enrollment.hpp"

#include <deque>

// g++ 12 at -O1 (the sanitizer builds) reports the regex compiler's states as moved from an uninitialized
// std::function: a false report from inside libstdc++. clang has no such warning and would warn of its name.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "crypto/keys.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

EnrollSettings test_settings() {
  return EnrollSettings{
      .registration_api_host = "api.lab.test",
      .zero_trust_api_host = "zt.lab.test",
      .registration_api_tunnel_ip = Ipv4(198, 18, 4, 2),
      .fallback_edge = "198.18.1.2",
      .bootstrap_endpoints = {"198.18.1.3", "198.18.1.2"},
      .masque_snis = {"masque-a.lab.test", "masque-b.lab.test"},
  };
}

// The id and token are unlike the "reg-token" passed separately, so a test can see which source
// each credential was taken from.
CfAccountResponse account(std::vector<CfPeer> peers, CfAddresses addresses = {}) {
  return {.id = "patched-id", .token = "patch-token", .config = {.peers = std::move(peers), .interface = {addresses}}};
}

TEST(CredentialsFromEnrollment, TakesTheFirstPeerAndFillsTheFallbacks) {
  struct Case {
    std::string v4;
    std::string edge;
  } cases[] = {
      {"162.159.198.1:0", "162.159.198.1"},
      {"162.159.198.1:443:9", "162.159.198.1"},
      {"162.159.198.1", "198.18.1.2"},
      {"", "198.18.1.2"},
      {":443", ""},
  };
  for (const auto& c : cases) {
    // The second peer has a key of its own, so a result built from any peer but the first would
    // fail the comparison below.
    auto creds =
        credentials_from_enrollment(account({{.public_key = "PEM", .endpoint = {.v4 = c.v4, .v6 = "[2606::1]:0"}},
                                             {.public_key = "ignored", .endpoint = {}}}),
                                    "reg-token", "PRIVATE", test_settings());
    ASSERT_TRUE(creds.has_value()) << creds.error().one_line();
    EXPECT_EQ(*creds, (WarpCredentials{
                          .private_key = "PRIVATE",
                          .endpoint_v4 = c.edge,
                          .endpoint_v6 = "[2606::1]:0",
                          .endpoint_h2_v4 = c.edge,
                          .endpoint_pub_key = "PEM",
                          .id = "patched-id",
                          .access_token = "reg-token",
                          .ipv4 = "172.16.0.2",
                          .ipv6 = "",
                          .zero_trust = false,
                          .sni_list = {"masque-a.lab.test", "masque-b.lab.test"},
                      }))
        << c.v4;
  }
  auto assigned = credentials_from_enrollment(
      account({{.public_key = "k", .endpoint = {}}}, {.v4 = "172.16.0.9", .v6 = "fd00::9"}), "t", "p", test_settings());
  ASSERT_TRUE(assigned.has_value());
  EXPECT_EQ(assigned->ipv4, "172.16.0.9");
  EXPECT_EQ(assigned->ipv6, "fd00::9");
}

TEST(CredentialsFromEnrollment, NeedsAPeer) {
  auto creds = credentials_from_enrollment(account({}), "t", "p", test_settings());
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().one_line(), "Cloudflare enroll response missing peer");
}

TEST(EnrollSettings, ComeFromTheSettings) {
  Settings s = Settings::defaults();
  auto e = EnrollSettings::from(s);
  ASSERT_TRUE(e.has_value()) << e.error().one_line();
  EXPECT_EQ(e->registration_api_tunnel_ip, Ipv4(162, 159, 138, 105));
  // The order matters as well as the content: the zero trust host comes first, and
  // enroll_over_hosts tries hosts in the order given.
  EXPECT_EQ(e->api_hosts(), (std::vector<std::string>{s.zero_trust_api_host, s.registration_api_host}));
  EXPECT_EQ(e->fallback_edge, "162.159.198.2");
  EXPECT_EQ(e->bootstrap_endpoints, s.edge_addresses);
  EXPECT_EQ(e->masque_snis, s.masque_snis);
  // The tunnel address has to be a literal IP. A host name makes the conversion fail, with the
  // offending value quoted in the error.
  s.registration_api_tunnel_ip = "api.lab.test";
  auto bad = EnrollSettings::from(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().one_line(), "invalid registration API tunnel address \"api.lab.test\" in the settings");
}

// ---- the registration sequence over a scripted transport ----

HttpResponse answer(uint16_t status, std::string_view body) { return {status, Bytes(body.begin(), body.end())}; }

// Answers registration as the service does, echoing nothing but what the checks need.
HttpResponse registered(std::string_view id = "dev-1", std::string_view token = "reg-token") {
  // The peer has a key but no endpoint, so registration must accept that, and endpoints in the
  // final credentials can come only from the second answer. The array is spelled out because
  // nlohmann turns a brace list of string-keyed pairs into an object.
  return answer(200, nlohmann::json{{"id", id},
                                    {"type", "a"},
                                    {"token", token},
                                    {"config", {{"peers", nlohmann::json::array({{{"public_key", "wg="}}})}}}}
                         .dump());
}

// The id differs from registered()'s "dev-1" and the token from "reg-token", which lets a test
// tell the two answers apart in the final credentials.
HttpResponse key_updated() {
  return answer(200, R"({"id":"dev-1b","key_type":"secp256r1","config":{"peers":[{"public_key":"EDGE PEM",
      "endpoint":{"v4":"162.159.198.1:0","v6":"[2606:4700:103::1]:0","ports":[443]}}],
      "interface":{"addresses":{"v4":"172.16.0.2","v6":"2606:4700:110::2"}}},"token":"unused"})");
}

// Each request takes one answer from the front. A request is recorded before the answers are
// looked at, so the count includes one that found the script empty.
struct ScriptedApi {
  std::deque<Result<HttpResponse>> answers;
  std::vector<ApiRequest> requests = {};

  ApiSender sender() {
    // The lambda captures this, and its coroutine reads the capture through the lambda object, so
    // both the ScriptedApi and the returned sender must outlive the request in flight.
    return [this](ApiRequest request) -> asio::awaitable<Result<HttpResponse>> {
      requests.push_back(std::move(request));
      if (answers.empty()) co_return fail("no answer scripted");
      // Moved out first, since pop_front destroys the element.
      Result<HttpResponse> next = std::move(answers.front());
      answers.pop_front();
      co_return next;
    };
  }
};

// The default name has spaces around it, so a test that checks the name sent also checks the
// trimming.
Result<WarpCredentials> register_over(ScriptedApi& api, EnrollRoute route, std::string name = "  TovraCLI ") {
  std::optional<Result<WarpCredentials>> result;
  rt::testing::run_async([&](rt::Executor) -> asio::awaitable<void> {
    auto running = run_registration(route, name, test_settings(), api.sender());
    result = co_await std::move(running);
  });
  if (!result) return fail("sequence did not end");
  return std::move(*result);
}

TEST(Registration, RegistersThenSendsTheNewKeyWithTheToken) {
  ScriptedApi api{.answers = {registered(), key_updated()}};
  auto creds = register_over(api, EnrollRoute::direct);
  ASSERT_TRUE(creds.has_value()) << creds.error().one_line();
  ASSERT_EQ(api.requests.size(), 2u);

  const ApiRequest& reg = api.requests[0];
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.path, "/v0a4471/reg");
  EXPECT_EQ(reg.bearer, std::nullopt);
  // The pattern fixes the field order along with the values. 43 base64 characters and one "=" are
  // 32 bytes, the size of a curve25519 key, and 16 hex digits are 8 bytes.
  static const std::regex kRegBody(
      R"(\{"key":"[A-Za-z0-9+/]{43}=","install_id":"","fcm_token":"","tos":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z",)"
      R"("model":"Tovra","serial_number":"[0-9a-f]{16}","os_version":"","key_type":"curve25519",)"
      R"("tunnel_type":"wireguard","locale":"en_US"\})");
  EXPECT_TRUE(std::regex_match(reg.body, kRegBody)) << reg.body;

  const ApiRequest& patch = api.requests[1];
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.path, "/v0a4471/reg/dev-1");
  EXPECT_EQ(patch.bearer, "reg-token");
  // ordered_json keeps the fields in the order received, so an equal dump shows that the body was
  // sent in compact form. Plain json would sort the keys and could differ for that reason alone.
  const auto body = nlohmann::ordered_json::parse(patch.body);
  EXPECT_EQ(body.dump(), patch.body);
  // Four fields are key, key_type, tunnel_type and name; the count catches an extra one.
  ASSERT_EQ(body.size(), 4u) << patch.body;
  EXPECT_EQ(body["key_type"], "secp256r1");
  EXPECT_EQ(body["tunnel_type"], "masque");
  EXPECT_EQ(body["name"], "TovraCLI");

  // The key sent is the public half of the key returned.
  auto key = decode_warp_private_key_b64(creds->private_key);
  ASSERT_TRUE(key.has_value()) << key.error().one_line();
  EXPECT_EQ(body["key"], *encode_p256_public_spki_b64(*key));

  // The second answer's id replaces "dev-1", but its token is dropped in favour of the one from
  // registration.
  EXPECT_EQ(creds->id, "dev-1b");
  EXPECT_EQ(creds->access_token, "reg-token");
  EXPECT_EQ(creds->endpoint_v4, "162.159.198.1");
  EXPECT_EQ(creds->endpoint_h2_v4, "162.159.198.1");
  EXPECT_EQ(creds->endpoint_v6, "[2606:4700:103::1]:0");
  EXPECT_EQ(creds->endpoint_pub_key, "EDGE PEM");
  EXPECT_EQ(creds->ipv6, "2606:4700:110::2");
  EXPECT_FALSE(creds->zero_trust);
}

TEST(Registration, EachRunDrawsFreshKeys) {
  // Both scripts hold the same answers, so differing private keys must come from the runs
  // themselves.
  ScriptedApi a{.answers = {registered(), key_updated()}};
  ScriptedApi b{.answers = {registered(), key_updated()}};
  auto first = register_over(a, EnrollRoute::direct);
  auto second = register_over(b, EnrollRoute::direct);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->private_key, second->private_key);
  EXPECT_NE(a.requests[0].body, b.requests[0].body);
}

TEST(Registration, BlankDeviceNameSendsNoName) {
  ScriptedApi api{.answers = {registered(), key_updated()}};
  ASSERT_TRUE(register_over(api, EnrollRoute::tunneled, " \t ").has_value());
  // A name that trims to nothing is left out of the body, not sent as an empty string.
  EXPECT_EQ(nlohmann::json::parse(api.requests[1].body).count("name"), 0u);
}

TEST(Registration, IdOutsideTheUnreservedCharactersIsPercentEncoded) {
  // Left as they are, "/" would split the id into two path segments and "?" would begin a query.
  ScriptedApi api{.answers = {registered("a/b?c"), key_updated()}};
  ASSERT_TRUE(register_over(api, EnrollRoute::direct).has_value());
  EXPECT_EQ(api.requests[1].path, "/v0a4471/reg/a%2Fb%3Fc");
}

TEST(Registration, StopsAtTheFirstFailureWithItsMessage) {
  // One request means the sequence ended before the PATCH, two that it ended at the PATCH or its
  // answer. The route selects the wording of HTTP status errors, the byte 0xFF, invalid in UTF-8,
  // is shown as U+FFFD, and transport errors come through unchanged. The token with CR LF would
  // add a header line to the PATCH, so it is refused with one request sent.
  struct Case {
    EnrollRoute route;
    std::vector<Result<HttpResponse>> answers;
    size_t requests;  // how many were sent
    std::string error;
  } cases[] = {
      {EnrollRoute::direct, {answer(403, R"({"success":false})")}, 1, R"(Cloudflare reg HTTP 403: {"success":false})"},
      {EnrollRoute::tunneled, {answer(500, "oops\xFF!")}, 1, "Cloudflare MASQUE-tunneled reg HTTP 500: oops\uFFFD!"},
      {EnrollRoute::direct,
       {answer(200, "<html>")},
       1,
       "parse Cloudflare registration JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {EnrollRoute::tunneled,
       {answer(200, R"({"id":5,"config":{}})")},
       1,
       "parse Cloudflare registration JSON: invalid type: integer, expected a string"},
      {EnrollRoute::direct,
       {answer(200, R"({"id":"d","token":"t"})")},
       1,
       "parse Cloudflare registration JSON: missing field `config`"},
      {EnrollRoute::direct, {registered("dev-1", "")}, 1, "Cloudflare registration missing id or token"},
      {EnrollRoute::direct, {registered("", "tok")}, 1, "Cloudflare registration missing id or token"},
      {EnrollRoute::direct,
       {registered("d", "tok\r\nX-Evil: 1")},
       1,
       "Cloudflare registration token is not a valid header value"},
      {EnrollRoute::direct, {registered(), answer(401, "no")}, 2, "Cloudflare MASQUE enroll HTTP 401: no"},
      {EnrollRoute::tunneled, {registered(), answer(404, "")}, 2, "Cloudflare MASQUE-tunneled PATCH HTTP 404: "},
      {EnrollRoute::direct,
       {registered(), answer(200, R"({"id":"d","config":{"peers":{}}})")},
       2,
       "parse Cloudflare MASQUE enroll JSON: invalid type: map, expected a sequence"},
      {EnrollRoute::tunneled,
       {registered(), answer(200, R"({"id":"d","config":{"peers":[]}})")},
       2,
       "Cloudflare enroll response missing peer"},
      {EnrollRoute::direct, {fail(Error::io(IoKind::timed_out, "enroll TLS timeout"))}, 1, "enroll TLS timeout"},
      {EnrollRoute::tunneled, {registered(), fail("tunneled enroll read timeout")}, 2, "tunneled enroll read timeout"},
  };
  for (auto& c : cases) {
    ScriptedApi api{.answers = {c.answers.begin(), c.answers.end()}};
    auto creds = register_over(api, c.route);
    ASSERT_FALSE(creds.has_value()) << c.error;
    EXPECT_EQ(creds.error().one_line(), c.error);
    EXPECT_EQ(api.requests.size(), c.requests) << c.error;
  }
}

TEST(Registration, RandomSourceFailureEndsTheSequenceBeforeAnyRequest) {
  ScriptedApi api{.answers = {registered(), key_updated()}};
  std::optional<Result<WarpCredentials>> result;
  rt::testing::run_async([&](rt::Executor) -> asio::awaitable<void> {
    // Fails the way POSIX calls do, with -1 and errno set. The script holds a full set of good
    // answers, so an empty request list shows that the failure came before the first send.
    EntropySource broken = [](void*, size_t) {
      errno = EIO;
      return -1;
    };
    auto running = run_registration(EnrollRoute::direct, "", test_settings(), api.sender(), broken);
    result = co_await std::move(running);
  });
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_TRUE(api.requests.empty());
}

// ---- direct enrollment's host order ----

WarpCredentials creds_from(std::string host) {
  WarpCredentials creds;
  creds.id = std::move(host);
  return creds;
}

Result<WarpCredentials> over_hosts(std::vector<std::string> hosts, std::map<std::string, std::string> faults,
                                   std::vector<std::string>& tried) {
  std::optional<Result<WarpCredentials>> result;
  rt::testing::run_async([&](rt::Executor) -> asio::awaitable<void> {
    // A host without an entry in faults succeeds, "silent" stalls, and other text becomes the
    // attempt's error. The callback refers to locals of over_hosts, which stay alive because
    // run_async returns before they go.
    EnrollAttempt attempt = [&](std::string host) -> asio::awaitable<Result<WarpCredentials>> {
      tried.push_back(host);
      const std::string fault = faults.contains(host) ? faults[host] : "";
      // An hour is far beyond the 200 ms given to each attempt below, so the time limit ends this
      // wait.
      if (fault == "silent") co_await rt::sleep(1h);
      if (!fault.empty()) co_return fail(fault);
      co_return creds_from(host);
    };
    auto running = enroll_over_hosts(hosts, attempt, 200ms);
    result = co_await std::move(running);
  });
  if (!result) return fail("did not end");
  return std::move(*result);
}

TEST(EnrollOverHosts, FallsBackFromTheFirstHost) {
  std::vector<std::string> tried;
  auto r = over_hosts({"zt", "api"}, {{"zt", "Cloudflare reg HTTP 403: forbidden"}}, tried);
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  EXPECT_EQ(r->id, "api");
  EXPECT_EQ(tried, (std::vector<std::string>{"zt", "api"}));
}

TEST(EnrollOverHosts, FirstSuccessEndsIt) {
  std::vector<std::string> tried;
  auto r = over_hosts({"zt", "api"}, {}, tried);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "zt");
  EXPECT_EQ(tried, std::vector<std::string>{"zt"});
}

TEST(EnrollOverHosts, TheLaterErrorWins) {
  // When both hosts fail, the second one's error is returned, whatever the first did. A stalled
  // attempt gets a timeout error naming its host, and a stall at "zt" still leaves "api" its turn.
  struct Case {
    std::map<std::string, std::string> faults;
    std::string error;
  } cases[] = {
      {{{"zt", "first"}, {"api", "second"}}, "second"},
      {{{"zt", "silent"}, {"api", "second"}}, "second"},
      {{{"zt", "first"}, {"api", "silent"}}, "enroll via api timed out"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    auto r = over_hosts({"zt", "api"}, c.faults, tried);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().one_line(), c.error);
    EXPECT_EQ(tried.size(), 2u);
  }
}

TEST(EnrollOverHosts, NoHostsIsAnError) {
  std::vector<std::string> tried;
  // With no attempt made there is no earlier error to return, so the empty list has a text of its
  // own.
  auto r = over_hosts({}, {}, tried);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().one_line(), "no Cloudflare enroll hosts available");
}

}  // namespace
}  // namespace tovra
