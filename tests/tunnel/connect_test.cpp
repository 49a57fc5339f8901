/*
 * Checks the steps of a connect one by one: reading the configuration, trying edges, opening and
 * authenticating the first stream, and cancelling. No step meets a real network: the races follow
 * scripts, the stack's underlay is closed, and the exit server is the other end of an in-memory
 * stream. Table-driven tests run each case to its end before the next, and errors are compared as
 * one-line texts, so changing a message means changing it here too.
 */
#include "tunnel/connect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duplex/duplex_stream.hpp"
#include "stand_in_stack.hpp"
#include "tunnel/connect_internal.hpp"
#include "tunnel/frame_io.hpp"
#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;

TovraConfig with_direct_address(std::string address) {
  TovraConfig config;
  config.direct_address = std::move(address);
  return config;
}

TEST(DirectAddress, HostMustBeAnIpv4AddressAndThePortDefaultsTo443) {
  struct Case {
    std::string address;
    std::string ip;
    uint16_t port;
    // Empty when the address is expected to parse; the two fields above count only then.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"198.18.5.1:8443", "198.18.5.1", 8443, ""},
      {"198.18.5.1", "198.18.5.1", 443, ""},
      {"exit.example.com:443", "", 0, "direct_address host 'exit.example.com' must be an IPv4 address"},
      {"", "", 0, "invalid direct_address: "},
      {"   ", "", 0, "invalid direct_address:    "},
  };
  // The two blank cases show that the error quotes the address as it was given: three spaces come
  // back untrimmed, after the one that follows the colon.
  for (const Case& c : cases) {
    Result<ExitAddress> got = parse_direct_address(with_direct_address(c.address));
    if (c.error.empty()) {
      // The text after the check is evaluated only when the check fails, so the error is not asked
      // for on a good result.
      ASSERT_TRUE(got) << c.address << ": " << got.error().one_line();
      EXPECT_EQ(got->ip.to_string(), c.ip);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().one_line(), c.error);
    }
  }
}

TEST(StreamTarget, NumConnectionsClampedToOneOrTwo) {
  // An unset value means two streams, 0 is raised to 1 and 5 is lowered to 2.
  const std::vector<std::pair<std::optional<uint64_t>, uint32_t>> cases = {
      {std::nullopt, 2}, {0, 1}, {1, 1}, {2, 2}, {5, 2}};
  for (const auto& [configured, target] : cases) {
    TovraConfig config;
    config.num_connections = configured;
    // The 999 only labels the unset case in a failure message.
    EXPECT_EQ(stream_target(config), target) << configured.value_or(999);
  }
}

TEST(AssignedIp, TrimmedDottedIpv4OnlySoNoNewlineReachesAnEventLine) {
  EXPECT_EQ(checked_assigned_ip("198.18.7.2").value(), "198.18.7.2");
  EXPECT_EQ(checked_assigned_ip(" 198.18.7.2\n").value(), "198.18.7.2");
  // Trimming removes whitespace at the ends only, so a newline inside the text still refuses the
  // whole address.
  for (const std::string bad : {"198.18.7.2\nTOVRA_EVENT connected", "fd00::2", "", "198.18.7", "host.lab"}) {
    Result<std::string> got = checked_assigned_ip(bad);
    ASSERT_FALSE(got) << bad;
    // The text is the same for each bad input and does not repeat it, so a newline cannot slip
    // through by way of the error either.
    EXPECT_EQ(got.error().one_line(), "exit server assigned an address that is not an IPv4 address");
  }
}

// The attempts over the edges, with races and attempts that follow a script: the edge that wins each race,
// and how the attempt over it ends.
struct RacedEdge {
  // The address is all that a race's result tells about the winner, so it is what identifies the
  // candidate to drop after a failed attempt.
  Ipv4 endpoint_ip;
};
enum class Ends { connected, next_edge, for_good };
struct Step {
  std::optional<std::string> winner;  // none: the race fails
  // A failure that allows another edge is the default, so a step written as just an address means
  // that this edge wins its race and then fails.
  Ends ends = Ends::next_edge;
};

