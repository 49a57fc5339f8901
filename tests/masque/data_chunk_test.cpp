// The HTTP/2 client against a scripted server. Received DATA handed on where it was read: the client's chunks are
// views into its read buffers, and the capsule reader cuts packets straight out of them; the server decides where
// DATA frames and reads end. And the goodbye of a dropped connection, whether its transport takes it or nothing.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "masque/capsule.hpp"
#include "masque/datagram_pumps.hpp"
#include "masque/h2_client.hpp"
#include "masque/session.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::run_async;

// What the client did to its transport, in order: "write" (each write's bytes kept), "end writing", "close".
// Once `stuck` is set, writes wait until the transport closes and then fail: a peer that stopped reading.
struct WireLog {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Bytes> writes;
  std::atomic<bool> stuck{false};
  std::atomic<int> writes_waiting{0};
  std::atomic<bool> closed{false};

  void note(std::string event) {
    std::lock_guard lk(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mutex);
    return events;
  }
};

// The server's end of the connection: each read gets the next scripted piece whole (pieces are smaller than any
// read the client makes); what the client writes goes to the log, if any, and is dropped. Reads end once the
// script's sender is gone.
class ScriptedTransport final : public ByteTransport {
 public:
  explicit ScriptedTransport(rt::Receiver<Bytes> reads, std::shared_ptr<WireLog> log = nullptr)
      : reads_(std::move(reads)), log_(std::move(log)) {}

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    auto next = reads_.recv();
    std::optional<Bytes> piece = co_await std::move(next);
    if (!piece) co_return size_t{0};
    if (piece->size() > buf.size()) co_return fail("scripted read of {} bytes into {}", piece->size(), buf.size());
    std::copy(piece->begin(), piece->end(), buf.begin());
    co_return piece->size();
  }
  asio::awaitable<Status> write_all(ByteView bytes) override {
    if (!log_) co_return Status{};
    if (log_->stuck) {
      ++log_->writes_waiting;
      while (!log_->closed) co_await rt::sleep(1ms);
      co_return fail("transport closed");
    }
    log_->note("write");
    std::lock_guard lk(log_->mutex);
    log_->writes.emplace_back(bytes.begin(), bytes.end());
    co_return Status{};
  }
  asio::awaitable<Status> end_writing() override {
    if (log_) log_->note("end writing");
    co_return Status{};
  }
  void close() override {
    if (!log_) return;
    log_->note("close");
    log_->closed = true;
  }

 private:
  rt::Receiver<Bytes> reads_;
  std::shared_ptr<WireLog> log_;
};

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kGoaway = 0x7;
constexpr uint8_t kAck = 0x1, kEndHeaders = 0x4;
constexpr int32_t kStream = 1;  // the client's first request

