// The TLS stream against OpenSSL servers: records split over many reads and writes, large writes, both ends of
// a stream, a session ticket in pieces, the close, a read aborted while it waits, and the ciphertext buffers'
// memory.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "crypto/encoding.hpp"
#include "crypto/tls_stream.hpp"
#include "runtime/test_runtime.hpp"
#include "tls/byte_server.hpp"
#include "tls/test_pki.hpp"
#include "tls/tls_server.hpp"

namespace tovra {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using rt::testing::run_async;
using tls_test::TlsServerOptions;
using tls_test::TlsTestServer;

// A socket that hands over at most `read_limit` bytes per read and takes at most `write_limit` per write, so
// that every record crosses many reads and writes of the next layer.
class TrickleStream {
 public:
  using executor_type = tcp::socket::executor_type;
  // Both limits must be above zero: a read or write of no bytes completes at once and moves
  // nothing, so the TLS layer above would make no progress.
  TrickleStream(tcp::socket socket, size_t read_limit, size_t write_limit)
      : socket_(std::move(socket)), read_limit_(read_limit), write_limit_(write_limit) {}
  executor_type get_executor() { return socket_.get_executor(); }
  // Counts ciphertext waiting in the socket, not plaintext. The abort test uses it to know that
  // the server's bytes have arrived before it starts its read.
  size_t available() const { return socket_.available(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // Only the first buffer of the sequence is used, cut to the smaller of its own size and the
    // limit: 16384 bytes of space with a limit of 5 give a read of at most 5 bytes. Short reads
    // are legal for async_read_some, so the caller has to come back for the rest.
    return socket_.async_read_some(asio::buffer(*asio::buffer_sequence_begin(buffers), read_limit_),
                                   std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // The same cut for writes. A layer above that took one completed async_write_some for the
    // whole buffer would lose everything past write_limit_, and the echo would show it.
    return socket_.async_write_some(asio::buffer(*asio::buffer_sequence_begin(buffers), write_limit_),
                                    std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  size_t read_limit_;
  size_t write_limit_;
};

// The settings that the TlsTestServer tests share. What a server does with a connection comes from
// the handler passed beside them; without one it echoes.
TlsServerOptions serving(const tls_test::TestCert& cert) {
  TlsServerOptions options;
  options.cert = cert.cert_der;
  options.key = cert.key_der;
  options.alpn = {"h2"};
  return options;
}

// The limits go to the Stream constructor after the socket: none for a plain tcp::socket, two for
// a TrickleStream. A failed handshake is recorded here and gives nullopt, so callers have to check
// the result before using it. A failed TCP connect throws instead.
template <class Stream, class... Limits>
asio::awaitable<std::optional<TlsStream<Stream>>> connect(const TlsTestServer& server, Limits... limits) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server.endpoint(), asio::use_awaitable);
  // The socket is connected before it is wrapped, so the TrickleStream limits apply to TLS bytes
  // alone.
  TlsStream<Stream> tls(Stream(std::move(socket), limits...), build_pinning_tls_connector());
  auto shaking = tls.handshake("localhost");
  Status status = co_await std::move(shaking);
  EXPECT_TRUE(status) << status.error().one_line();
  if (!status) co_return std::nullopt;
  // The stream is moved only now, with the handshake complete and no operation started on it that
  // could still refer to the old object.
  co_return std::move(tls);
}

// Writes `sent` while reading the echo at the same time (one read and one write in flight at once).
template <class Stream>
asio::awaitable<Bytes> echo_concurrently(TlsStream<Stream>& tls, const Bytes& sent) {
  // Sized up front because async_read runs until its buffer is full: the size is what tells it how
  // much echo to expect.
  Bytes received(sent.size());
  // Empty means not completed yet, which a plain error_code could not tell from success, as its
  // default value is "no error".
  std::optional<error_code> wrote;
  std::optional<error_code> read;
  // The read must not wait for the write to end. The server echoes as it goes, so with 300000
  // bytes and nobody reading, the socket buffers could fill in both directions and each side would
  // wait for the other.
  asio::async_write(tls, asio::buffer(sent), [&](error_code ec, size_t) { wrote = ec; });
  asio::async_read(tls, asio::buffer(received), [&](error_code ec, size_t) { read = ec; });
  auto both = [&] { return wrote && read; };
  const bool done = co_await rt::testing::eventually(both, 20s);
  EXPECT_TRUE(done);
  // An empty result also fails the comparison in callers that check it, since they send at least
  // one byte.
  if (!done) co_return Bytes{};
  EXPECT_FALSE(*wrote) << wrote->message();
  EXPECT_FALSE(*read) << read->message();
  co_return received;
}

// Echoes like the default handler, asking the client for a new key before each answer: the client's reads then
// produce records of their own (its key update) while its writes go on.
tls_test::ConnectionHandler echo_asking_key_updates() {
  return [](tls_test::ServerSession& session, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    std::array<char, 16384> buf;
    for (;;) {
      // as_tuple turns the error into a value, so the client's close ends the loop by a plain
      // return and not by an exception.
      auto reading = session.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      auto read = co_await std::move(reading);
      if (std::get<0>(read)) co_return;
      (void)SSL_key_update(session.native_handle(), SSL_KEY_UPDATE_REQUESTED);
      // SSL_key_update only schedules its message; this write sends it ahead of the echoed bytes.
      // That is why the call comes before the write. A request obliges the client to answer with a
      // key update of its own, so every chunk echoed can make the client's reading side produce
      // output.
      auto writing =
          asio::async_write(session, asio::buffer(buf, std::get<1>(read)), asio::as_tuple(asio::use_awaitable));
      auto wrote = co_await std::move(writing);
      if (std::get<0>(wrote)) co_return;
    }
  };
}

// Each case compares the echo with what was sent, so a byte lost, repeated or moved at a record or
// read boundary fails it. Both servers are declared before the table, which holds references to
// them.
TEST(TlsStream, EchoesWhateverTheSizeOfTheWritesAndHowTheNextLayerCutsTheBytes) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  TlsTestServer echo(serving(cert));
  TlsTestServer updating(serving(cert), echo_asking_key_updates());
  struct Case {
    const char* name;
    size_t read_limit;
    size_t write_limit;
    size_t size;
    const TlsTestServer& server;
  };
  // A record carries at most 16384 bytes of plaintext, so 16385 needs a second record for its last
  // byte, and 300000 needs at least 19 (18 * 16384 = 294912). A read limit of 5 is the length of a
  // record header: a read can end exactly between header and body. With a limit of 1, an echo of
  // 40000 bytes takes more than 40000 reads.
  const Case cases[] = {
      {"one byte", 65536, 65536, 1, echo},
      {"a full record", 65536, 65536, 16384, echo},
      {"a record and a byte", 65536, 65536, 16385, echo},
      {"many records", 65536, 65536, 300000, echo},
      {"one byte per read, 7 per write", 1, 7, 40000, echo},
      {"a record header per read", 5, 1000, 70000, echo},
      {"key updates", 65536, 65536, 300000, updating},
      {"key updates, 3 bytes per read and write", 3, 3, 40000, updating},
  };
  for (const Case& c : cases) {
    run_async(
        [&]() -> asio::awaitable<void> {
          auto connecting = connect<TrickleStream>(c.server, c.read_limit, c.write_limit);
          auto tls = co_await std::move(connecting);
          CO_ASSERT(tls);
          // Random content has no pattern to hide a mistake: with repeating bytes, a piece
          // delivered twice or out of order could still compare equal.
          const Bytes sent = random_bytes(c.size).value();
          auto echoing = echo_concurrently(*tls, sent);
          const Bytes received = co_await std::move(echoing);
          EXPECT_TRUE(received == sent) << c.name;
        },
        1);
  }
}

TEST(TlsStream, OneWriteTakesSeveralRecordsAndCompletesOnceTheyAreSent) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  TlsTestServer server(serving(cert));
  run_async(
      [&]() -> asio::awaitable<void> {
        // The write limit forces the next layer to be called many times for one write: 65536 bytes
        // of plaintext alone need 22 writes of 3000.
        auto connecting = connect<TrickleStream>(server, size_t{65536}, size_t{3000});
        auto tls = co_await std::move(connecting);
        CO_ASSERT(tls);
        const Bytes sent = random_bytes(200000).value();
        // Calls async_write_some itself, since asio::async_write would repeat it until all 200000
        // bytes were gone and hide how much a single call takes.
        auto writing = tls->async_write_some(asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
        auto wrote = co_await std::move(writing);
        const error_code ec = std::get<0>(wrote);
        const size_t n = std::get<1>(wrote);
        CO_ASSERT(!ec);
        EXPECT_EQ(n, TlsStream<TrickleStream>::kMaxWriteSize);  // four records, sent 3000 bytes at a time
        // Sized by what the write took, not by what was offered: the server echoes only those
        // bytes, and a read for all 200000 would wait for data that never comes.
        Bytes received(n);
        auto reading = asio::async_read(*tls, asio::buffer(received), asio::use_awaitable);
        co_await std::move(reading);
        EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
      },
      1);
}

TEST(TlsStream, ReadsSmallerThanARecordTakeItPieceByPiece) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  TlsTestServer server(serving(cert));
  run_async(
      [&]() -> asio::awaitable<void> {
        auto connecting = connect<tcp::socket>(server);
        auto tls = co_await std::move(connecting);
        CO_ASSERT(tls);
        const Bytes sent = random_bytes(50000).value();
        // All is written before the first read, so the echo has to wait in buffers along the way.
        // A much larger size would need a concurrent reader, as in echo_concurrently.
        auto writing = asio::async_write(*tls, asio::buffer(sent), asio::use_awaitable);
        co_await std::move(writing);
        Bytes received;
        while (received.size() < sent.size()) {
          // 777 does not divide a full record: 16384 = 21 * 777 + 67. What a read leaves of a
          // decrypted record has to be kept for the next one, even when no new ciphertext arrives.
          std::array<uint8_t, 777> piece{};
          auto reading = tls->async_read_some(asio::buffer(piece), asio::use_awaitable);
          const size_t n = co_await std::move(reading);
          // A read may return fewer than 777 bytes; only the first n belong to the data, the rest
          // of the piece is still zero.
          received.insert(received.end(), piece.begin(), piece.begin() + n);
        }
        EXPECT_TRUE(received == sent);
      },
      1);
}

// Sends "bye" and ends the connection: with close_notify or by dropping the socket.
tls_test::ConnectionHandler say_bye(bool close_notify) {
  // The flag is captured by value because the handler runs after say_bye has returned.
  return [close_notify](tls_test::ServerSession& session, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    co_await asio::async_write(session, asio::buffer(std::string_view("bye")), asio::as_tuple(asio::use_awaitable));
    if (close_notify) co_await session.async_shutdown(asio::as_tuple(asio::use_awaitable));
  };
}

// A close_notify marks an intended end, and without it the data may have been cut short. The
// stream has to keep the two apart by error code, though Error gives both the same kind.
TEST(TlsStream, EndsReadsWithEofAfterCloseNotifyAndAsTruncatedWithoutIt) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  const std::pair<bool, error_code> cases[] = {{true, asio::error::eof}, {false, asio::ssl::error::stream_truncated}};
  for (const auto& [close_notify, expected] : cases) {
    TlsTestServer server(serving(cert), say_bye(close_notify));
    run_async(
        [&]() -> asio::awaitable<void> {
          auto connecting = connect<tcp::socket>(server);
          auto tls = co_await std::move(connecting);
          CO_ASSERT(tls);
          // Exactly the length of "bye", so this read completes on the data alone and the next one
          // meets nothing but the end of the stream.
          std::array<char, 3> bye{};
          auto reading = asio::async_read(*tls, asio::buffer(bye), asio::use_awaitable);
          co_await std::move(reading);
          EXPECT_EQ(std::string_view(bye.data(), bye.size()), "bye");
          std::array<char, 16> more{};
          auto ending = tls->async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
          auto ended = co_await std::move(ending);
          const error_code ec = std::get<0>(ended);
          const size_t n = std::get<1>(ended);
          EXPECT_EQ(ec, expected) << "close_notify " << close_notify << ": " << ec.message();
          EXPECT_EQ(n, 0u);
          EXPECT_EQ(Error::from_error_code(ec).kind(), IoKind::unexpected_eof);
        },
        1);
  }
}