// The candidates are taken by value: the coroutine may run after the caller's list has changed,
// and a reference would then show a different race.
asio::awaitable<Result<RacedEdge>> scripted_race(std::vector<std::string> left, std::optional<std::string> winner) {
  if (!winner) co_return fail("no edge answered");
  // Catches a race over the wrong candidates, such as one that has lost the scripted winner or
  // lists it twice.
  if (std::ranges::count(left, *winner) != 1) co_return fail("{} raced but not a candidate", *winner);
  co_return RacedEdge{*Ipv4::parse(*winner)};
}

asio::awaitable<AttemptOutcome<std::string>> scripted_attempt(RacedEdge edge, Ends ends, std::size_t n) {
  const std::string ip = edge.endpoint_ip.to_string();
  // The outcome starts as a failure, and its second member says whether another edge may be tried.
  // Connecting replaces the error with the address.
  AttemptOutcome<std::string> outcome{fail("attempt {} over {} failed", n, ip), ends == Ends::next_edge};
  if (ends == Ends::connected) outcome.result = ip;
  co_return outcome;
}

TEST(AttemptEdges, AFailedEdgeIsDroppedTheOthersAreRacedAndTheLastAttemptsErrorComesBack) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::vector<Step> steps;
    std::vector<std::vector<std::string>> raced;  // the candidates of each race
    std::string result;                           // the edge connected over, or the error
  };
  const std::string a = "198.18.1.2", b = "198.18.1.3", c = "198.18.1.100", d = "198.18.1.101";
  // In the first case c wins and fails, leaving a, b and d; then a fails, leaving b and d; then d
  // fails. The third failure is final although b was never tried, so three attempts are the limit.
  // A failed race or a failure for good ends the sequence sooner.
  const std::vector<Case> cases = {
      {"three failures, a candidate left",
       {a, b, c, d},
       {{c}, {a}, {d}},
       {{a, b, c, d}, {a, b, d}, {b, d}},
       "attempt 3 over 198.18.1.101 failed"},
      {"no candidate left after two", {a, b}, {{b}, {a}}, {{a, b}, {a}}, "attempt 2 over 198.18.1.2 failed"},
      {"the second edge connects", {a, b, c}, {{a}, {c, Ends::connected}}, {{a, b, c}, {b, c}}, c},
      {"the second race fails",
       {a, b, c},
       {{b}, {std::nullopt}},
       {{a, b, c}, {a, c}},
       "failed to reach any Helsinki Cloudflare WARP endpoint: no edge answered"},
      {"a failure that is not the edge's",
       {a, b, c},
       {{a, Ends::for_good}},
       {{a, b, c}},
       "attempt 1 over 198.18.1.2 failed"},
  };
  for (const Case& t : cases) {
    run_async([&]() -> asio::awaitable<void> {
      std::vector<std::vector<std::string>> raced;
      std::size_t attempts = 0;
      auto race = [&](const std::vector<std::string>& left) {
        raced.push_back(left);
        // The list has just grown, so its size less one is the index of this race. A race beyond
        // the script throws from at(), so an extra attempt cannot pass unnoticed.
        return scripted_race(left, t.steps.at(raced.size() - 1).winner);
      };
      // Attempts are counted apart from races, but the two stay in step, because a race without a
      // winner is followed by no attempt.
      auto attempt = [&](RacedEdge edge) {
        ++attempts;
        return scripted_attempt(edge, t.steps.at(attempts - 1).ends, attempts);
      };
      auto attempting = attempt_edges<std::string>(t.candidates, race, attempt);
      Result<std::string> got = co_await std::move(attempting);
      EXPECT_EQ(raced, t.raced) << t.name;
      // The expected text is the winning address or the error, so one column serves both kinds of
      // ending.
      EXPECT_EQ(got ? *got : got.error().one_line(), t.result) << t.name;
    });
  }
}

