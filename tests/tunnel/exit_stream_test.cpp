/*
 * Drives the client's side of the exit protocol against a TLS server on loopback: opening the
 * stream, registering a device, authenticating and joining. TestExit starts a server whose
 * handler, serve_exit, answers from an ExitScript and records the requests in a shared ExitLog; a
 * test changes part of the script and checks the client's result or the log. The server runs on
 * while the test thread goes ahead, so the log is read under its mutex, and a check on something
 * the client does not wait for must poll first.
 */
#include "tunnel/exit_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>

#include "tls/test_pki.hpp"
#include "tls/tls_server.hpp"
#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;
using asio::ip::tcp;
using tls_test::TestCert;
using tls_test::TlsServerOptions;
using tls_test::TlsTestServer;

// Each constant repeats a byte of its own, so a field cut at the wrong offset cannot compare
// equal.
const Bytes kRegistrationKey(32, 0x11);
const std::string kRegistrationHex(64, '1');  // 32 bytes of 0x11
const Bytes kDeviceKey(32, 0x22);
const Bytes kChallenge(32, 0x33);
const Bytes kToken(16, 0x44);

ControlFrame frame(ControlKind kind, Bytes payload) {
  return ControlFrame{static_cast<uint8_t>(kind), std::move(payload)};
}
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// How the test's exit server answers; its defaults are a well-behaved server.
struct ExitScript {
  // The client refuses a payload of exactly 32 bytes, so one more byte follows the key; it is not
  // part of the key returned.
  ControlFrame registered = frame(ControlKind::Registered, concat({kDeviceKey, as_bytes("!")}));
  // Fields are told apart by position: 32 bytes of challenge, 16 of token, and the address text
  // from byte 48 to the end.
  ControlFrame challenge = frame(ControlKind::AuthChallenge, concat({kChallenge, kToken, as_bytes("198.18.7.2")}));
  ControlFrame join_reply = frame(ControlKind::JoinAccepted, {});
  bool stall = false;  // read requests, never answer
};

// What the exit server saw.
struct ExitLog {
  std::mutex mu;
  std::vector<ControlFrame> frames;
  bool proof_ok = false;
  bool join_ok = false;
  bool ended = false;  // the client closed or reset the stream

  // Returns a copy, so the caller can compare frames without holding the lock the server needs.
  std::vector<ControlFrame> seen() {
    std::lock_guard lk(mu);
    return frames;
  }
  bool has_ended() {
    std::lock_guard lk(mu);
    return ended;
  }
};

// Answers one connection until a read or a write fails, then marks the log as ended. The script is
// held by value and the log by shared pointer, so both last as long as the suspended coroutine
// does.
asio::awaitable<void> serve_exit(tls_test::ServerSession& session, ExitScript script, std::shared_ptr<ExitLog> log) {
  bool challenged = false;
  for (;;) {
    auto reading = read_control_frame(session);
    Result<ControlFrame> got = co_await std::move(reading);
    if (!got) break;
    // Chosen under the lock but sent after its release, since a lock held across co_await would
    // stay taken while the coroutine is suspended.
    std::optional<ControlFrame> reply;
    {
      // A frame and what it proved are logged together: a test that sees the frame sees the verdict.
      std::lock_guard lk(log->mu);
      log->frames.push_back(*got);
      if (script.stall) continue;
      switch (static_cast<ControlKind>(got->kind)) {
        case ControlKind::Register:
          reply = script.registered;
          break;
        case ControlKind::Auth:
          // The first Auth on a connection gets the challenge; a later one is taken as the proof,
          // the HMAC of the challenge under the device key. Nothing is sent back for the proof.
          if (!challenged) {
            challenged = true;
            reply = script.challenge;
          } else {
            log->proof_ok = got->payload == hmac_sign(kDeviceKey, kChallenge);
          }
          break;
        case ControlKind::Join:
          // The verdict is recorded before the reply is written, so once the client has its answer
          // join_ok is settled. The reply itself does not depend on the verdict.
          log->join_ok = got->payload == concat({kToken, hmac_sign(kDeviceKey, kToken)});
          reply = script.join_reply;
          break;
        default:
          break;
      }
    }
    if (reply) {
      auto writing = write_control_frame(session, reply->kind, reply->payload);
      Status wrote = co_await std::move(writing);
      if (!wrote) break;
    }
  }
  std::lock_guard lk(log->mu);
  log->ended = true;
}

struct TestExit {
  TestCert cert = tls_test::make_self_signed();
  std::shared_ptr<ExitLog> log = std::make_shared<ExitLog>();
  std::unique_ptr<TlsTestServer> server;

