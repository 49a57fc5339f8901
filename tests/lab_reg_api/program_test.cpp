// The lab registration API program over HTTPS, with curl as the client. The program listens on loopback in
// a namespace of this test (as on the lab's API address in "net") and in a second one (as on the tunnel
// address in "warp"); its certificate comes from a CA of the test.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_fake/process.hpp"
#include "crypto/keys.hpp"
#include "enroll/api.hpp"
#include "netns/netns.hpp"
#include "tls/test_pki.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using cli::testing::BackgroundProcess;
using cli::testing::ProcessResult;
using cli::testing::run_process;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kApi = "api.lab.test";
constexpr const char* kZeroTrust = "zt.lab.test";

// A file that cannot be opened reads as an empty string rather than an error. Callers lean on
// this: a poll of the log may come before the file exists, and a curl run that received nothing
// may leave no output file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

struct Answer {
  int curl_exit = -1;
  int status = 0;
  std::string body;
  std::string error;  // curl's standard error
};

class LabRegApiProgram : public ::testing::Test {
 protected:
  // Without root it returns before dir_ is set. SetUp() then skips each test, and the empty dir_
  // tells TearDownTestSuite() that there is nothing to delete.
  static void SetUpTestSuite() {
    if (::getuid() != 0) return;
    dir_ = fs::path(::testing::TempDir()) / fmt::format("tovra-reg-api-{}", ::getpid());
    fs::create_directories(dir_);
    // One leaf certificate carries both host names, so a single program can answer for either;
    // curl gets only ca.pem and checks the chain and the name against it.
    const auto ca = tls_test::make_self_signed(tls_test::ca_profile("Tovra Lab Test CA"));
    tls_test::CertProfile leaf;
    leaf.common_name = kApi;
    leaf.dns_names = {kApi, kZeroTrust};
    const auto cert = tls_test::make_signed_by(ca, leaf);
    write_text(dir_ / "ca.pem", ca.cert_pem());
    write_text(dir_ / "api.pem", cert.cert_pem());
    write_text(dir_ / "api.key", cert.key_pem());
    // The key is made afresh for each run. The first test compares this PEM text byte for byte
    // with the peer key in the API's answer.
    write_text(dir_ / "edge.pub", tls_test::to_pem("PUBLIC KEY", tls_test::spki_of_key(tls_test::make_key_der())));

    auto net = netns::NetNs::create("regapi");
    auto warp = netns::NetNs::create("regapi-warp");
    ASSERT_TRUE(net && warp);
    net_ = std::make_unique<netns::NetNs>(std::move(*net));
    warp_ = std::make_unique<netns::NetNs>(std::move(*warp));
    const std::vector<std::string> argv = {
        TOVRA_REG_API_BIN,
        "--listen",
        "127.0.0.1:443",
        "--listen",
        fmt::format("/run/netns/{}@127.0.0.1:443", warp_->name()),
        "--cert",
        (dir_ / "api.pem").string(),
        "--key",
        (dir_ / "api.key").string(),
        "--host",
        kApi,
        "--host",
        kZeroTrust,
        "--edge-pub",
        (dir_ / "edge.pub").string(),
        "--edge-v4",
        "198.18.1.3:0",
        "--faults",
        (dir_ / "faults").string(),
        "--keys",
        (dir_ / "enrolled").string(),
    };
    program_ = net_->run([&] { return std::make_unique<BackgroundProcess>(argv, (dir_ / "reg_api.log").string()); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits for two "listening" lines in a row, one per listener. Looking for one line alone would
    // let the tests begin while the second namespace still refused connections. An early exit of
    // the program or 20 s without both lines fails the suite and prints the log.
    while (log().find("listening on 127.0.0.1:443\nreg_api: listening on 127.0.0.1:443") == std::string::npos) {
      ASSERT_TRUE(program_->running()) << log();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
      std::this_thread::sleep_for(20ms);
    }
  }

  // Releases the program before the namespaces it listens in, and deletes the directory last
  // because the program's log, keys and fault files are in it.
  static void TearDownTestSuite() {
    program_.reset();
    warp_.reset();
    net_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Removes the fault rules left by the previous test, so each test starts with a program that
  // answers normally.
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    fs::remove(dir_ / "faults");
  }

  static std::string log() { return read_text(dir_ / "reg_api.log"); }
  // Replaces the whole file, so earlier rules do not add up. The tests call this while the program
  // runs and expect the next request to obey it.
  static void set_faults(std::string_view rules) { write_text(dir_ / "faults", rules); }

  // One request with curl from `ns`, with exactly the head of the WARP Android client unless
  // `own_head` is false (then curl's own headers).
  static Answer request(const netns::NetNs& ns, std::string host, std::string method, std::string path,
                        std::string body, std::optional<std::string> bearer = std::nullopt,
                        std::vector<std::string> extra = {}, bool own_head = true) {
    // The counter gives each request its own file, so a request that yields no body cannot pick up
    // an older answer.
    const fs::path out = dir_ / fmt::format("answer-{}", counter_++);
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--http1.1",
                                     "--cacert",
                                     (dir_ / "ca.pem").string(),
                                     "--resolve",
                                     host + ":443:127.0.0.1",
                                     "-X",
                                     method,
                                     fmt::format("https://{}{}", host, path),
                                     "--data-binary",
                                     body,
                                     "-o",
                                     out.string(),
                                     "-w",
                                     "%{http_code}"};
    if (own_head) {
      for (std::string header :
           {"Host: " + host, std::string("User-Agent: WARP for Android"), std::string("CF-Client-Version: a-6.35-4471"),
            std::string("Content-Type: application/json; charset=UTF-8"),
            fmt::format("Content-Length: {}", body.size()), std::string("Connection: close")}) {
        argv.insert(argv.end(), {"-H", header});
      }
      if (bearer) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + *bearer});
      // A header name with nothing after the colon makes curl drop its own header of that name;
      // otherwise Accept would appear as an unexpected line.
      argv.insert(argv.end(), {"-H", "Accept:", "-H", "Expect:"});
    }
    // Added last so a test can pass further curl options, such as a time limit, without touching
    // the head.
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProcessResult r = ns.run([&] { return run_process(argv); });
    // When no HTTP status arrived, curl prints 000 and atoi turns it into 0.
    Answer answer{.curl_exit = r.exit_code, .status = std::atoi(r.out.c_str()), .body = read_text(out), .error = r.err};
    fs::remove(out);
    return answer;
  }

  // Uses constant bytes in place of random ones but the current time, so the body is well formed
  // and differs between calls only in its timestamp.
  static Answer registration(const netns::NetNs& ns, std::string host = kApi, std::vector<std::string> extra = {}) {
    const std::string body =
        write_register_request(RegisterRequest::from_random(Bytes(32, 1), Bytes(8, 2), format_rfc3339_now()));
    return request(ns, host, "POST", registration_path(), body, std::nullopt, std::move(extra));
  }

  static fs::path dir_;
  static std::unique_ptr<netns::NetNs> net_;
  static std::unique_ptr<netns::NetNs> warp_;
  static std::unique_ptr<BackgroundProcess> program_;
  static inline int counter_ = 0;
};

