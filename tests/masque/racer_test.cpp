/*
 * Tests the race that dials several MASQUE endpoints with staggered starts and keeps the first
 * session to stand. The first tests need no network: they check the list of attempts, its errors
 * and the start delays. The others build a RaceLab, add fake edges with chosen faults, take
 * credentials that match those edges, and run the race inside the lab's network namespace. They
 * check who wins, what becomes of the losers, and which error is returned when no attempt
 * succeeds.
 */
#include "masque/racer.hpp"

#include <gtest/gtest.h>

#include "masque_harness.hpp"
#include "netns/netns.hpp"
#include "root/needs_root.hpp"

namespace tovra {
namespace {

using namespace masque_test;

const SocketOptions kNoOptions;

// The server names and CONNECT-IP host of the settings in force, which the fake edges expect.
EdgeNames built_in_edge() { return {settings().masque_snis, settings().connect_ip_host}; }

// Blanks around an address are trimmed, while an entry with a port, an IPv6 address or a host name
// is dropped without an error. Two names and three usable addresses give six attempts: all
// addresses for the first name, in the order listed, then all for the second.
TEST(MasqueRacer, AttemptsAreServerNameMajorAndSkipWhatIsNotABareIpv4) {
  const std::vector<std::string> snis{"one.example", "two.example"};
  const std::vector<std::string> endpoints{" 198.18.1.3 ", "198.18.1.4:443", "::1",
                                           "edge.example", "198.18.1.10",    "198.18.1.50"};
  auto attempts = build_masque_attempts(snis, endpoints, "connect.example");
  ASSERT_TRUE(attempts) << attempts.error().one_line();
  const std::vector<MasqueAttempt> want{
      {"one.example", Ipv4(198, 18, 1, 3), 443, "connect.example"},
      {"one.example", Ipv4(198, 18, 1, 10), 443, "connect.example"},
      {"one.example", Ipv4(198, 18, 1, 50), 443, "connect.example"},
      {"two.example", Ipv4(198, 18, 1, 3), 443, "connect.example"},
      {"two.example", Ipv4(198, 18, 1, 10), 443, "connect.example"},
      {"two.example", Ipv4(198, 18, 1, 50), 443, "connect.example"},
  };
  EXPECT_EQ(*attempts, want);
}

TEST(MasqueRacer, NothingToDialFailsWithItsMessage) {
  const std::vector<std::string> none;
  const std::vector<std::string> names{"one.example"};
  const std::vector<std::string> bad{"198.18.1.3:443", "[::1]", "host"};
  const std::vector<std::string> good{"198.18.1.3"};
  const std::string host = "connect.example";
  EXPECT_EQ(build_masque_attempts(names, none, host).error().message(), "no valid Helsinki MASQUE endpoints to dial");
  EXPECT_EQ(build_masque_attempts(names, bad, host).error().message(), "no valid Helsinki MASQUE endpoints to dial");
  EXPECT_EQ(build_masque_attempts(none, good, host).error().message(), "no clean SNIs configured");
  // With both lists unusable, the missing names are what gets reported.
  EXPECT_EQ(build_masque_attempts(none, bad, host).error().message(), "no clean SNIs configured");
}

TEST(MasqueRacer, AttemptDelaysAreStaggerMultiplesThatSaturate) {
  EXPECT_EQ(attempt_delay(120ms, 0), Duration::zero());
  EXPECT_EQ(attempt_delay(120ms, 1), 120ms);
  EXPECT_EQ(attempt_delay(120ms, 10), 1200ms);
  // Three times half the maximum does not fit the type, so the result is held at the maximum
  // instead of overflowing.
  EXPECT_EQ(attempt_delay(Duration::max() / 2, 3), Duration::max());
}

// Edges on 127.0.0.x:443 inside a namespace of the test's own (the race always dials port 443).
struct RaceLab {
  // Declared first and so destroyed last, after the edges whose sockets live in it.
  netns::NetNs ns;
  std::string key_pem = edge::generate_key_pem();
  Device device = make_device();
  std::vector<std::unique_ptr<edge::FakeEdge>> edges;

  static RaceLab create() {
    auto ns = netns::NetNs::create("masque-race");
    EXPECT_TRUE(ns) << ns.error().one_line();
    return RaceLab{std::move(*ns), edge::generate_key_pem(), make_device(), {}};
  }

  // The returned reference stays valid when more edges are added, because the vector holds
  // pointers and only those move.
  edge::FakeEdge& add_edge(std::string ip, std::function<void(edge::EdgeFaults&)> fault = nullptr) {
    edge::EdgeOptions options;
    options.listen_ip = std::move(ip);
    options.port = 443;
    // Every edge gets the lab's one key, so a single pin in the credentials fits them all.
    options.key_pem = key_pem;
    // Started inside the namespace, so that the listening socket belongs to it and port 443 cannot
    // clash with the host's.
    auto started = ns.run([&] { return edge::FakeEdge::start(options); });
    EXPECT_TRUE(started) << started.error().one_line();
    edges.push_back(std::move(*started));
    if (fault) fault(edges.back()->faults());
    return *edges.back();
  }

