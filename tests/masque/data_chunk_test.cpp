// Received DATA handed on where it was read: the HTTP/2 client's chunks are views into its read buffers, and the
// capsule reader cuts packets straight out of them. A scripted server decides where DATA frames and reads end.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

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

// The server's end of the connection: each read gets the next scripted piece whole (pieces are smaller than any
// read the client makes); what the client writes is dropped. Reads end once the script's sender is gone.
class ScriptedTransport final : public ByteTransport {
 public:
  explicit ScriptedTransport(rt::Receiver<Bytes> reads) : reads_(std::move(reads)) {}

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    auto next = reads_.recv();
    std::optional<Bytes> piece = co_await std::move(next);
    if (!piece) co_return size_t{0};
    if (piece->size() > buf.size()) co_return fail("scripted read of {} bytes into {}", piece->size(), buf.size());
    std::copy(piece->begin(), piece->end(), buf.begin());
    co_return piece->size();
  }
  asio::awaitable<Status> write_all(ByteView) override { co_return Status{}; }
  void close() override {}

 private:
  rt::Receiver<Bytes> reads_;
};

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4;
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

asio::awaitable<Result<ScriptedConnection>> connect_scripted() {
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::channel<Bytes>(1024);
  (void)tx.try_send(frame(kSettings, 0, 0, {}));
  (void)tx.try_send(frame(kSettings, kAck, 0, {}));  // the client's windows apply from here on
  const h2::ClientSettings settings{.initial_window_size = 4u << 20, .connection_window = 8 << 20};
  auto handshaking = h2::Connection::handshake(std::make_unique<ScriptedTransport>(std::move(rx)), settings);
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

}  // namespace
}  // namespace tovra
