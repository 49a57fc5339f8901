// The lab exit server over loopback TLS: the exchanges, data frames both ways, a killed stream and the faults
// that act on a live connection. Client and server share the one worker of a test runtime.
#include "lab/exit_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../lab/packets.hpp"
#include "runtime/test_runtime.hpp"
#include "tls/test_pki.hpp"
#include "tunnel/frame_io.hpp"

namespace tovra::lab {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Client = asio::ssl::stream<tcp::socket>;
namespace packets = lab::packets;

const Bytes kRegistrationKey(32, 0x33);
const Bytes kDeviceKey(32, 0x44);

// An IPv4/UDP packet from `source` to `destination` with one payload byte.
Bytes udp_packet(Ipv4 source, Ipv4 destination, uint16_t source_port, uint8_t payload) {
  return packets::ipv4_packet(source, destination, packets::kUdp, packets::udp_datagram(source_port, 53, {payload}));
}

const Ipv4 kDest(198, 18, 6, 80);
const Ipv4 kFirstClient(198, 18, 7, 2);

class LabExitServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_test::CertProfile profile;
    profile.common_name = "exit.lab.test";
    profile.dns_names = {"exit.lab.test"};
    const tls_test::TestCert cert = tls_test::make_self_signed(profile);
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate(asio::buffer(cert.cert_der), asio::ssl::context::asn1);
    context->use_private_key(asio::buffer(cert.key_der), asio::ssl::context::asn1);

    ExitServerOptions options;
    options.service.registration_key = kRegistrationKey;
    options.devices = {{.key = kDeviceKey, .label = "known"}};
    options.faults_file = faults_.path();
    options.to_network = [this](ByteView packet) {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(packet.begin(), packet.end());
      changed_.notify_all();
    };
    configure(options);
    server_.emplace(runtime_.executor(), std::move(options));
    tcp::acceptor acceptor(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    on_io([&] { server_->listen(std::move(acceptor), context); });
  }
  void TearDown() override {
    on_io([this] { server_.reset(); });
  }
  virtual void configure(ExitServerOptions&) {}

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task), 20s);
  }
  template <class F>
  std::invoke_result_t<F&> on_io(F f) {
    return run([](F f) -> asio::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }
  void set_faults(std::string_view text) { std::ofstream(faults_.path(), std::ios::trunc) << text; }

  asio::awaitable<std::unique_ptr<Client>> connect() {
    const auto executor = co_await asio::this_coro::executor;
    auto client = std::make_unique<Client>(executor, client_tls_);
    co_await client->next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                                asio::use_awaitable);
    co_await client->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return client;
  }
  // Sends a control frame and reads the answer.
  static asio::awaitable<Result<ControlFrame>> ask(Client& client, ControlKind kind, Bytes payload) {
    auto writing = write_control_frame(client, kind, payload);
    const Status sent = co_await std::move(writing);
    if (!sent) co_return fail(sent.error());
    auto reading = read_control_frame(client);
    co_return co_await std::move(reading);
  }
  struct Session {
    std::unique_ptr<Client> stream;
    Bytes token;
    std::string address;
  };
  asio::awaitable<Session> primary() {
    Session s;
    s.stream = co_await connect();
    auto asking = ask(*s.stream, ControlKind::Auth, kDeviceKey);
    const Result<ControlFrame> challenge = co_await std::move(asking);
    EXPECT_TRUE(challenge && challenge->payload.size() > 48);
    if (!challenge || challenge->payload.size() <= 48) co_return s;
    s.token.assign(challenge->payload.begin() + 32, challenge->payload.begin() + 48);
    s.address.assign(challenge->payload.begin() + 48, challenge->payload.end());
    const Bytes tag = hmac_sign(kDeviceKey, ByteView(challenge->payload).first(32));
    auto proving = write_control_frame(*s.stream, ControlKind::Auth, tag);
    EXPECT_TRUE(co_await std::move(proving));
    co_return s;
  }
  asio::awaitable<std::pair<std::unique_ptr<Client>, Result<ControlFrame>>> join(ByteView token) {
    Bytes payload(token.begin(), token.end());
    const Bytes tag = hmac_sign(kDeviceKey, token);
    payload.insert(payload.end(), tag.begin(), tag.end());
    auto stream = co_await connect();
    auto asking = ask(*stream, ControlKind::Join, payload);
    Result<ControlFrame> reply = co_await std::move(asking);
    co_return std::pair(std::move(stream), std::move(reply));
  }
  static asio::awaitable<bool> send_frames(Client& client, std::vector<Bytes> packets) {
    Bytes frames;
    for (const Bytes& p : packets) append_data_frame(frames, p);
    auto writing = write_all(client, frames);
    co_return (co_await std::move(writing)).has_value();
  }
  // The next packet on the stream; the error when the stream ends.
  static asio::awaitable<Result<Bytes>> next_packet(Client& client) {
    std::array<uint8_t, 2> header{};
    auto reading = read_exact(client, header);
    if (Status got = co_await std::move(reading); !got) co_return fail(got.error());
    Bytes packet(size_t{header[0]} << 8 | header[1]);
    auto body = read_exact(client, packet);
    if (Status got = co_await std::move(body); !got) co_return fail(got.error());
    co_return packet;
  }
  // Waits until the server has written `count` packets to the network.
  std::vector<Bytes> wait_sent(size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return sent_.size() >= count; })) << sent_.size() << " sent";
    return sent_;
  }
  std::vector<StreamId> streams_of(SessionId id) {
    return on_io([&] {
      const ExitService::Session* s = server_->service().session(id);
      return s ? s->streams : std::vector<StreamId>{};
    });
  }
  // Polls the server's state on its thread until `done` holds.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (on_io([&] { return done(server_->service()); })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // One worker: everything of the server runs on one thread.
  rt::testing::TestRuntime runtime_{1};
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  tls_test::TempFile faults_{"", "exit-faults"};
  std::optional<ExitServer> server_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> sent_;
};