// The server's side of a loopback connection, played by the test with a ByteServer: what the server writes
// leaves only when the test sends it.
struct PlayedServer {
  PlayedServer(tcp::socket s, const tls_test::TestCert& cert, const tls_test::ByteServerOptions& options)
      : socket(std::move(s)), tls(cert, options) {}

  // The socket carries ciphertext only. The ByteServer does no I/O: bytes received here go in
  // through receive, and what it wants sent comes out through take_output or take_records.
  tcp::socket socket;
  tls_test::ByteServer tls;

  // Carries the handshake until the server's side is done; what the server wrote after it stays unsent.
  asio::awaitable<void> handshake() {
    // In the first round the server has nothing to say before the client's hello, so the write is
    // empty and completes at once. The loop ends without another take_output, which leaves the
    // records of the last step, such as session tickets, for the test to take.
    std::array<uint8_t, 16384> buf;
    while (!tls.handshake()) {
      const Bytes out = tls.take_output();
      auto sending = asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      co_await std::move(sending);
      auto receiving = socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
      const size_t n = co_await std::move(receiving);
      tls.receive(ByteView(buf.data(), n));
    }
  }
  // Sends the bytes as they are, without encrypting: callers pass records the ByteServer already
  // made. They must stay alive until the send has been awaited.
  asio::awaitable<void> send(ByteView bytes) {
    auto sending = asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    co_await std::move(sending);
  }
  // Reads until n bytes of plaintext came.
  asio::awaitable<std::string> read(size_t n) {
    // May return more than n bytes, as whatever a read decrypts is appended whole. A socket read
    // that brings only part of a record may add nothing, and the loop goes on.
    std::string plaintext;
    std::array<uint8_t, 16384> buf;
    while (plaintext.size() < n) {
      auto receiving = socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
      const size_t got = co_await std::move(receiving);
      tls.receive(ByteView(buf.data(), got));
      const Bytes more = tls.read();
      plaintext.append(more.begin(), more.end());
    }
    co_return plaintext;
  }
};

