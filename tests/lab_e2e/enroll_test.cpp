// Enrollment end to end in the lab: the client (in "host", the API host names resolved through the lab's
// hosts file) registers with the lab's registration API directly or through a MASQUE session to an edge,
// and the credentials it gets open a session to an edge that accepts only enrolled keys.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "crypto/keys.hpp"
#include "enroll/api_transport.hpp"
#include "enroll/flows.hpp"
#include "lab_fixture.hpp"
#include "masque/racer.hpp"

namespace tovra::lab_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class LabEnroll : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) set_faults("");
  }

  // The registration API reads its faults file again for every request.
  void set_faults(const std::string& lines) {
    std::ofstream(lab_->env("LAB_REG_API_FAULTS"), std::ios::trunc) << lines;
  }

  EnrollSettings enroll_settings() const {
    auto s = EnrollSettings::from(lab_->settings());
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  Result<WarpCredentials> direct() { return runtime_->block_on(enroll_direct("TovraCLI", {}, enroll_settings())); }
  Result<WarpCredentials> direct_attempt(std::string host) {
    return runtime_->block_on(enroll_direct_attempt(std::move(host), "TovraCLI", {}, enroll_settings()));
  }
  Result<WarpCredentials> via_masque(EnrollSettings settings) {
    WarpCredentials seed = WarpCredentials::bootstrap_seed(lab_->settings());
    return runtime_->block_on(enroll_via_masque(std::move(seed), "TovraDevice", {}, settings));
  }

  // A MASQUE session with the credentials to the edge they name (then closed).
  Status opens_session(const WarpCredentials& credentials) {
    return runtime_->block_on([](WarpCredentials c, EdgeNames edge) -> asio::awaitable<Status> {
      std::vector<std::string> endpoints = {c.endpoint_v4};
      std::vector<std::string> no_clean_snis;
      auto racing = race_masque_endpoints(120ms, 4s, c, endpoints, no_clean_snis, SocketOptions{}, std::move(edge));
      auto session = co_await std::move(racing);
      if (!session) co_return fail(std::move(session).error());
      co_return Status{};
    }(credentials, edge_names()));
  }

  std::vector<std::string> enrolled_lines() const {
    std::ifstream in(lab_->env("LAB_REG_API_ENROLLED"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // What the registration API enrolled last should be the credentials' own key.
  void expect_enrolled(const WarpCredentials& credentials) {
    auto secret = decode_warp_private_key_b64(credentials.private_key);
    ASSERT_TRUE(secret.has_value()) << secret.error().one_line();
    auto spki = encode_p256_public_spki_b64(*secret);
    ASSERT_TRUE(spki.has_value());
    const auto lines = enrolled_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), *spki + " " + credentials.id);
  }

  void expect_lab_credentials(const WarpCredentials& c) {
    const Settings& s = lab_->settings();
    EXPECT_EQ(c.endpoint_v4, s.enroll_fallback_edge);  // the lab API names the bootstrap edge with port 0
    EXPECT_EQ(c.endpoint_h2_v4, c.endpoint_v4);
    EXPECT_EQ(c.endpoint_pub_key, s.bootstrap.endpoint_pub_key);
    EXPECT_EQ(c.ipv4, "172.16.0.2");
    EXPECT_FALSE(c.zero_trust);
    EXPECT_EQ(c.sni_list, s.masque_snis);
    EXPECT_FALSE(c.id.empty());
    EXPECT_FALSE(c.access_token.empty());
  }
};

// The zero-trust host refuses (403, as the real one does for a device outside an organisation); the
// registration API host enrolls the device, whose key an edge then accepts.
TEST_F(LabEnroll, DirectFallsBackFromTheRefusingZeroTrustHost) {
  set_faults("zt.lab.test any forbidden\n");
  auto creds = direct();
  ASSERT_TRUE(creds.has_value()) << creds.error().one_line();
  expect_lab_credentials(*creds);
  expect_enrolled(*creds);
  auto session = opens_session(*creds);
  EXPECT_TRUE(session.has_value()) << session.error().one_line();
}

TEST_F(LabEnroll, BothHostsFailingReportsTheLaterHostsError) {
  set_faults("zt.lab.test any forbidden\napi.lab.test reg no-token\n");
  auto creds = direct();
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().one_line(), "Cloudflare registration missing id or token");

  set_faults("zt.lab.test any no-token\napi.lab.test patch forbidden\n");
  creds = direct();
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(creds.error().one_line().starts_with("Cloudflare MASQUE enroll HTTP 403: ")) << creds.error().one_line();
}