TEST_F(LabExitServer, RegistersAuthenticatesJoinsAndCarriesPacketsBothWays) {
  const Result<ControlFrame> registered = run([this]() -> asio::awaitable<Result<ControlFrame>> {
    auto stream = co_await connect();
    Bytes payload = kRegistrationKey;
    payload.push_back('x');
    auto asking = ask(*stream, ControlKind::Register, payload);
    co_return co_await std::move(asking);
  }());
  ASSERT_TRUE(registered.has_value()) << registered.error().one_line();
  EXPECT_EQ(registered->kind, static_cast<uint8_t>(ControlKind::Registered));
  EXPECT_EQ(registered->payload.size(), 33u);

  Session session = run(primary());
  EXPECT_EQ(session.address, "198.18.7.2");
  auto joined = run(join(session.token));
  ASSERT_TRUE(joined.second.has_value()) << joined.second.error().one_line();
  EXPECT_EQ(joined.second->kind, static_cast<uint8_t>(ControlKind::JoinAccepted));
  EXPECT_EQ(streams_of(1), (std::vector<StreamId>{0, 1}));

  // Up: a keepalive and a packet from another address are dropped; the client's own packets go out in order.
  const Bytes first = udp_packet(kFirstClient, kDest, 1000, 1);
  const Bytes second = udp_packet(kFirstClient, kDest, 1001, 2);
  EXPECT_TRUE(run(send_frames(*session.stream, {Bytes{}, udp_packet(Ipv4(198, 18, 7, 9), kDest, 1, 0), first})));
  EXPECT_TRUE(run(send_frames(*joined.first, {second})));
  const std::vector<Bytes> sent = wait_sent(2);
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre(first, second));

  // Down: the answers of one flow come on one stream of the session, whichever it is.
  const Bytes answer = udp_packet(kDest, kFirstClient, 53, 7);
  const Bytes answer2 = udp_packet(kDest, kFirstClient, 53, 8);
  on_io([&] {
    server_->from_network(answer);
    server_->from_network(answer2);
    server_->from_network(udp_packet(kDest, Ipv4(198, 18, 7, 3), 53, 9));  // nobody's
  });
  // Both answers are of one flow: they come in order on the stream the flow picks.
  Client& carrier = exit_flow_key(answer) % 2 == 0 ? *session.stream : *joined.first;
  for (const Bytes& expected : {answer, answer2}) {
    const Result<Bytes> got = run(next_packet(carrier));
    ASSERT_TRUE(got.has_value()) << got.error().one_line();
    EXPECT_EQ(*got, expected);
  }
  const ExitService::Session status = on_io([&] { return *server_->service().session(1); });
  EXPECT_EQ(status.packets_up, 2u);
  EXPECT_EQ(status.dropped_up, 1u);
  EXPECT_EQ(status.packets_down, 2u);
}