fs::path LabRegApiProgram::dir_;
std::unique_ptr<netns::NetNs> LabRegApiProgram::net_;
std::unique_ptr<netns::NetNs> LabRegApiProgram::warp_;
std::unique_ptr<BackgroundProcess> LabRegApiProgram::program_;

TEST_F(LabRegApiProgram, RegistersAndEnrollsAKeyWhichTheKeysFileNames) {
  const Answer reg = registration(*net_);
  ASSERT_EQ(reg.status, 200) << reg.error << reg.body;
  const auto account = parse_account_response(as_bytes(reg.body));
  ASSERT_TRUE(account.has_value()) << account.error().one_line();

  const std::string key = *encode_p256_public_spki_b64(*generate_p256_secret());
  const std::string body = write_register_patch_request({.key = key, .name = "TovraCLI"});
  const Answer patch = request(*net_, kApi, "PATCH", key_update_path(account->id), body, account->token);
  ASSERT_EQ(patch.status, 200) << patch.error << patch.body;
  const auto updated = parse_account_response(as_bytes(patch.body));
  ASSERT_TRUE(updated.has_value()) << updated.error().one_line();
  ASSERT_EQ(updated->config.peers.size(), 1u);
  EXPECT_EQ(updated->config.peers[0].public_key, read_text(dir_ / "edge.pub"));
  EXPECT_EQ(updated->config.peers[0].endpoint.v4, "198.18.1.3:0");
  // The keys file has one line per enrolled key: the key, a space, the device id.
  EXPECT_NE(read_text(dir_ / "enrolled").find(fmt::format("{} {}\n", key, account->id)), std::string::npos);

  // The body and device are those that just succeeded, so the 401 can only come from the token.
  const Answer again = request(*net_, kApi, "PATCH", key_update_path(account->id), body, "wrong-token");
  EXPECT_EQ(again.status, 401) << again.body;
}