// A TLS 1.3 server sends its session ticket after the handshake; a large one in small records reaches the client in
// pieces. A write that starts while a read holds the first piece needs the rest before OpenSSL writes again.
TEST(TlsStream, AWriteWaitsForTheRestOfASessionTicketThatCameInPart) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  run_async(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket socket(ex);
        // One coroutine can await the connect before the accept: the acceptor is already
        // listening, so the system completes the connection and queues it.
        auto connecting = socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await std::move(connecting);
        auto accepting = acceptor.async_accept(asio::use_awaitable);
        tcp::socket accepted = co_await std::move(accepting);
        // 4096 / 512 = 8, so the padding alone calls for about eight records, well above the three
        // required below. With a single ticket, its last piece leaves no other message that could
        // hold up the write.
        const tls_test::ByteServerOptions large_ticket{.max_fragment = 512, .tickets = 1, .ticket_padding = 4096};
        PlayedServer server(std::move(accepted), cert, large_ticket);
        TlsStream<tcp::socket> tls(std::move(socket), build_pinning_tls_connector());
        // Each side of the handshake waits for the other's bytes, so the client's runs as a task
        // of its own while this coroutine plays the server.
        auto client_handshake = rt::spawn(ex, tls.handshake("localhost"));
        auto server_handshake = server.handshake();
        co_await std::move(server_handshake);
        auto joining = client_handshake.join();
        auto shaken = co_await std::move(joining);
        CO_ASSERT(shaken.has_value() && *shaken);
        const std::vector<Bytes> ticket = server.tls.take_records();
        // One piece goes to the waiting read and at least two follow the start of the write, so
        // the write has to last through more than one arrival.
        CO_ASSERT(ticket.size() >= 3u);

        // Held by shared_ptr and copied into both handlers, so that the buffer and the results
        // outlive this coroutine if a failed check ends it while an operation is pending.
        struct Outcome {
          std::array<uint8_t, 64> buf{};
          std::optional<std::pair<error_code, size_t>> read, wrote;
        };
        auto outcome = std::make_shared<Outcome>();
        tls.async_read_some(asio::buffer(outcome->buf),
                            [outcome](error_code ec, size_t n) { outcome->read.emplace(ec, n); });
        // With part of a post-handshake message read, OpenSSL is back in its handshake state and
        // SSL_in_init returns 1. The write must start in that state, or it would go straight
        // through and test nothing.
        auto first_piece = server.send(ticket.front());
        co_await std::move(first_piece);
        // The read has taken the first piece and waits for the rest of the message.
        CO_ASSERT_EVENTUALLY(SSL_in_init(tls.native_handle()) == 1);
        const std::string_view ping = "ping";
        tls.async_write_some(asio::buffer(ping), [outcome](error_code ec, size_t n) { outcome->wrote.emplace(ec, n); });
        // Starts at 1 because the first piece has been sent. The order must hold: the records are
        // encrypted in sequence, and one out of place would not decrypt.
        for (size_t i = 1; i < ticket.size(); ++i) {
          auto piece = server.send(ticket[i]);
          co_await std::move(piece);
        }
        CO_ASSERT_EVENTUALLY(outcome->wrote.has_value());
        EXPECT_FALSE(outcome->wrote->first) << outcome->wrote->first.message();
        // Stops here on an error, since the server would otherwise wait below for a ping that was
        // never sent.
        CO_ASSERT(!outcome->wrote->first);
        EXPECT_EQ(outcome->wrote->second, ping.size());
        auto receiving = server.read(ping.size());
        EXPECT_EQ(co_await std::move(receiving), ping);
        EXPECT_FALSE(outcome->read.has_value()) << "a ticket is no data for the read";

        // This completes the read started before the ticket: it has to survive both the ticket and
        // the write that ran meanwhile.
        server.tls.write("pong");
        const Bytes pong = server.tls.take_output();
        auto answer = server.send(pong);
        co_await std::move(answer);
        CO_ASSERT_EVENTUALLY(outcome->read.has_value());
        EXPECT_FALSE(outcome->read->first) << outcome->read->first.message();
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(outcome->buf.data()), outcome->read->second), "pong");
      },
      1);
}