TEST_F(LabExitServer, AKilledStreamIsResetWhileItsSessionGoesOn) {
  Session session = run(primary());
  auto joined = run(join(session.token));
  ASSERT_TRUE(joined.second.has_value()) << joined.second.error().one_line();

  EXPECT_TRUE(on_io([&] { return server_->kill_stream(1, 1); }).has_value());
  const Result<Bytes> after_kill = run(next_packet(*joined.first));
  ASSERT_FALSE(after_kill.has_value());
  EXPECT_EQ(after_kill.error().kind(), IoKind::connection_reset) << after_kill.error().one_line();
  EXPECT_EQ(streams_of(1), std::vector<StreamId>{0});
  const Status again = on_io([&] { return server_->kill_stream(1, 1); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "no live stream 1 in session 1");

  // The session's packets now all take stream 0, and the client may join again.
  const Bytes answer = udp_packet(kDest, kFirstClient, 53, 1);
  on_io([&] { server_->from_network(answer); });
  const Result<Bytes> got = run(next_packet(*session.stream));
  ASSERT_TRUE(got.has_value()) << got.error().one_line();
  EXPECT_EQ(*got, answer);
  const auto rejoined = run(join(session.token));
  EXPECT_TRUE(rejoined.second.has_value());
  EXPECT_EQ(streams_of(1), (std::vector<StreamId>{0, 2}));
}

TEST_F(LabExitServer, FaultsActOnTheConnection) {
  Session session = run(primary());

  set_faults("join refuse\n");
  const auto refused = run(join(session.token));
  ASSERT_FALSE(refused.second.has_value());
  EXPECT_EQ(refused.second.error().kind(), IoKind::unexpected_eof) << refused.second.error().one_line();

  set_faults("join close-after 50\n");
  auto closing = run(join(session.token));
  ASSERT_TRUE(closing.second.has_value()) << closing.second.error().one_line();
  EXPECT_FALSE(run(next_packet(*closing.first)).has_value());  // ends by itself
  EXPECT_TRUE(eventually([](const ExitService& s) { return s.session(1)->streams == std::vector<StreamId>{0}; }));

  set_faults("auth stall\n");
  const bool stalled = run([this]() -> asio::awaitable<bool> {
    auto stream = co_await connect();
    auto writing = write_control_frame(*stream, ControlKind::Auth, kDeviceKey);
    co_await std::move(writing);
    // No answer comes while the client waits; then the client gives up and the server lets go.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer patience(executor, 200ms);
    patience.async_wait([&](boost::system::error_code ec) {
      if (!ec) stream->next_layer().close();
    });
    auto reading = read_control_frame(*stream);
    const Result<ControlFrame> reply = co_await std::move(reading);
    co_return !reply.has_value();
  }());
  EXPECT_TRUE(stalled);

  set_faults("join explode\n");  // a faults file that does not parse refuses every stream
  EXPECT_FALSE(run(join(session.token)).second.has_value());
  EXPECT_EQ(streams_of(1), std::vector<StreamId>{0});
}

// The server with short limits, and its change reports with the streams of session 1 each saw.
class LabExitServerLimits : public LabExitServer {
 protected:
  static constexpr auto kIdleLimit = 1s;
  static constexpr auto kChangeInterval = 250ms;

  void configure(ExitServerOptions& options) override {
    options.idle_limit = kIdleLimit;
    options.change_interval = kChangeInterval;
    options.on_change = [this] {  // on the server's thread
      const ExitService::Session* s = server_->service().session(1);
      std::lock_guard lock(mutex_);
      reports_.push_back(s ? s->streams.size() : 0);
    };
  }
  std::vector<size_t> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  std::vector<size_t> reports_;
};

TEST_F(LabExitServerLimits, AStreamNotHeardFromForTheIdleLimitIsClosed) {
  Session session = run(primary());
  auto silent = run(join(session.token));
  ASSERT_TRUE(silent.second.has_value()) << silent.second.error().one_line();

  // Stream 0 sends a keepalive every 100 ms until `done` holds (10 s at most), stream 1 nothing.
  const auto keep_alive_until = [&](auto done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      EXPECT_TRUE(run(send_frames(*session.stream, {Bytes{}})));
      std::this_thread::sleep_for(100ms);
    }
    return done();
  };
  EXPECT_TRUE(keep_alive_until([&] { return streams_of(1) == std::vector<StreamId>{0}; }));
  EXPECT_FALSE(run(next_packet(*silent.first)).has_value());
  // Stream 0 stays, for twice the limit and more.
  const auto later = std::chrono::steady_clock::now() + 2 * kIdleLimit;
  keep_alive_until([&] { return std::chrono::steady_clock::now() > later; });
  EXPECT_EQ(streams_of(1), std::vector<StreamId>{0});

  const Bytes answer = udp_packet(kDest, kFirstClient, 53, 1);
  on_io([&] { server_->from_network(answer); });
  const Result<Bytes> got = run(next_packet(*session.stream));
  ASSERT_TRUE(got.has_value()) << got.error().one_line();
  EXPECT_EQ(*got, answer);
}

