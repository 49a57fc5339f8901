// TCP streams through the stack, with the Linux kernel's TCP as the peer.
#include <malloc.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "crypto/tls_stream.hpp"
#include "masque/masque_stack_internal.hpp"
#include "stack_kernel_fixture.hpp"
#include "tls/test_pki.hpp"
#include "tls/tls_server.hpp"

namespace tovra::stack_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tunbridge::drain;
using tunbridge::pattern_sha256;
using tunbridge::send_pattern;

// Writes back whatever it reads until the connection ends.
void echo(int fd) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !tunbridge::send_all(fd, std::span(buf).first(static_cast<std::size_t>(n)))) return;
  }
}

class MasqueStackStream : public KernelPeerTest {
 protected:
  void TearDown() override {
    stream_.reset();
    // The test's stream is gone, and its reset ends the echo while the stack still runs.
    if (echo_peer_.valid()) echo_peer_.wait();
    KernelPeerTest::TearDown();
  }

  // Connects through the stack and accepts the connection on the kernel's side.
  void connect_both() {
    Fd listener = listen();
    std::promise<Fd> accepted;
    std::jthread acceptor([&] { accepted.set_value(tunbridge::tcp_accept(listener.get(), 5s)); });
    auto stream = connect(tunbridge::bound_port(listener.get()));
    ASSERT_TRUE(stream) << stream.error().one_line();
    stream_.emplace(std::move(*stream));
    kernel_ = accepted.get_future().get();
    ASSERT_TRUE(kernel_);
  }

  // Connects through the stack to a kernel socket that echoes what it reads until the connection ends.
  Result<MasqueTcpStream> connect_echo() {
    Fd listener = listen();
    const uint16_t port = tunbridge::bound_port(listener.get());
    echo_peer_ = std::async(std::launch::async, [listener = std::move(listener)] {
      Fd c = tunbridge::tcp_accept(listener.get(), 5s);
      if (c) echo(c.get());
    });
    return connect(port);
  }

  // A read waits while `cut` ends the connection; it and a later write fail with `text` and these
  // conditions.
  void expect_cut(const std::function<void()>& cut, boost::system::errc::errc_t read_errc,
                  boost::system::errc::errc_t write_errc, const std::string& text) {
    std::vector<uint8_t> buf(100);
    auto reading = rt::spawn(rt_.executor(), read_some(*stream_, buf));
    pause(100ms);
    EXPECT_FALSE(reading.is_finished());
    cut();
    auto r = run(reading.join());
    ASSERT_TRUE(r);
    auto [rec, rn] = *r;
    EXPECT_TRUE(rec == read_errc) << rec.message();
    EXPECT_EQ(rec.message(), text);
    EXPECT_EQ(rn, 0u);
    auto [wec, wn] = run(write_some(*stream_, buf));
    EXPECT_TRUE(wec == write_errc) << wec.message();
    EXPECT_EQ(wec.message(), text);
  }

  std::optional<MasqueTcpStream> stream_;
  Fd kernel_;
  std::future<void> echo_peer_;
};

TEST_F(MasqueStackStream, EchoRoundTripAndEmptyOperations) {
  start();
  auto stream = connect_echo();
  ASSERT_TRUE(stream) << stream.error().one_line();

  auto [wec, wn] = run(write_some(*stream, {}));
  EXPECT_FALSE(wec);
  EXPECT_EQ(wn, 0u);
  auto [rec, rn] = run(read_some(*stream, {}));
  EXPECT_FALSE(rec);
  EXPECT_EQ(rn, 0u);

  EXPECT_FALSE(run(write_pattern(*stream, 5, 100000)));
  stream->flush();
  auto back = run(read_to_end(*stream, 100000));
  EXPECT_FALSE(back.ec) << back.ec.message();
  EXPECT_EQ(back.bytes, 100000u);
  EXPECT_EQ(back.sha256, pattern_sha256(5, 100000));
  EXPECT_EQ(stream->stack(), stack_);
}

// This process's resident memory (VmRSS) in bytes, once the allocator has given back what it holds unused.
std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

TEST_F(MasqueStackStream, AStreamGoneIdleGivesItsBufferMemoryBackEachTime) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory in quarantine and malloc_trim does not reach it, so the
  // process's resident size no longer shows what the stream's buffers give back.
  GTEST_SKIP() << "measures the process's resident memory, which the sanitizer's allocator holds";