Bytes frame(uint8_t type, uint8_t flags, int32_t stream, ByteView payload) {
  const size_t n = payload.size();
  Bytes f(9 + n);
  const uint8_t header[9] = {uint8_t(n >> 16),      uint8_t(n >> 8),       uint8_t(n),           type,           flags,
                             uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  std::copy(std::begin(header), std::end(header), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + 9);
  return f;
}

// An IPv4-looking packet of n bytes whose bytes tell where they belong.
Packet packet_of(size_t n, uint8_t tag) {
  Packet p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(tag * 31 + i);
  p[0] = 0x45;
  return p;
}

// A connection past its handshake and a CONNECT answered with 200; `reads` feeds the client.
struct ScriptedConnection {
  rt::Sender<Bytes> reads;
  h2::Connection connection;
  h2::SendRequest request;
  h2::SendStream send;
  h2::RecvStream body;
};

asio::awaitable<Result<ScriptedConnection>> connect_scripted(std::shared_ptr<WireLog> log = nullptr) {
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::channel<Bytes>(1024);
  (void)tx.try_send(frame(kSettings, 0, 0, {}));
  (void)tx.try_send(frame(kSettings, kAck, 0, {}));  // the client's windows apply from here on
  const h2::ClientSettings settings{.initial_window_size = 4u << 20, .connection_window = 8 << 20};
  auto handshaking = h2::Connection::handshake(std::make_unique<ScriptedTransport>(std::move(rx), log), settings);
  Result<h2::Handshake> shaken = co_await std::move(handshaking);
  if (!shaken) co_return fail(shaken.error());
  h2::Handshake& h = *shaken;
  TOVRA_CO_TRY(h.connection.start(ex));
  const h2::ConnectRequest connect{.authority = "edge.test:443", .headers = {}};
  h2::SendRequest::Sent sent = TOVRA_CO_TRY(h.send_request.send_connect(connect, false));
  const uint8_t status_200 = 0x88;  // HPACK: static table entry 8, ":status: 200"
  (void)tx.try_send(frame(kHeaders, kEndHeaders, kStream, ByteView(&status_200, 1)));
  auto answering = sent.response.get();
  Result<h2::Response> answered = co_await std::move(answering);
  if (!answered) co_return fail(answered.error());
  h2::Response& response = *answered;
  if (response.status != 200) co_return fail("status {}", response.status);
  co_return ScriptedConnection{std::move(tx), std::move(h.connection), std::move(h.send_request), std::move(sent.body),
                               std::move(response.body)};
}

struct SplitCase {
  const char* name;
  std::vector<size_t> packets;     // packet sizes, sent in this order as DATAGRAM capsules
  std::vector<size_t> frame_cuts;  // where DATA frames end, as offsets into the capsules' bytes
  size_t read_size = 0;            // the wire cut into reads of this many bytes; 0: one read per frame
};

// Capsule header of a 1240-byte packet: 3 bytes (type, two-byte length).
const SplitCase kSplits[] = {
    {"one capsule per frame", {1240, 300, 20}, {1243, 1545}},
    {"many capsules in one frame", std::vector<size_t>(12, 1240), {}},
    {"a capsule across two frames", {1240, 1240, 1240}, {1243 + 600}},
    {"a capsule across three frames", {1240, 1240, 1240}, {1243 + 100, 1243 + 700}},
    {"frames cut inside a capsule header", {1240, 1240, 600}, {1243 + 1, 2486 + 2}},
    {"every frame across reads", std::vector<size_t>(30, 1240), {5000, 9000, 9001, 20000, 30000}, 1000},
    {"small reads", {1240, 64, 1240, 20, 900}, {100, 2000, 2600}, 7},
};

TEST(MasqueDataChunks, CapsulesAreCutFromTheReceivedDataWhereverFramesAndReadsEnd) {
  for (const SplitCase& c : kSplits) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      auto connected = co_await connect_scripted();
      CO_ASSERT(connected.has_value());
      ScriptedConnection& conn = *connected;

      Bytes capsules;
      for (size_t i = 0; i < c.packets.size(); ++i) append_datagram_capsule(capsules, packet_of(c.packets[i], i));
      std::vector<size_t> cuts = c.frame_cuts;
      cuts.push_back(capsules.size());
      Bytes wire;
      size_t from = 0;
      for (size_t to : cuts) {
        Bytes f = frame(kData, 0, kStream, ByteView(capsules).subspan(from, to - from));
        if (c.read_size == 0) {
          CO_ASSERT(conn.reads.try_send(std::move(f)));
        } else {
          wire.insert(wire.end(), f.begin(), f.end());
        }
        from = to;
      }
      for (size_t at = 0; at < wire.size(); at += c.read_size) {
        const size_t n = std::min(c.read_size, wire.size() - at);
        CO_ASSERT(conn.reads.try_send(Bytes(wire.begin() + at, wire.begin() + at + n)));
      }

      const rt::Executor ex = co_await asio::this_coro::executor;
      auto [inbound_tx, inbound_rx] = rt::channel<Packet>(64);
      auto [stop_tx, stop_rx] = rt::watch_channel<bool>(false);
      auto pool = std::make_shared<PacketPool>(kSessionPacketCapacity);
      auto reader = rt::spawn(
          ex, capsule_reader_task(std::move(conn.body), std::move(inbound_tx),
                                  std::make_shared<std::atomic<uint64_t>>(0), pool, stop_tx, std::move(stop_rx)));
      for (size_t i = 0; i < c.packets.size(); ++i) {
        auto next = inbound_rx.recv();
        std::optional<Packet> got = co_await std::move(next);
        CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, packet_of(c.packets[i], i)) << "packet " << i;
      }
      EXPECT_TRUE(inbound_rx.looks_empty());
      stop_tx.send(true);
      co_await reader.join();
    });
  }
}