// What an attempt's first exit stream fails with before and after it reached for the exit server: a stored
// key of the wrong length fails before anything is sent; a registration or a stream that cannot be opened (here:
// the underlay is closed) fails with the texts that name the exit server's address and port.
TEST(FirstStream, AStoredKeyOfTheWrongLengthAndAnUnreachableExitServerFailWithTheirTexts) {
  struct Case {
    std::optional<std::size_t> stored_key_size;  // none: registered with registration_psk
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {31, "stored device PSK has invalid length"},
      {33, "stored device PSK has invalid length"},
      {0, "stored device PSK has invalid length"},
      {32, "failed to reach exit VPS through Helsinki WARP: connect to the exit server 198.18.5.1:8443: "},
      {std::nullopt, "register the device with the exit server 198.18.5.1:8443: "},
  };
  for (const Case& c : cases) {
    const std::string name = c.stored_key_size ? std::to_string(*c.stored_key_size) : "registration";
    run_async([&](rt::Executor ex) -> asio::awaitable<void> {
      StandInStack standing = stand_in_stack(ex);
      { auto closing = std::move(standing.underlay); }
      // The underlay was moved into a local that died at once, which closes it. The stack finds
      // out in its own time, so the test waits until it is no longer alive before opening a
      // stream.
      CO_ASSERT_EVENTUALLY(!standing.stack->is_alive());
      Result<ExitServer> exit = make_exit_server(Ipv4(198, 18, 5, 1), 8443, "exit.lab.test", std::string(64, 'A'), "");
      CO_ASSERT(exit.has_value());
      TovraConfig config;
      // Set in every case, so the wrong-length cases also show that a bad stored key is reported
      // and not replaced by registering again.
      config.registration_psk = std::string(64, 'b');
      // No key and a key of no bytes are different things: the first leads to registration, the
      // second is a stored key of the wrong length.
      std::optional<Bytes> stored;
      if (c.stored_key_size) stored = Bytes(*c.stored_key_size, 0x11);
      KeyChoice keys{config, stored, "test", std::nullopt};
      auto opening = open_first_stream(standing.stack, *exit, keys);
      Result<FirstStream> first = co_await std::move(opening);
      CO_ASSERT(!first.has_value());
      const std::string error = first.error().one_line();
      EXPECT_TRUE(error.starts_with(c.error_prefix)) << name << ": " << error;
      // A wrong length is the whole error. The other failures end in a cause from the layers
      // below, whose wording is not fixed here, so only its presence is checked.
      if (c.stored_key_size && *c.stored_key_size != 32) {
        EXPECT_EQ(error, c.error_prefix);
      } else {
        EXPECT_GT(error.size(), c.error_prefix.size()) << name << ": the cause is kept";
      }
    });
  }
}