#endif
  start();
  auto stream = connect_echo();
  ASSERT_TRUE(stream) << stream.error().one_line();
  // 4 MiB each way run through every buffer of the stream and its socket (2 MiB of them together).
  constexpr std::size_t kBytes = 4 << 20;
  auto transfer = [&](uint64_t seed) {
    auto writing = rt::spawn(rt_.executor(), write_pattern(*stream, seed, kBytes));
    auto back = run(read_to_end(*stream, kBytes));
    EXPECT_FALSE(run(writing.join()).value_or(error_code{}));
    EXPECT_EQ(back.sha256, pattern_sha256(seed, kBytes));
  };
  auto resident_falls_to = [&](std::size_t level) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (resident_bytes() > level && std::chrono::steady_clock::now() < deadline) pause(100ms);
    return resident_bytes() <= level;
  };

  transfer(9);
  const std::size_t busy = resident_bytes();
  ASSERT_TRUE(resident_falls_to(busy - (1 << 20))) << "busy: " << busy;
  const std::size_t idle = resident_bytes();

  // Used again, the buffers grow again; idle again, they are given back again. The fall is measured from this
  // transfer's own peak, as the first one's: the session's reuse caches (up to 512 KiB of capsule batches) may
  // have grown in it and stay, more so when a busy machine let the outbound queue fill.
  transfer(10);
  const std::size_t busy_again = resident_bytes();
  EXPECT_GT(busy_again, idle + (1 << 20));
  EXPECT_TRUE(resident_falls_to(busy_again - (1 << 20)))
      << "idle: " << idle << ", busy again: " << busy_again << ", now: " << resident_bytes();
}

TEST_F(MasqueStackStream, RefusedPortFailsTheHandshakeAsClosed) {
  start();
  Fd listener = listen();
  uint16_t port = tunbridge::bound_port(listener.get());
  listener.reset();  // the kernel answers the SYN with a reset
  auto stream = connect(port);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "TCP handshake failed (Closed)");
}

TEST_F(MasqueStackStream, ReceiveQueueStopsAt262144WhileTheUserDoesNotRead) {
  start();
  Fd listener = listen();
  constexpr std::size_t kSent = 2 << 20;
  std::promise<int> accepted;
  std::promise<void> done;
  std::jthread peer_side([&, finished = done.get_future()] {
    Fd c = tunbridge::tcp_accept(listener.get(), 5s);
    accepted.set_value(c.get());
    if (c) send_pattern(c.get(), 3, kSent);
    finished.wait_for(10s);  // stays open until everything was read
  });
  auto stream = connect(tunbridge::bound_port(listener.get()));
  ASSERT_TRUE(stream) << stream.error().one_line();
  int kernel_fd = accepted.get_future().get();
  pause(500ms);

  // 1 MiB waits in the socket and 256 KiB in the stream; the window is closed and the kernel keeps
  // the rest.
  EXPECT_GT(tunbridge::unsent_bytes(kernel_fd), 256 * 1024);
  std::vector<uint8_t> big(1 << 20);
  auto [ec, n] = run(read_some(*stream, big));
  ASSERT_FALSE(ec);
  EXPECT_EQ(n, 262144u);

  tunbridge::Sha256 h;
  h.update(std::span(big).first(n));
  auto rest = run(read_to_end(*stream, kSent - n));
  EXPECT_FALSE(rest.ec) << rest.ec.message();
  EXPECT_EQ(n + rest.bytes, kSent);
  // Reassemble the digest of everything: read again from the pattern to compare.
  std::vector<uint8_t> tail(kSent - n);
  tunbridge::fill_pattern(3, n, tail);
  tunbridge::Sha256 expected_rest;
  expected_rest.update(tail);
  EXPECT_EQ(rest.sha256, expected_rest.hex());
  std::vector<uint8_t> head(n);
  tunbridge::fill_pattern(3, 0, head);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), big.begin()));
  done.set_value();
}