  // Needs at least one edge added before; at(0) throws otherwise.
  WarpCredentials credentials() const {
    WarpCredentials c;
    c.private_key = device.private_key_b64;
    c.endpoint_pub_key = edges.at(0)->pin_pem();
    return c;
  }

  // Runs the body on a runtime whose sockets live in the namespace.
  void run(std::function<asio::awaitable<void>()> body) {
    ns.run([&] { run_async(body); });
  }
};

// With a stagger of 100 ms the three attempts are due at 0, 100 and 200 ms. The first two connect
// but get no answer, so only the third can win.
TEST(MasqueRacer, LaterAttemptWinsWhileEarlierOnesStillRunAndTheyAreCancelled) {
  TOVRA_NEEDS_ROOT("network namespaces");
  RaceLab lab = RaceLab::create();
  auto& slow1 = lab.add_edge("127.0.0.2", [](auto& f) { f.never_answer = true; });
  auto& slow2 = lab.add_edge("127.0.0.3", [](auto& f) { f.never_answer = true; });
  lab.add_edge("127.0.0.4");
  WarpCredentials credentials = lab.credentials();
  credentials.ipv4 = "not an address";
  lab.run([&]() -> asio::awaitable<void> {
    const auto started = Clock::now();
    const std::vector<std::string> endpoints{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    const std::vector<std::string> snis{"edge.test"};
    auto racing = race_masque_endpoints(100ms, 3s, credentials, endpoints, snis, kNoOptions, built_in_edge());
    auto r = co_await std::move(racing);
    CO_ASSERT(r.has_value());
    // The losers' budget is 3 s, so a race that waited for them could not end within 2 s.
    EXPECT_LT(Clock::now() - started, 2s) << "the winner does not wait for the losers' budgets";
    EXPECT_EQ(r->endpoint_ip, Ipv4(127, 0, 0, 4));
    EXPECT_EQ(r->endpoint_port, 443);
    EXPECT_EQ(r->sni, "edge.test");
    EXPECT_EQ(r->local_ipv4, Ipv4(172, 16, 0, 2));
    // The losers had their connections up, and the race closed them.
    EXPECT_EQ(slow1.connections_accepted(), 1u);
    EXPECT_EQ(slow2.connections_accepted(), 1u);
    // The edges notice the closing a little later, so the count is polled rather than read once.
    CO_EXPECT_EVENTUALLY(slow1.connections_open() + slow2.connections_open() == 0);
    // Cancelling the losers must not stop the winner's session.
    EXPECT_FALSE(r->stop_tx.borrow());
  });
}

// The silent edge runs into its 3 s budget, while the other, started 100 ms later, is refused with
// 403 long before. The timeout is therefore the last to end, though it belongs to the first
// attempt, which tells this rule apart from returning the error of the last attempt in the list.
TEST(MasqueRacer, AllFailingReturnsTheErrorOfTheAttemptThatEndedLast) {
  TOVRA_NEEDS_ROOT("network namespaces");
  RaceLab lab = RaceLab::create();
  lab.add_edge("127.0.0.2", [](auto& f) { f.never_answer = true; });  // starts first, ends last
  lab.add_edge("127.0.0.3", [](auto& f) { f.status = 403; });
  const WarpCredentials credentials = lab.credentials();
  lab.run([&]() -> asio::awaitable<void> {
    const std::vector<std::string> endpoints{"127.0.0.2", "127.0.0.3"};
    const std::vector<std::string> snis{"edge.test"};
    // A budget that the 403 ends well inside, however busy the machine.
    auto racing = race_masque_endpoints(100ms, 3s, credentials, endpoints, snis, kNoOptions, built_in_edge());
    auto r = co_await std::move(racing);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().message(), "MASQUE CONNECT-IP response 127.0.0.2:443 (sni=edge.test) timed out");
  });
}

TEST(MasqueRacer, UndecodableKeyFailsBeforeAnyConnection) {
  TOVRA_NEEDS_ROOT("network namespaces");
  RaceLab lab = RaceLab::create();
  auto& e = lab.add_edge("127.0.0.2");
  WarpCredentials credentials = lab.credentials();
  credentials.private_key = "not base64!";
  lab.run([&]() -> asio::awaitable<void> {
    const std::vector<std::string> endpoints{"127.0.0.2"};
    const std::vector<std::string> snis{"edge.test"};
    auto racing = race_masque_endpoints(100ms, 1s, credentials, endpoints, snis, kNoOptions, built_in_edge());
    auto r = co_await std::move(racing);
    CO_ASSERT(!r.has_value());
    // Building the connector directly from the same keys yields the error to compare with, so the
    // test does not depend on its wording.
    auto direct = build_masque_tls_connector(credentials.private_key, credentials.endpoint_pub_key);
    CO_ASSERT(!direct.has_value());
    EXPECT_EQ(r.error(), direct.error()) << "the builder's error, unchanged";
    // Leaves time for a stray connection to reach the edge; a count read at once could be 0 merely
    // for being early.
    co_await rt::sleep(100ms);
    EXPECT_EQ(e.connections_accepted(), 0u);
  });
}

}  // namespace
}  // namespace tovra