  explicit TestExit(ExitScript script = {}, std::optional<TestCert> use = std::nullopt) {
    if (use) cert = *use;
    TlsServerOptions options;
    options.cert = cert.cert_der;
    options.key = cert.key_der;
    options.alpn = {"h2", "http/1.1"};
    server = std::make_unique<TlsTestServer>(
        options, [script, log = log](tls_test::ServerSession& s, const tls_test::ServerConnection&) {
          return serve_exit(s, script, log);
        });
  }

  std::string fingerprint() const { return cert_sha256_hex(cert.cert_der); }

  // The exit server pinned by `pin` (none: verified against the public roots).
  ExitServer exit(std::optional<std::string> pin, std::string sni = "localhost") const {
    auto made = make_exit_server(Ipv4(127, 0, 0, 1), server->port(), std::move(sni), pin, settings().ca_file);
    EXPECT_TRUE(made) << made.error().one_line();
    // Time enough for a handshake on a busy machine under a sanitizer, little enough for the stalled cases.
    made->step_limit = 2s;
    return *made;
  }
};

// TCP over the kernel's loopback, in place of the tunnel's stack.
struct LoopbackDialer {
  int dials = 0;
  asio::awaitable<Result<tcp::socket>> operator()(Ipv4 address, uint16_t port, std::chrono::milliseconds) {
    ++dials;
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint to(asio::ip::address_v4(address.value()), port);
    // as_tuple hands the error back as a value instead of throwing, so it can be passed on as an
    // Error.
    auto connecting = socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    auto connected = co_await std::move(connecting);
    if (std::get<0>(connected)) co_return fail(Error::from_error_code(std::get<0>(connected)));
    co_return std::move(socket);
  }
};

// Runs body(conn) over a fresh exit stream to `exit`; fails the test when the stream cannot be opened.
template <class Body>
void with_stream(const ExitServer& exit, Body body) {
  run_async([&](rt::Executor) -> asio::awaitable<void> {
    LoopbackDialer dial;
    auto opening = connect_exit_tls_with(dial, exit);
    auto conn = co_await std::move(opening);
    CO_ASSERT(conn.has_value());
    // A loopback handshake can take less than a millisecond; the reported time must still be at
    // least 1.
    EXPECT_GE(conn->exit_rtt_ms, 1u);
    auto running = body(conn->stream);
    co_await std::move(running);
  });
}

// The counterpart of with_stream: the opening must fail, and its error is carried out of the
// coroutine. If the stream opens after all, CO_ASSERT ends the body and a default Error comes
// back.
Error open_error(const ExitServer& exit) {
  Error out;
  run_async([&](rt::Executor) -> asio::awaitable<void> {
    LoopbackDialer dial;
    auto opening = connect_exit_tls_with(dial, exit);
    auto conn = co_await std::move(opening);
    CO_ASSERT(!conn.has_value());
    out = conn.error();
  });
  return out;
}