TEST_F(MasqueStackStream, WritesTakeAtMost262144AndWaitForRoom) {
  start();
  Fd listener = listen(32 * 1024);
  constexpr std::size_t kTotal = 2 << 20;
  std::promise<void> go;
  auto peer_side = std::async(std::launch::async, [&, go_now = go.get_future()] {
    Fd c = tunbridge::tcp_accept(listener.get(), 5s);
    go_now.wait();  // reads nothing until then
    return drain(c.get(), kTotal);
  });
  auto stream = connect(tunbridge::bound_port(listener.get()));
  ASSERT_TRUE(stream) << stream.error().one_line();

  std::vector<uint8_t> chunk(300000);
  tunbridge::fill_pattern(9, 0, chunk);
  auto [ec, n] = run(write_some(*stream, chunk));
  ASSERT_FALSE(ec);
  EXPECT_EQ(n, 262144u);

  // Keep writing while the peer reads nothing: the stream and the socket's 512 KiB fill, then a
  // write waits (and is cancelled here without taking anything).
  std::size_t accepted = n;
  bool waited = false;
  for (int i = 0; i < 200 && !waited; ++i) {
    std::vector<uint8_t> more(65536);
    tunbridge::fill_pattern(9, accepted, more);
    auto r = run(rt::timeout(300ms, write_some(*stream, more)));
    if (!r) {
      waited = true;
    } else {
      ASSERT_FALSE(std::get<0>(*r));
      accepted += std::get<1>(*r);
    }
  }
  EXPECT_TRUE(waited);
  EXPECT_GE(accepted, 262144u + 524288u);
  EXPECT_LT(accepted, kTotal);

  go.set_value();
  EXPECT_FALSE(run(write_pattern(*stream, 9, kTotal - accepted, accepted)));
  auto got = peer_side.get();
  EXPECT_EQ(got.bytes, kTotal);
  EXPECT_EQ(got.sha256, pattern_sha256(9, kTotal));
}

TEST_F(MasqueStackStream, UnderlayClosedDeliversBufferedBytesThenFails) {
  start();
  Fd listener = listen();
  std::promise<int> sent;
  std::promise<void> done;
  std::jthread peer_side([&, finished = done.get_future()] {
    Fd c = tunbridge::tcp_accept(listener.get(), 5s);
    if (c) send_pattern(c.get(), 4, 10000);
    sent.set_value(c.get());
    finished.wait_for(10s);
  });
  auto stream = connect(tunbridge::bound_port(listener.get()));
  ASSERT_TRUE(stream) << stream.error().one_line();
  auto first = run(read_to_end(*stream, 1000));
  ASSERT_EQ(first.bytes, 1000u);
  // The other 9000 bytes have arrived once the stack has acknowledged them all: it acknowledges what it received
  // in the pass that moves it to the stream.
  const int kernel_fd = sent.get_future().get();
  ASSERT_GE(kernel_fd, 0);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       tunbridge::unsent_bytes(kernel_fd) > 0 && std::chrono::steady_clock::now() < until;)
    pause(5ms);
  ASSERT_EQ(tunbridge::unsent_bytes(kernel_fd), 0);

  bridge_->close_underlay();
  for (int i = 0; i < 200 && stack_->is_alive(); ++i) pause(10ms);
  EXPECT_FALSE(stack_->is_alive());

  std::vector<uint8_t> buf(65536);
  auto [ec, n] = run(read_some(*stream, buf));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 9000u);
  std::vector<uint8_t> expected(9000);
  tunbridge::fill_pattern(4, 1000, expected);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));

  auto [rec, rn] = run(read_some(*stream, buf));
  EXPECT_TRUE(rec.failed()) << "a failed read is no success";
  EXPECT_TRUE(rec == boost::system::errc::connection_reset) << rec.message();
  EXPECT_EQ(rec.message(), "MASQUE underlay closed");
  EXPECT_EQ(rn, 0u);
  auto [wec, wn] = run(write_some(*stream, buf));
  EXPECT_TRUE(wec.failed());
  EXPECT_TRUE(wec == boost::system::errc::broken_pipe) << wec.message();
  EXPECT_EQ(wec.message(), "MASQUE underlay closed");
  EXPECT_EQ(wn, 0u);

  auto late = connect(80);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "MASQUE underlay is closed");
  done.set_value();
}