// A chunk held while far more than a read buffer's worth arrives after it keeps its bytes: the read loop writes
// only into buffers that no chunk borrows from.
TEST(MasqueDataChunks, AHeldChunkKeepsItsBytesWhileLaterReadsReuseTheBuffers) {
  run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await connect_scripted();
    CO_ASSERT(connected.has_value());
    ScriptedConnection& conn = *connected;
    const Bytes held_bytes = packet_of(5000, 1);
    CO_ASSERT(conn.reads.try_send(frame(kData, 0, kStream, held_bytes)));
    auto first = conn.body.data();
    h2::DataResult held = co_await std::move(first);
    CO_ASSERT(held && *held);
    EXPECT_TRUE(std::ranges::equal((*held)->bytes(), held_bytes));

    // 64 reads of 16000 bytes: sixteen times a read buffer, each chunk dropped as soon as it was looked at.
    constexpr int kLater = 64;
    for (int i = 0; i < kLater; ++i) {
      CO_ASSERT(conn.reads.try_send(frame(kData, 0, kStream, packet_of(16000, uint8_t(2 + i)))));
    }
    for (int i = 0; i < kLater; ++i) {
      auto next = conn.body.data();
      h2::DataResult chunk = co_await std::move(next);
      CO_ASSERT(chunk && *chunk);
      EXPECT_TRUE(std::ranges::equal((*chunk)->bytes(), packet_of(16000, uint8_t(2 + i)))) << i;
      CO_ASSERT((*chunk)->size() == 16000);
    }
    EXPECT_TRUE(std::ranges::equal((*held)->bytes(), held_bytes));
  });
}

// The frames in a run of bytes: (type, payload).
std::vector<std::pair<uint8_t, Bytes>> frames_in(ByteView bytes) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  for (size_t at = 0; at + 9 <= bytes.size();) {
    const size_t n = size_t{bytes[at]} << 16 | size_t{bytes[at + 1]} << 8 | bytes[at + 2];
    const size_t end = std::min(at + 9 + n, bytes.size());
    out.emplace_back(bytes[at + 3], Bytes(bytes.begin() + at + 9, bytes.begin() + end));
    at = end;
  }
  return out;
}

// A dropped connection says GOAWAY without an error and ends its writing (close_notify over TLS) before it closes
// its transport, so that the peer can tell the end from a crash; handles see it closed at once.
TEST(MasqueH2Client, ADroppedConnectionSaysGoawayAndEndsWritingBeforeItCloses) {
  run_async([&]() -> asio::awaitable<void> {
    auto log = std::make_shared<WireLog>();
    auto connecting = connect_scripted(log);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected.has_value());
    ScriptedConnection& conn = *connected;
    { h2::Connection dropped = std::move(conn.connection); }
    EXPECT_FALSE(conn.send.send_data(h2::SharedBytes{}, false)) << "handles see the connection closed at once";
    CO_ASSERT_EVENTUALLY(log->closed);
    const std::vector<std::string> events = log->seen();
    CO_ASSERT(events.size() >= 3u);
    EXPECT_EQ(events[events.size() - 3], "write");
    EXPECT_EQ(events[events.size() - 2], "end writing");
    EXPECT_EQ(events.back(), "close");
    std::lock_guard lk(log->mutex);
    const auto last = frames_in(log->writes.back());
    CO_ASSERT(!last.empty());
    EXPECT_EQ(last.back().first, kGoaway);
    const Bytes& goaway = last.back().second;
    CO_ASSERT(goaway.size() >= 8u);
    EXPECT_TRUE(std::all_of(goaway.begin() + 4, goaway.begin() + 8, [](uint8_t b) { return b == 0; }))
        << "error code NO_ERROR";
  });
}

// A peer that stopped reading cannot hold the end up: a goodbye that does not go out is given up after a short
// while, and the transport closes all the same.
TEST(MasqueH2Client, ADroppedConnectionClosesATransportThatTakesNothing) {
  run_async([&]() -> asio::awaitable<void> {
    auto log = std::make_shared<WireLog>();
    auto connecting = connect_scripted(log);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected.has_value());
    ScriptedConnection& conn = *connected;
    log->stuck = true;
    { h2::Connection dropped = std::move(conn.connection); }
    CO_ASSERT_EVENTUALLY(log->writes_waiting > 0);
    CO_ASSERT_EVENTUALLY(log->closed);  // well within the 5 s this waits
    const std::vector<std::string> events = log->seen();
    EXPECT_EQ(std::count(events.begin(), events.end(), "end writing"), 0);
  });
}

}  // namespace
}  // namespace tovra