TEST(ExitTls, PinnedFingerprintInAnyCaseAndWithSeparators) {
  TestExit server;
  std::string pin;
  const std::string fp = server.fingerprint();
  // Turns ABCD... into AB: CD: ..., lower-cased below; the match must ignore case, colons and
  // spaces.
  for (std::size_t i = 0; i < fp.size(); i += 2) pin += (i ? ": " : "") + fp.substr(i, 2);
  std::transform(pin.begin(), pin.end(), pin.begin(), ::tolower);
  with_stream(server.exit(pin), [](auto&) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(expected_fingerprint(pin), fp);
  // Separators alone leave no digits and count as no pin at all.
  EXPECT_EQ(expected_fingerprint(" : :: "), std::nullopt);
  EXPECT_EQ(expected_fingerprint(std::nullopt), std::nullopt);
}

TEST(ExitTls, FailuresOfTheOpening) {
  TestExit server;
  const std::string other = cert_sha256_hex(tls_test::make_self_signed().cert_der);
  EXPECT_EQ(open_error(server.exit(other)).message(), "exit server TLS fingerprint mismatch");

  // Without a fingerprint the chain must verify against the public roots: a self-signed one does not.
  Error unverified = open_error(server.exit(std::nullopt));
  EXPECT_EQ(unverified.message(), "exit TLS handshake failed");
  EXPECT_FALSE(unverified.causes().empty());

  Error sni = open_error(server.exit(server.fingerprint(), "not a name!"));
  EXPECT_EQ(sni.message(), "invalid exit SNI");
  EXPECT_EQ(sni.causes().size(), 1u);

  ExitServer closed = server.exit(server.fingerprint());
  {
    asio::io_context io;
    // Port 0 lets the kernel choose a free port. The acceptor closes at the end of the block, so
    // nobody listens there when the client dials.
    tcp::acceptor unused(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed.port = unused.local_endpoint().port();
  }
  Error refused = open_error(closed);
  EXPECT_EQ(refused.kind(), IoKind::other);
  EXPECT_NE(refused.message().find("Connection refused"), std::string::npos) << refused.one_line();

  // The test server presents a certificate, so the case without one is reached by calling the
  // check directly.
  EXPECT_EQ(detail::check_pinned_leaf(server.exit(server.fingerprint()), Bytes{}).error().message(),
            "exit server presented no certificate");
}

TEST(ExitTls, PublicRootsAcceptAChainForTheServerName) {
  TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  tls_test::ScopedCaRoots roots({ca});
  TestExit server({}, tls_test::make_signed_by(ca));
  with_stream(server.exit(std::nullopt), [](auto&) -> asio::awaitable<void> { co_return; });
}

TEST(ExitTls, HandshakeTimeout) {
  // A TCP listener that never answers the ClientHello.
  asio::io_context io;
  // accept is never called, but the kernel completes the TCP connection from the listen backlog.
  // The dial succeeds, and it is the TLS step that runs into the 200 ms limit.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ExitServer exit{Ipv4(127, 0, 0, 1),
                  silent.local_endpoint().port(),
                  build_pinning_tls_connector(),
                  "localhost",
                  std::nullopt,
                  200ms};
  Error e = open_error(exit);
  EXPECT_EQ(e.message(), "exit TLS handshake timeout");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"deadline has elapsed"});
}

// An awaitable starts only when awaited, and register_with passes a temporary ExitServer, so exit
// and key_hex are taken by value to live in this coroutine's frame. dial stays a reference,
// because the caller reads its count afterwards.
asio::awaitable<Result<Bytes>> register_over(ExitServer exit, std::string key_hex, LoopbackDialer& dial) {
  auto registering = register_device_with(dial, exit, key_hex, "device-7");
  co_return co_await std::move(registering);
}

Result<Bytes> register_with(const TestExit& server, std::string key_hex = kRegistrationHex, int* dials = nullptr) {
  // Stays in place if the coroutine ends before the assignment, so the caller sees a failure and
  // not an empty success.
  Result<Bytes> out = fail("not run");
  run_async([&](rt::Executor) -> asio::awaitable<void> {
    LoopbackDialer dial;
    auto registering = register_over(server.exit(server.fingerprint()), key_hex, dial);
    out = co_await std::move(registering);
    if (dials) *dials = dial.dials;
  });
  return out;
}