TEST_F(MasqueStackStream, ConnectThatTimesOutLeavesNoConnectionBehind) {
  start({.to_stack = {.delay = 300ms}});
  Fd listener = listen();
  uint16_t port = tunbridge::bound_port(listener.get());
  auto stream = connect(port, 100ms);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), fmt::format("MASQUE TCP connect to 198.18.60.1:{} timed out", port));

  pause(1s);  // the answer has come and gone
  EXPECT_FALSE(tunbridge::tcp_accept(listener.get(), 0ms)) << "the late socket must not stand";
  auto again = connect(port);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_TRUE(tunbridge::tcp_accept(listener.get(), 2s));
}

TEST_F(MasqueStackStream, PeerCloseEndsTheReadSideOnly) {
  start();
  Fd listener = listen();
  auto peer_side = std::async(std::launch::async, [&] {
    Fd c = tunbridge::tcp_accept(listener.get(), 5s);
    send_pattern(c.get(), 6, 100000);
    ::shutdown(c.get(), SHUT_WR);
    return drain(c.get(), 50000);
  });
  auto stream = connect(tunbridge::bound_port(listener.get()));
  ASSERT_TRUE(stream) << stream.error().one_line();

  auto got = run(read_to_end(*stream));
  EXPECT_EQ(got.ec, net::error::eof) << got.ec.message();
  EXPECT_EQ(got.bytes, 100000u);
  EXPECT_EQ(got.sha256, pattern_sha256(6, 100000));
  std::vector<uint8_t> buf(100);
  for (int i = 0; i < 2; ++i) {
    auto [ec, n] = run(read_some(*stream, buf));
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_EQ(n, 0u);
  }

  EXPECT_FALSE(run(write_pattern(*stream, 7, 50000))) << "our side stays open";
  auto theirs = peer_side.get();
  EXPECT_EQ(theirs.bytes, 50000u);
  EXPECT_EQ(theirs.sha256, pattern_sha256(7, 50000));
}

// A reset is no end of stream: the waiting reader and later writers learn that the transfer was cut.
TEST_F(MasqueStackStream, PeerResetFailsAWaitingReadAndLaterWrites) {
  start();
  connect_both();
  auto reset = [&] {
    tunbridge::set_linger_zero(kernel_.get());
    kernel_.reset();
  };
  expect_cut(reset, boost::system::errc::connection_reset, boost::system::errc::broken_pipe,
             "TCP connection reset by peer");
}

// The stack gives up on a peer that stays silent for 20 s (its clock is moved here): a timeout, not
// an end of stream, and the peer gets a reset.
TEST_F(MasqueStackStream, SilentPeerTimesTheStreamOut) {
  auto ahead = std::make_shared<std::atomic<std::chrono::steady_clock::duration>>();
  start({}, ClockSource{.mono = [ahead] { return std::chrono::steady_clock::now() + ahead->load(); }});
  connect_both();
  auto silence = [&] {
    *ahead = kSocketTimeout + 1s;
    stream_->flush();  // wakes the pump, which finds its timer run out
  };
  expect_cut(silence, boost::system::errc::timed_out, boost::system::errc::timed_out, "TCP connection timed out");
  EXPECT_EQ(tunbridge::drain(kernel_.get()).error, ECONNRESET);
}

TEST_F(MasqueStackStream, DroppingTheStreamResetsTheKernelConnection) {
  start();
  Fd listener = listen();
  auto peer_side = std::async(std::launch::async, [&] {
    Fd c = tunbridge::tcp_accept(listener.get(), 5s);
    return drain(c.get());
  });
  {
    auto stream = connect(tunbridge::bound_port(listener.get()));
    ASSERT_TRUE(stream) << stream.error().one_line();
    EXPECT_FALSE(run(write_pattern(*stream, 8, 1 << 20)));
  }
  auto got = peer_side.get();
  EXPECT_EQ(got.error, ECONNRESET);
  EXPECT_LE(got.bytes, std::size_t{1} << 20);
}

// Limits that only catch a hang: on a busy machine 24 handshakes at once may take seconds.
constexpr std::chrono::seconds kPatience{30};

// Accepts `n` connections on the kernel's side and echoes each on a thread of its own.
std::jthread accept_echoes(const Fd& listener, int n) {
  return std::jthread([&listener, n] {
    std::vector<std::jthread> echoes;
    for (int i = 0; i < n; ++i) {
      Fd c = tunbridge::tcp_accept(listener.get(), kPatience);
      if (!c) return;
      echoes.emplace_back([c = std::move(c)] { echo(c.get()); });
    }
  });
}