TEST_F(LabEnroll, SilentHostIsAbandonedAfterTenSeconds) {
  set_faults("zt.lab.test any silent\napi.lab.test reg forbidden\n");
  const auto start = std::chrono::steady_clock::now();
  auto creds = direct();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(creds.error().one_line().starts_with("Cloudflare reg HTTP 403: ")) << creds.error().one_line();
  EXPECT_GE(took, kEnrollHostTimeout);
  EXPECT_LT(took, kEnrollHostTimeout + 8s);

  // Silence from both: the later host's time-out.
  set_faults("* any silent\n");
  creds = direct();
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().one_line(), "enroll via api.lab.test timed out");
}

// Each bad answer is a clear error, and none gives credentials.
TEST_F(LabEnroll, BadAnswersAreClearErrors) {
  struct Case {
    std::string fault;
    std::string error_start;
  } cases[] = {
      {"reg not-json", "parse Cloudflare registration JSON: "},
      {"reg wrong-types", "parse Cloudflare registration JSON: invalid type: "},
      {"reg missing-fields", "parse Cloudflare registration JSON: missing field `id`"},
      {"reg huge-body", "registration API response larger than 1 MiB"},
      {"reg endless-body", "registration API response larger than 1 MiB"},
      {"reg not-http", "malformed HTTP/1.1 response"},
      {"patch no-peers", "Cloudflare enroll response missing peer"},
      {"patch huge-body", "registration API response larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    set_faults("api.lab.test " + c.fault + "\n");
    const size_t enrolled_before = enrolled_lines().size();
    auto creds = direct_attempt("api.lab.test");
    ASSERT_FALSE(creds.has_value()) << c.fault;
    EXPECT_TRUE(creds.error().one_line().starts_with(c.error_start)) << c.fault << ": " << creds.error().one_line();
    if (c.fault.starts_with("reg")) {
      EXPECT_EQ(enrolled_lines().size(), enrolled_before) << c.fault;
    }
  }
}

TEST_F(LabEnroll, TunneledWithTheBootstrapCredentials) {
  auto creds = via_masque(enroll_settings());
  ASSERT_TRUE(creds.has_value()) << creds.error().one_line();
  expect_lab_credentials(*creds);
  expect_enrolled(*creds);
  auto session = opens_session(*creds);
  EXPECT_TRUE(session.has_value()) << session.error().one_line();

  // Through the tunnel the texts say so; bad answers are as clear as directly.
  set_faults("api.lab.test patch forbidden\n");
  creds = via_masque(enroll_settings());
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(creds.error().one_line().starts_with("Cloudflare MASQUE-tunneled PATCH HTTP 403: "))
      << creds.error().one_line();
  set_faults("api.lab.test reg endless-body\n");
  creds = via_masque(enroll_settings());
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().one_line(), "registration API response larger than 1 MiB");
}

TEST_F(LabEnroll, TunneledFailuresSaySo) {
  EnrollSettings settings = enroll_settings();
  settings.bootstrap_endpoints = {"198.18.1.77"};  // nothing listens there
  auto creds = via_masque(settings);
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(creds.error().one_line().starts_with("bootstrap MASQUE connect for enrollment failed: "))
      << creds.error().one_line();

  settings = enroll_settings();
  settings.registration_api_host = "api lab test";
  creds = via_masque(settings);
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().one_line(), "invalid API host SNI");
}

// The edges take only enrolled keys (and the bootstrap key): a fresh key of our own is refused.
TEST_F(LabEnroll, EdgesRefuseAKeyThatWasNeverEnrolled) {
  WarpCredentials stranger = WarpCredentials::bootstrap_seed(lab_->settings());
  auto secret = generate_p256_secret();
  ASSERT_TRUE(secret.has_value());
  stranger.private_key = *encode_warp_private_key_b64(*secret);
  auto refused = opens_session(stranger);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().one_line().find("403"), std::string::npos) << refused.error().one_line();

  auto bootstrap = opens_session(WarpCredentials::bootstrap_seed(lab_->settings()));
  EXPECT_TRUE(bootstrap.has_value()) << bootstrap.error().one_line();
}

}  // namespace
}  // namespace tovra::lab_test