TEST(RegisterDevice, TradesTheKeyAndLabelForADeviceKeyAndClosesTheStream) {
  TestExit server;
  auto key = register_with(server);
  ASSERT_TRUE(key) << key.error().one_line();
  EXPECT_EQ(*key, kDeviceKey);
  auto seen = server.log->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], frame(ControlKind::Register, concat({kRegistrationKey, as_bytes("device-7")})));
  // The server learns of the close after the client has returned, so wait for it, up to 500 times
  // 10 ms or 5 seconds.
  for (int i = 0; i < 500 && !server.log->has_ended(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lk(server.log->mu);
  EXPECT_TRUE(server.log->ended);
  EXPECT_EQ(server.log->frames.size(), 1u);
}

TEST(RegisterDevice, Failures) {
  // A bad key text: nothing is dialled.
  {
    TestExit server;
    // Starts at -1 so that the 0 expected below can come only from a finished run.
    int dials = -1;
    auto bad = register_with(server, "xyz", &dials);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid PSK hex");
    EXPECT_EQ(dials, 0);
  }
  struct Case {
    const char* name;
    ExitScript script;
    std::string message;
  };
  ExitScript short_key, wrong_kind, stalled;
  short_key.registered = frame(ControlKind::Registered, kDeviceKey);  // exactly 32 bytes
  wrong_kind.registered = frame(ControlKind::AuthChallenge, concat({kDeviceKey, kDeviceKey}));
  stalled.stall = true;
  for (const Case& c : {Case{"32-byte key", short_key, "device registration failed: invalid response"},
                        Case{"wrong kind", wrong_kind, "device registration failed: invalid response"},
                        Case{"no reply", stalled, "device registration timeout"}}) {
    TestExit server(c.script);
    auto r = register_with(server);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(PrimaryAuth, ProvesTheDeviceKeyAndReceivesTokenAndAddress) {
  ExitScript spaced;
  // The spaces around the address must come back untouched: primary_auth does not trim.
  spaced.challenge = frame(ControlKind::AuthChallenge, concat({kChallenge, kToken, as_bytes(" 198.18.7.9 ")}));
  TestExit server(spaced);
  with_stream(server.exit(server.fingerprint()), [&](auto& stream) -> asio::awaitable<void> {
    auto authenticating = primary_auth(stream, kDeviceKey);
    Result<SessionGrant> grant = co_await std::move(authenticating);
    CO_ASSERT(grant.has_value());
    EXPECT_EQ(grant->session_token, kToken);
    EXPECT_EQ(grant->assigned_ip, " 198.18.7.9 ");
  });
  // The proof gets no answer, so primary_auth can return before the server has read it; wait for
  // the second frame. Its verdict is logged under the same lock and needs no wait of its own.
  for (int i = 0; i < 500 && server.log->seen().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto seen = server.log->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], frame(ControlKind::Auth, kDeviceKey));  // the first Auth carries the key itself
  std::lock_guard lk(server.log->mu);
  EXPECT_TRUE(server.log->proof_ok);
}

Result<SessionGrant> primary_with(ExitScript script) {
  TestExit server(std::move(script));
  Result<SessionGrant> out = fail("not run");
  with_stream(server.exit(server.fingerprint()), [&](auto& stream) -> asio::awaitable<void> {
    auto authenticating = primary_auth(stream, kDeviceKey, 1s);
    out = co_await std::move(authenticating);
  });
  return out;
}

TEST(PrimaryAuth, ChallengeEdges) {
  ExitScript one_char;
  // 32 + 16 + 1 = 49 bytes is the shortest challenge accepted; the 48-byte row below, with no
  // address, is refused.
  one_char.challenge = frame(ControlKind::AuthChallenge, concat({kChallenge, kToken, as_bytes("x")}));
  auto ok = primary_with(one_char);
  ASSERT_TRUE(ok) << ok.error().one_line();
  EXPECT_EQ(ok->assigned_ip, "x");

  struct Case {
    const char* name;
    ControlFrame challenge;
    bool stall;
    std::string message;
  };
  // 0x31 is valid, 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so the fault is one
  // byte long and starts at index 1, as the expected cause says.
  const Bytes not_utf8{0x31, 0xC3, 0x28};
  for (const Case& c : {
           Case{"48 bytes", frame(ControlKind::AuthChallenge, concat({kChallenge, kToken})), false,
                "invalid primary auth response"},
           Case{"Registered", frame(ControlKind::Registered, concat({kChallenge, kToken, as_bytes("1")})), false,
                "invalid primary auth response"},
           Case{"not UTF-8", frame(ControlKind::AuthChallenge, concat({kChallenge, kToken, not_utf8})), false,
                "invalid assigned IP"},
           Case{"no reply", frame(ControlKind::AuthChallenge, {}), true, "exit primary auth timeout"},
       }) {
    ExitScript script;
    script.challenge = c.challenge;
    script.stall = c.stall;
    auto r = primary_with(script);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    if (c.message == "invalid assigned IP") {
      EXPECT_EQ(r.error().causes(), std::vector<std::string>{"invalid utf-8 sequence of 1 bytes from index 1"});
    }
  }
}

Status join_with(ExitScript script, std::shared_ptr<ExitLog>* log = nullptr) {
  TestExit server(std::move(script));
  Status out = fail("not run");
  with_stream(server.exit(server.fingerprint()), [&](auto& stream) -> asio::awaitable<void> {
    auto joining = join_auth(stream, kDeviceKey, kToken);
    out = co_await std::move(joining);
  });
  if (log) *log = server.log;
  return out;
}

TEST(JoinAuth, AcceptedWhateverThePayloadOtherwiseRefused) {
  std::shared_ptr<ExitLog> log;
  EXPECT_TRUE(join_with({}, &log));
  {
    std::lock_guard lk(log->mu);
    EXPECT_TRUE(log->join_ok);
  }
  ExitScript with_payload, refused;
  with_payload.join_reply = frame(ControlKind::JoinAccepted, Bytes(100, 1));
  EXPECT_TRUE(join_with(with_payload));
  // The empty payload matches what an accepted join carries by default, so the kind alone brings
  // the refusal.
  refused.join_reply = frame(ControlKind::AuthChallenge, {});
  auto r = join_with(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected join response");
}

}  // namespace
}  // namespace tovra