// Reads until the client's close_notify (or its end), then ends: with a close_notify of its own, or by dropping
// the connection.
tls_test::ConnectionHandler read_then_end(bool close_notify) {
  return [close_notify](tls_test::ServerSession& session, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    std::array<char, 4096> buf;
    for (;;) {
      auto reading = session.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      auto read = co_await std::move(reading);
      // The client's close_notify arrives as an error of the read, so this is the normal way out
      // of the loop and not only the failure path.
      if (std::get<0>(read)) break;
    }
    if (close_notify) {
      auto closing = session.async_shutdown(asio::as_tuple(asio::use_awaitable));
      co_await std::move(closing);
    }
  };
}

// Once the client has sent its own close_notify, a peer that just drops the connection is no error
// for the shutdown, whereas a read that meets the same end reports truncation.
TEST(TlsStream, ShutdownSucceedsWhenThePeerAnswersWithCloseNotifyOrEndsTheStream) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  for (const bool close_notify : {true, false}) {
    TlsTestServer server(serving(cert), read_then_end(close_notify));
    run_async(
        [&]() -> asio::awaitable<void> {
          auto connecting = connect<tcp::socket>(server);
          auto tls = co_await std::move(connecting);
          CO_ASSERT(tls);
          auto closing = tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
          auto closed = co_await std::move(closing);
          const error_code ec = std::get<0>(closed);
          EXPECT_FALSE(ec) << "the peer's close_notify " << close_notify << ": " << ec.message();
          // Success alone could also come from a shutdown that sent nothing; the flag shows that a
          // close_notify was produced.
          EXPECT_TRUE(SSL_get_shutdown(tls->native_handle()) & SSL_SENT_SHUTDOWN);
        },
        1);
  }
}

