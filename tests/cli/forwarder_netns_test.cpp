// The .ru bypass against real peers: dnsmasq as the ISP's resolver in a "net" namespace, dig and the
// kernel's TCP as clients in a "host" namespace whose uplink is veth0 through the gateway 198.18.0.1. The
// route tool is scripted (no route is really added); everything else is real.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "netns/netns.hpp"
#include "ru_bypass/ru_bypass.hpp"
#include "runtime/test_runtime.hpp"
#include "root/needs_root.hpp"

namespace tovra::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;
using rt::testing::TestRuntime;

constexpr std::string_view kResolver = "198.18.2.53";
const std::string kLongText(250, 'x');

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; the time that took, or nothing when it stays open past limit.
std::optional<std::chrono::milliseconds> time_until_closed(int fd, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
}

class BypassLab : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRA_NEEDS_ROOT("network namespaces");
    auto pair = netns::LinkedPair::create("rubyp");
    ASSERT_TRUE(pair) << pair.error().one_line();
    lab_.emplace(std::move(*pair));
    ASSERT_TRUE(net().add_address("lo", std::string(kResolver) + "/32"));
    ASSERT_TRUE(host().add_route({"default", "via", "198.18.0.1"}));

    const std::string log = (root_.path() / "dnsmasq.log").string();
    net().run([&] {
      dnsmasq_.emplace(
          std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                   "--no-hosts", "--bind-interfaces", "--listen-address=" + std::string(kResolver),
                                   "--port=53", "--user=root", "--group=root", "--pid-file=", "--log-facility=-",
                                   "--address=/mail.ru/198.18.3.10", "--address=/shop.xn--p1ai/198.18.3.20",
                                   "--txt-record=big.ru," + kLongText + "," + kLongText + "," + kLongText},
          log);
    });

    runner_->answer("scutil --dns", FakeRunner::ok("resolver #1\n  nameserver[0] : 198.18.2.53\n"));
    runner_->answer_program("route", [](std::span<const std::string> args) -> Result<CommandOutput> {
      if (args[1] != "get") return FakeRunner::ok();
      // The resolver leaves by the uplink; answers would enter the tunnel.
      if (args[2] == "198.18.2.53") return FakeRunner::ok("  gateway: 198.18.0.1\n  interface: veth0\n");
      return FakeRunner::ok("  interface: utun4\n");
    });
    runtime_.emplace(rt::testing::TestRuntimeOptions{.workers = 3, .netns = "/run/netns/" + host().name()});
  }

  void TearDown() override {
    guard_.reset();
    runtime_.reset();
  }

  void start(BypassTimings timings = {}) {
    start_bound_to("veth0", timings);
    if (::testing::Test::HasFatalFailure()) return;
    // dnsmasq answers once it listens.
    for (int i = 0; i < 100; ++i) {
      if (dig({"mail.ru", "+short"}).out == "198.18.3.10\n") return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the resolver does not answer through the forwarder: "
           << HostRoot::read(root_.path() / "dnsmasq.log").value_or("");
  }

  void start_bound_to(const std::string& interface, BypassTimings timings = {}) {
    RuBypassParams params{interface, "198.18.0.1", {Ipv4(198, 18, 6, 53)}, Ipv4(198, 18, 5, 1)};
    RuBypassHost bypass_host{runner_, record_, root_.files(), timings, 53};
    auto guard = host().run([&] { return setup_ru_bypass(runtime_->executor(), params, bypass_host); });
    ASSERT_TRUE(guard) << guard.error().one_line();
    guard_.emplace(std::move(*guard));
  }

  ProcessResult dig(std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(guard_->port()), "+time=2", "+tries=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return host().run([&] { return run_process(argv); });
  }

  const netns::NetNs& net() { return lab_->a; }
  const netns::NetNs& host() { return lab_->b; }
  uint16_t port() const { return guard_->port(); }

  HostRoot root_;
  std::optional<netns::LinkedPair> lab_;
  std::optional<BackgroundProcess> dnsmasq_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<RouteRecord> record_ = std::make_shared<RouteRecord>(root_.files().route_record);
  std::optional<TestRuntime> runtime_;
  std::optional<RuBypassGuard> guard_;
};

TEST_F(BypassLab, ZoneNamesResolveAndTheirAddressesAreRoutedThroughTheGateway) {
  start();
  EXPECT_EQ(dig({"shop.xn--p1ai", "+short", "+tcp"}).out, "198.18.3.20\n");
  EXPECT_EQ(dig({"MAIL.RU", "+short"}).out, "198.18.3.10\n");
  auto outside = dig({"example.com"});
  EXPECT_EQ(outside.exit_code, 9) << outside.out;  // no reply at all
  EXPECT_THAT(outside.out, Not(HasSubstr("ANSWER SECTION")));

  EXPECT_THAT(runner_->calls(), Contains("route -n add -host 198.18.3.10 198.18.0.1"));
  EXPECT_THAT(runner_->calls(), Contains("route -n add -host 198.18.3.20 198.18.0.1"));
  EXPECT_EQ(record_->routes().size(), 2u);

  guard_.reset();
  EXPECT_THAT(runner_->calls(), Contains("route -n delete -host 198.18.3.10"));
  EXPECT_THAT(runner_->calls(), Contains("route -n delete -host 198.18.3.20"));
  EXPECT_TRUE(record_->routes().empty());
  EXPECT_TRUE(HostRoot::entries(root_.files().resolver_dir).empty());
}

