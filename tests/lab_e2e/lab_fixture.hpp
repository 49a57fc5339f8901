// A lab of this test process's own (lab/up and lab/down with a prefix holding the pid) and its settings in
// force. A runtime whose workers live in the lab's "host" namespace sends the client's sockets out through the
// lab's uplink like those of the user's machine.
//
//   auto lab = Lab::up();                      // in SetUpTestSuite; ~Lab takes it down
//   rt::testing::TestRuntime rt({.netns = (*lab)->host_netns()});
//   auto trace = rt.block_on(some_client_coroutine());
//
// Or derive the test from LabTest, which does this, and run the client with with_stack().
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/settings.hpp"
#include "masque/masque_stack.hpp"
#include "masque/racer.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra::lab_test {

// One row of the lab's edge table, with the session range its place in the table gives it.
struct EdgeRow {
  std::string address;
  std::string colo;
  std::string loc;
  bool healthy = true;  // no flags
  bool warp_on = true;  // the trace page says "warp=on" for its sessions (no warp-off flag)
  Ipv4 range_start;     // first address of the edge's /26 of session addresses
};

class Lab {
 public:
  // Brings up a lab named after this process (taking down first what dead test processes left behind)
  // and puts its settings in force.
  static Result<std::unique_ptr<Lab>> up();
  // Takes the lab down; nothing of it is left afterwards.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& run_dir() const { return run_dir_; }
  // "/run/netns/<prefix>host": the user's machine.
  std::string host_netns() const { return "/run/netns/" + prefix_ + "host"; }
  const Settings& settings() const { return settings_; }
  const std::vector<EdgeRow>& edges() const { return edges_; }
  const EdgeRow* edge(std::string_view address) const;
  // The session address that lands in an edge's range, if it does.
  const EdgeRow* edge_of_session(Ipv4 session) const;
  // A variable of the lab's lab.env (LAB_EXIT_FINGERPRINT, ...); "" when it has none.
  std::string env(std::string_view name) const;

 private:
  Lab(std::string prefix, std::string run_dir) : prefix_(std::move(prefix)), run_dir_(std::move(run_dir)) {}

  std::string prefix_;
  std::string run_dir_;
  Settings settings_;
  std::vector<EdgeRow> edges_;
  std::map<std::string, std::string, std::less<>> env_;
};

// True when the tests may build namespaces (they run as root in CI).
bool can_build_labs();

// The base of the lab tests: a lab for the suite, its settings in force and a runtime in its "host" namespace for
// each test, and the client's MASQUE session with its userspace stack on demand.
class LabTest : public ::testing::Test {
 protected:
  // One lab per test suite: each test runs in a process of its own under CTest, while a direct run of the
  // binary shares one lab among the tests of a suite.
  static void SetUpTestSuite() {
    if (!can_build_labs()) return;
    auto started = Lab::up();
    if (started) {
      lab_ = std::move(*started);
    } else {
      up_error_ = started.error().one_line();
    }
  }
  static void TearDownTestSuite() { lab_.reset(); }

  void SetUp() override {
    if (!can_build_labs()) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(lab_) << up_error_;
    replace_settings(lab_->settings());
    runtime_.emplace(
        rt::testing::TestRuntimeOptions{.netns = lab_->host_netns(), .hosts_file = lab_->env("LAB_HOSTS")});
  }
  void TearDown() override { runtime_.reset(); }

  // The lab's MASQUE server names and CONNECT-IP host.
  static EdgeNames edge_names() { return {lab_->settings().masque_snis, lab_->settings().connect_ip_host}; }

  // Runs body with a stack over a session raced across `edges` (all healthy edges when empty).
  template <class F>
  void with_stack(F body, std::vector<std::string> edges = {}) {
    if (edges.empty()) edges = lab_->settings().edge_addresses;
    WarpCredentials credentials = WarpCredentials::bootstrap_seed(lab_->settings());
    runtime_->block_on([](std::vector<std::string> edges, WarpCredentials credentials, EdgeNames edge,
                          F body) -> boost::asio::awaitable<void> {
      std::vector<std::string> no_clean_snis;
      SocketOptions options;
      auto racing = race_masque_endpoints(std::chrono::milliseconds(120), std::chrono::seconds(4), credentials, edges,
                                          no_clean_snis, options, std::move(edge));
      auto session = co_await std::move(racing);
      if (!session) {
        ADD_FAILURE() << "race: " << session.error().one_line();
        co_return;
      }
      const rt::Executor ex = co_await boost::asio::this_coro::executor;
      auto stack = MasqueStack::start(ex, std::move(*session));
      if (!stack) {
        ADD_FAILURE() << "stack: " << stack.error().one_line();
        co_return;
      }
      co_await body(*stack);
    }(std::move(edges), std::move(credentials), edge_names(), std::move(body)));
  }

  // The argument list that runs this build's tovra-client with `args` as the lab's user runs it (lab/client
  // with `root` as the private /etc and /var).
  std::vector<std::string> client_argv(const std::string& root, std::vector<std::string> args) const;

  static inline std::unique_ptr<Lab> lab_;
  static inline std::string up_error_;
  std::optional<rt::testing::TestRuntime> runtime_;
};

}  // namespace tovra::lab_test