// The same reports without the idle limit: the burst's streams stay silent, and on a busy machine the burst
// and the waits after it outlast the limit, which then closes the first streams and reports that too.
class LabExitServerReports : public LabExitServerLimits {
 protected:
  void configure(ExitServerOptions& options) override {
    LabExitServerLimits::configure(options);
    options.idle_limit = std::chrono::hours(1);
  }
};

TEST_F(LabExitServerReports, ABurstOfStreamsIsReportedAFewTimesAndTheLastReportIsComplete) {
  Session session = run(primary());
  constexpr size_t kJoins = 40;
  const size_t before = reports().size();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> joined;
  for (size_t i = 0; i < kJoins; ++i) {
    auto stream = run(join(session.token));
    ASSERT_TRUE(stream.second.has_value()) << stream.second.error().one_line();
    joined.push_back(std::move(stream.first));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < 500 && (reports().empty() || reports().back() != kJoins + 1); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<size_t> seen = reports();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kJoins + 1);
  // One report at once, then at most one per interval, and one after the last change.
  EXPECT_LE(seen.size() - before, size_t(2 + took / kChangeInterval)) << "the burst took " << took / 1ms << " ms";

  // After a quiet interval a change is reported at once, before the call that made it returns.
  std::this_thread::sleep_for(kChangeInterval + 50ms);
  const size_t quiet = reports().size();
  EXPECT_TRUE(on_io([&] { return server_->kill_stream(1, 1); }).has_value());
  EXPECT_EQ(reports().size(), quiet + 1);
  EXPECT_EQ(reports().back(), kJoins);
}

}  // namespace
}  // namespace tovra::lab