TEST_F(BypassLab, UpstreamQueriesLeaveOnlyThroughTheBoundInterface) {
  // Bound to an interface that leads nowhere, no query reaches the resolver, although the routing table
  // would send it out through veth0.
  ASSERT_TRUE(host().add_dummy("void0"));
  start_bound_to("void0", {.upstream_step = 300ms, .client_step = 5s});
  auto r = dig({"mail.ru", "+short"});
  EXPECT_EQ(r.exit_code, 9) << r.out;
}

TEST_F(BypassLab, ATruncatedAnswerIsFetchedOverTcp) {
  start();
  // Without EDNS the resolver truncates its 780-byte answer over UDP; dig is told not to retry itself.
  auto r = dig({"big.ru", "TXT", "+noedns", "+ignore"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("ANSWER: 1"));
  EXPECT_THAT(r.out, Not(HasSubstr(" tc")));
  EXPECT_THAT(r.out, HasSubstr("\"" + kLongText + "\" \"" + kLongText + "\" \"" + kLongText + "\""));
}

TEST_F(BypassLab, TcpClientsThatStaySilentOrSendNothingAreDropped) {
  start({.upstream_step = 3s, .client_step = 3s});
  int silent = host().run([&] { return connect_loopback(port()); });
  int empty = host().run([&] { return connect_loopback(port()); });
  ASSERT_GE(silent, 0);
  ASSERT_GE(empty, 0);
  const uint8_t zero[2] = {0, 0};
  ASSERT_EQ(::write(empty, zero, 2), 2);
  auto empty_closed = time_until_closed(empty, 10s);
  auto silent_closed = time_until_closed(silent, 10s);
  ASSERT_TRUE(empty_closed);
  ASSERT_TRUE(silent_closed);
  EXPECT_LT(empty_closed->count(), 2000);                           // at once, not after the 3 s step
  EXPECT_GE(silent_closed->count() + empty_closed->count(), 2500);  // the silent one lasts its step
  ::close(silent);
  ::close(empty);
}

TEST_F(BypassLab, A65thTcpSessionIsClosedAtOnce) {
  start({.upstream_step = 3s, .client_step = 20s});
  std::vector<int> held;
  for (size_t i = 0; i < kBypassPermits; ++i) {
    int fd = host().run([&] { return connect_loopback(port()); });
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  int extra = host().run([&] { return connect_loopback(port()); });
  ASSERT_GE(extra, 0);
  auto closed = time_until_closed(extra, 10s);
  ASSERT_TRUE(closed);
  EXPECT_LT(closed->count(), 5000);
  ::close(extra);
  // Freeing one session lets the next client in (once the server has seen it go).
  ::close(held.back());
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = dig({"mail.ru", "+short", "+tcp"}).out == "198.18.3.10\n";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  for (int fd : held) ::close(fd);
}

TEST_F(BypassLab, ClientsThatResetBeforeAcceptDoNotStopTheForwarder) {
  start();
  host().run([&] {
    for (int i = 0; i < 300; ++i) {
      int fd = connect_loopback(port());
      if (fd < 0) continue;
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  });
  EXPECT_EQ(dig({"mail.ru", "+short", "+tcp"}).out, "198.18.3.10\n");
  EXPECT_EQ(dig({"mail.ru", "+short"}).out, "198.18.3.10\n");
  EXPECT_TRUE(HostRoot::read(root_.files().resolver("ru")));
}

TEST_F(BypassLab, RunningOutOfDescriptorsOnlyPausesTheForwarder) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to check memory before some of its checks; without a free descriptor
  // it reports a fault that is not there.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  start();
  const Bytes query = [] {
    Bytes q{0x12, 0x34, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'm', 'a', 'i', 'l', 2, 'r', 'u', 0, 0, 1, 0, 1};
    q.insert(q.begin(), {0, static_cast<uint8_t>(q.size())});
    return q;
  }();
  int client = host().run([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(client, 0);

  // Leave the process (and so the forwarder) without a free descriptor: a low limit, filled up.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = host().run([&] { return ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to); });
  const bool sent = connected == 0 && ::write(client, query.data(), query.size()) == ssize_t(query.size());
  // The forwarder cannot accept the connection meanwhile.
  pollfd p{client, POLLIN, 0};
  const int early = ::poll(&p, 1, 500);

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(early, 0);

  // With descriptors free again, the waiting client is served.
  uint8_t reply[512];
  size_t got = 0;
  while (got < 2 || got < 2 + (size_t{reply[0]} << 8 | reply[1])) {
    pollfd r{client, POLLIN, 0};
    ASSERT_EQ(::poll(&r, 1, 5000), 1) << "no reply";
    ssize_t n = ::read(client, reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(reply[2], 0x12);
  EXPECT_EQ(reply[3], 0x34);
  ::close(client);
  EXPECT_EQ(dig({"mail.ru", "+short"}).out, "198.18.3.10\n");
}

}  // namespace
}  // namespace tovra::cli