TEST_F(MasqueStackStream, ManyStreamsAtOnce) {
  start();
  Fd listener = listen();
  constexpr int kStreams = 24;
  constexpr std::size_t kBytes = 200000;
  std::jthread acceptor = accept_echoes(listener, kStreams);
  uint16_t port = tunbridge::bound_port(listener.get());

  auto one = [](std::shared_ptr<MasqueStack> stack, Ipv4 peer, uint16_t port, int i) -> net::awaitable<bool> {
    auto stream = co_await stack->connect_tcp(peer, port, kPatience);
    if (!stream) co_return false;
    auto [wrote, back] = co_await (write_pattern(*stream, 100 + i, kBytes) && read_to_end(*stream, kBytes));
    co_return !wrote && back.bytes == kBytes && back.sha256 == pattern_sha256(100 + i, kBytes);
  };
  std::vector<rt::JoinHandle<bool>> tasks;
  for (int i = 0; i < kStreams; ++i) tasks.push_back(rt::spawn(rt_.executor(), one(stack_, peer(), port, i)));
  int ok = 0;
  for (auto& t : tasks) {
    auto r = run(t.join());
    ok += r && *r;
  }
  EXPECT_EQ(ok, kStreams);
}

// The pump looks only at streams that changed: a stream left alone among many idle ones is still served
// when its user writes, and its echo comes back, while the others stay open.
TEST_F(MasqueStackStream, AStreamAmongManyIdleOnesIsServedWhenItsUserWrites) {
  start();
  Fd listener = listen();
  constexpr int kStreams = 64;
  constexpr int kActive = 37;
  constexpr std::size_t kBytes = 100000;
  std::jthread acceptor = accept_echoes(listener, kStreams);
  std::vector<MasqueTcpStream> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto stream = connect(tunbridge::bound_port(listener.get()));
    ASSERT_TRUE(stream) << i << ": " << stream.error().one_line();
    streams.push_back(std::move(*stream));
  }
  pause(200ms);  // every handshake has settled; the pump has nothing to do
  MasqueTcpStream& active = streams[kActive];
  EXPECT_FALSE(run(write_pattern(active, 9, kBytes)));
  auto back = run(read_to_end(active, kBytes));
  EXPECT_FALSE(back.ec) << back.ec.message();
  EXPECT_EQ(back.bytes, kBytes);
  EXPECT_EQ(back.sha256, pattern_sha256(9, kBytes));
  streams.clear();  // the kernel's echoes see resets and end
}

TEST_F(MasqueStackStream, TlsRunsOnTheStreamUnchanged) {
  start();
  auto cert = tls_test::make_self_signed({.common_name = "edge.test", .dns_names = {"edge.test"}});
  tls_test::TlsServerOptions options{
      .cert = cert.cert_der, .key = cert.key_der, .alpn = {"http/1.1"}, .bind_address = peer().to_string()};
  auto server = bridge_->ns().run([&] { return std::make_unique<tls_test::TlsTestServer>(options); });

  auto stream = connect(server->port());
  ASSERT_TRUE(stream) << stream.error().one_line();
  TlsStream<MasqueTcpStream> tls(std::move(*stream), build_pinning_tls_connector());
  auto hs = run(tls.handshake("edge.test"));
  ASSERT_TRUE(hs) << hs.error().one_line();
  EXPECT_EQ(tls.alpn(), "http/1.1");
  EXPECT_EQ(tls.peer_certificate_der(), cert.cert_der);

  auto exchange = [](TlsStream<MasqueTcpStream>& tls) -> net::awaitable<bool> {
    std::vector<uint8_t> out(300000), in(300000);
    tunbridge::fill_pattern(12, 0, out);
    auto write_all = [&]() -> net::awaitable<error_code> {
      auto [ec, n] = co_await net::async_write(tls, net::buffer(out), net::as_tuple(net::use_awaitable));
      co_return ec;
    };
    auto read_all = [&]() -> net::awaitable<error_code> {
      auto [ec, n] = co_await net::async_read(tls, net::buffer(in), net::as_tuple(net::use_awaitable));
      co_return ec;
    };
    auto [wrote, read] = co_await (write_all() && read_all());
    co_return !wrote && !read && in == out;
  };
  EXPECT_TRUE(run(exchange(tls)));
}

}  // namespace
}  // namespace tovra::stack_test