TEST_F(LabRegApiProgram, AnswersInTheSecondNamespaceToo) {
  const Answer reg = registration(*warp_);
  EXPECT_EQ(reg.status, 200) << reg.error << reg.body;
}

TEST_F(LabRegApiProgram, RefusesAClientWithItsOwnHead) {
  const Answer reg = request(*net_, kApi, "POST", registration_path(), "{}", std::nullopt, {}, false);
  EXPECT_EQ(reg.status, 400);
  EXPECT_NE(reg.body.find("lab: header line 3 is `User-Agent: curl/"), std::string::npos) << reg.body;
}

TEST_F(LabRegApiProgram, ZeroTrustHostRefusesWhileTheOtherAnswers) {
  // The rule names one host and covers both kinds of request; the second call shows that the same
  // program still serves the other host.
  set_faults("zt.lab.test any forbidden\n");
  EXPECT_EQ(registration(*net_, kZeroTrust).status, 403);
  EXPECT_EQ(registration(*net_, kApi).status, 200);
}

TEST_F(LabRegApiProgram, BadAnswersOnRequest) {
  set_faults("* reg huge-body\n");
  const Answer huge = registration(*net_);
  EXPECT_EQ(huge.status, 200);
  EXPECT_GT(huge.body.size(), 2u * 1024 * 1024);

  set_faults("* reg not-http\n");
  const Answer not_http = registration(*net_);
  EXPECT_NE(not_http.curl_exit, 0);
  // Without this option curl rejects a reply that has no HTTP status line. With it, the raw bytes
  // become the body and can be compared.
  const Answer raw = registration(*net_, kApi, {"--http0.9"});
  EXPECT_EQ(raw.body, "SSH-2.0-OpenSSH_9.2p1 lab\r\n");

  set_faults("* reg wrong-types\n");
  const Answer wrong = registration(*net_);
  EXPECT_EQ(wrong.status, 200);
  // The status is 200, so a client that looked at the status alone would accept this answer; the
  // parser has to refuse it.
  EXPECT_FALSE(parse_account_response(as_bytes(wrong.body)).has_value());
}

TEST_F(LabRegApiProgram, SilentHostAndEndlessBodyHoldTheClient) {
  set_faults("* reg silent\n");
  // The time limit ends a wait that would otherwise have no end, and curl reports it as exit code
  // 28.
  const Answer silent = registration(*net_, kApi, {"--max-time", "2"});
  EXPECT_EQ(silent.curl_exit, 28) << silent.error;  // operation timed out
  EXPECT_TRUE(silent.body.empty());

  set_faults("* reg endless-body\n");
  const Answer endless = registration(*net_, kApi, {"--max-time", "2"});
  EXPECT_EQ(endless.curl_exit, 28) << endless.error;
  // Curl keeps what it received before the timeout. The body opens a JSON string for `id` and goes
  // on filling it, so more than 64 KiB arrive within the two seconds without the value ever
  // closing.
  EXPECT_TRUE(endless.body.starts_with("{\"id\":\"xxxx"));
  EXPECT_GT(endless.body.size(), 64u * 1024);
}

TEST_F(LabRegApiProgram, BadFaultsFileIsAServerError) {
  // The bad rule is written after start-up, so it shows up as a 500 on the next request and a log
  // line naming the rule's line, not as a failed start.
  set_faults("* reg teapot\n");
  EXPECT_EQ(registration(*net_).status, 500);
  EXPECT_NE(log().find("reg_api: faults line 1: unknown fault `teapot`"), std::string::npos);
}

}  // namespace
}  // namespace tovra