// Sends "hello" once the handshake is done, then echoes.
tls_test::ConnectionHandler hello_then_echo() {
  return [](tls_test::ServerSession& session, const tls_test::ServerConnection& c) -> asio::awaitable<void> {
    auto greeting =
        asio::async_write(session, asio::buffer(std::string_view("hello")), asio::as_tuple(asio::use_awaitable));
    co_await std::move(greeting);
    auto echoing = tls_test::echo_handler()(session, c);
    co_await std::move(echoing);
  };
}

TEST(TlsStream, AnAbortedReadEndsAndLeavesTheStreamUsable) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  TlsTestServer quiet(serving(cert));
  TlsTestServer greeting(serving(cert), hello_then_echo());
  // Waiting: the server has nothing to send. Between reads: the greeting has arrived and comes a byte per read of
  // the next layer, the abort falls between two of them.
  const std::pair<const char*, const TlsTestServer*> cases[] = {{"waiting", &quiet}, {"between reads", &greeting}};
  for (const auto& [name, server] : cases) {
    run_async(
        [&]() -> asio::awaitable<void> {
          // A byte per read stretches even a short record: in TLS 1.3 the 5 bytes of "hello"
          // travel as 27 (header 5, content type 1, tag 16), so the abort finds a record half
          // read.
          auto connecting = connect<TrickleStream>(*server, size_t{1}, size_t{65536});
          auto tls = co_await std::move(connecting);
          CO_ASSERT(tls);
          const bool greets = server == &greeting;
          if (greets) CO_ASSERT_EVENTUALLY(tls->next_layer().available() >= 5);
          asio::cancellation_signal abort;
          std::optional<error_code> aborted;
          std::array<uint8_t, 64> buf{};
          tls->async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(
                                                      abort.slot(), [&](error_code ec, size_t) { aborted = ec; }));
          if (!greets) {
            auto ex = co_await asio::this_coro::executor;
            // Lets handlers already queued run before this coroutine goes on, so that the read is
            // really waiting when the abort comes. The check after it shows that the read had not
            // ended by itself.
            auto yielding = asio::post(ex, asio::use_awaitable);
            co_await std::move(yielding);
            EXPECT_FALSE(aborted) << name;
          }
          abort.emit(asio::cancellation_type::terminal);
          CO_ASSERT_EVENTUALLY(aborted.has_value());
          EXPECT_EQ(*aborted, asio::error::operation_aborted) << name;
          // Bytes the aborted read had already taken from the socket must not be lost: the next
          // read has to give the greeting from its first letter. Reading it here also keeps it out
          // of the echo compared below.
          if (greets) {
            std::array<char, 5> hello{};
            auto reading = asio::async_read(*tls, asio::buffer(hello), asio::use_awaitable);
            co_await std::move(reading);
            EXPECT_EQ(std::string_view(hello.data(), hello.size()), "hello");
          }
          const Bytes sent = random_bytes(5000).value();
          auto echoing = echo_concurrently(*tls, sent);
          const Bytes received = co_await std::move(echoing);
          EXPECT_TRUE(received == sent) << name;
        },
        1);
  }
}