// The first stream's authentication against an exit server that reads the device key and then does what the
// case says. Ending the stream (as a server does with a key it does not know) or resetting it says that the key
// may be wrong and keeps the I/O error; a wrong answer and a silent server keep their own texts.
TEST(FirstStream, AnExitServerThatEndsTheAuthenticationSaysTheDeviceKeyMayBeWrong) {
  enum class Server { closes, resets, answers_wrongly, stays_silent };
  struct Case {
    Server server;
    std::string error_prefix;
    std::string error;  // the whole error when not empty
  };
  const std::string may_be_wrong =
      "the exit server closed the connection during authentication: the device key may be wrong: ";
  const std::vector<Case> cases = {
      {Server::closes, may_be_wrong, may_be_wrong + "unexpected end of file"},
      {Server::resets, may_be_wrong + "Connection reset by peer", ""},
      {Server::answers_wrongly, "invalid primary auth response", "invalid primary auth response"},
      {Server::stays_silent, "exit primary auth timeout", ""},
  };
  for (const Case& c : cases) {
    run_async([&](rt::Executor ex) -> asio::awaitable<void> {
      auto ends = duplex_test::make_duplex(ex);
      duplex_test::DuplexStream& client = ends.first;
      duplex_test::DuplexStream& server = ends.second;
      // The captures live in the lambda object and not in the coroutine, so the lambda is a named
      // variable that outlives the task, which is joined before the end of the scope.
      auto serving = [&c, &server]() -> asio::awaitable<void> {
        auto reading = read_control_frame(server);
        // The server takes the whole key before it does anything else, so in each case the client
        // fails while waiting for the answer and not while sending.
        Result<ControlFrame> key = co_await std::move(reading);
        CO_ASSERT(key.has_value());
        EXPECT_EQ(key->kind, static_cast<uint8_t>(ControlKind::Auth));
        if (c.server == Server::closes) {
          auto closing = std::move(server);
        } else if (c.server == Server::resets) {
          // The server's outgoing direction is what the client reads from, so the client's next
          // read gets the reset.
          server.outgoing().fail(asio::error::connection_reset);
        } else if (c.server == Server::answers_wrongly) {
          // A complete frame arrives here, so the reading succeeds and it is the answer itself
          // that is refused.
          auto answering = write_control_frame(server, ControlKind::JoinAccepted, Bytes(49, 1));
          Status answered = co_await std::move(answering);
          CO_ASSERT(answered.has_value());
        }
      };
      auto served = rt::spawn(ex, serving());
      const Bytes key(kDeviceKeySize, 0x11);
      // For the silent server the task returns but its end of the stream stays open, so only this
      // limit of 200 ms can end the wait.
      auto authenticating = authenticate_first_stream(client, key, 200ms);
      Result<SessionGrant> grant = co_await std::move(authenticating);
      auto joining = served.join();
      (void)co_await std::move(joining);
      CO_ASSERT(!grant.has_value());
      const std::string error = grant.error().one_line();
      EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
      if (!c.error.empty()) {
        EXPECT_EQ(error, c.error);
      }
    });
  }
}

// A connect that would finish long after the test; it leaves a mark when it is abandoned.
asio::awaitable<Result<ConnectedSession>> slow_connect(std::shared_ptr<std::atomic<bool>> abandoned) {
  // Its destructor runs when the coroutine's frame is destroyed, also while the coroutine is
  // suspended in the sleep. The flag is shared so that it can be read after the frame is gone.
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { flag->store(true); }
  } mark{abandoned};
  co_await rt::sleep(std::chrono::hours(1));
  co_return fail("never");
}

TEST(ConnectOrCancel, ANewEpochEndsTheConnectAndAbandonsIt) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto epoch = rt::watch_channel<uint64_t>(0);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto connecting = rt::spawn(ex, connect_or_cancel(epoch.second, slow_connect(abandoned)));
    // Lets the connect reach its sleep. If it were abandoned before its body had started, the mark
    // would not exist yet and the flag would stay false.
    co_await rt::sleep(5ms);
    epoch.first.send(1);
    auto done = co_await connecting.join();
    CO_ASSERT(done.has_value());
    // The join succeeded, so the outer result holds a value; the inner one is the connect's own
    // and must be the error.
    CO_ASSERT(!done->has_value());
    EXPECT_EQ(done->error().one_line(), "connect cancelled");
    // Checked without waiting: the abandoned connect has to be destroyed by the time the
    // cancellation is reported.
    EXPECT_TRUE(abandoned->load());
  });
}

TEST(ConnectOrCancel, TheConnectsOwnResultOtherwise) {
  run_async([]() -> asio::awaitable<void> {
    // The epoch is never changed and its sender stays alive to the end, so the connect's own error
    // is the only thing that can finish the call.
    auto epoch = rt::watch_channel<uint64_t>(0);
    auto failing = []() -> asio::awaitable<Result<ConnectedSession>> { co_return fail("no edge"); };
    auto connecting = connect_or_cancel(epoch.second, failing());
    Result<ConnectedSession> done = co_await std::move(connecting);
    CO_ASSERT(!done);
    EXPECT_EQ(done.error().one_line(), "no edge");
  });
}

}  // namespace
}  // namespace tovra