TEST(TlsStream, GivesTheCiphertextPagesBackWhenBulkTrafficEnds) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  TlsTestServer server(serving(cert));
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  run_async(
      [&]() -> asio::awaitable<void> {
        auto connecting = connect<tcp::socket>(server);
        auto tls = co_await std::move(connecting);
        CO_ASSERT(tls);
        // The test tells two states apart: at most 2 pages when idle and more than 4 during bulk
        // traffic. The gap keeps a page more or less from blurring them.
        EXPECT_LE(tls->buffer_resident_bytes(), 2 * page) << "after the handshake";
        const Bytes large = random_bytes(300000).value();
        auto bulk = echo_concurrently(*tls, large);
        co_await std::move(bulk);
        const TimePoint bulk_ended = Clock::now();
        const size_t bulk_resident = tls->buffer_resident_bytes();
        EXPECT_GT(bulk_resident, 4 * page) << "during bulk traffic";
        const Bytes little = random_bytes(100).value();
        auto small = echo_concurrently(*tls, little);
        co_await std::move(small);
        // A small exchange right after bulk traffic keeps the pages (bulk may go on); checked only when the
        // machine was quick enough to finish it inside the quiet period.
        if (Clock::now() - bulk_ended < detail::CipherBuffer::kBulkQuiet / 2) {
          EXPECT_EQ(tls->buffer_resident_bytes(), bulk_resident) << "right after bulk traffic";
        }
        // Once bulk traffic has stayed away for the quiet period, the next small exchange gives them back.
        const TimePoint deadline = Clock::now() + 30s;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Time alone does not release the pages, so each round pauses and then makes a small
        // exchange. 100 bytes must not count as bulk traffic, or every round would start the quiet
        // period anew. At the deadline the loop ends and the check after it fails.
        while (tls->buffer_resident_bytes() > 2 * page && Clock::now() < deadline) {
          pause.expires_after(100ms);
          auto paused = pause.async_wait(asio::use_awaitable);
          co_await std::move(paused);
          auto again = echo_concurrently(*tls, little);
          co_await std::move(again);
        }
        EXPECT_LE(tls->buffer_resident_bytes(), 2 * page) << "after bulk traffic stayed away";
        // Half the period leaves room for the clock: bulk_ended is read after the echo completed,
        // later than the stream's last large transfer, so the time measured here can be shorter
        // than the quiet period.
        EXPECT_GE(Clock::now() - bulk_ended, detail::CipherBuffer::kBulkQuiet / 2) << "pages given back too early";
      },
      1);
}

}  // namespace
}  // namespace tovra
