// A MasqueStack whose session is bridged to a TUN device, with the Linux kernel's TCP as the peer,
// and the stream operations the tests use.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "masque/masque_stack.hpp"
#include "masque/tcp_stream.hpp"
#include "root/needs_root.hpp"
#include "runtime/test_runtime.hpp"
#include "tunbridge/kernel_peer.hpp"
#include "tunbridge/session_bridge.hpp"

namespace tovra::stack_test {

namespace net = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using tunbridge::Fd;

// Joins a MasqueStack and the kernel's TCP through a bridged session, and gives the tests
// coroutines that move and digest patterned data. A test calls start() first, since listen(),
// peer() and connect() use the bridge or the stack it creates. Coroutines then go through run(),
// which blocks the test's thread until they finish. Stream errors come back as values, not
// exceptions, so a test can check the code and the byte count together.
inline constexpr Ipv4 kStackAddress(198, 18, 60, 2);

using Io = std::tuple<error_code, std::size_t>;

inline net::awaitable<Io> read_some(MasqueTcpStream& s, std::span<uint8_t> buf) {
  co_return co_await s.async_read_some(net::buffer(buf.data(), buf.size()), net::as_tuple(net::use_awaitable));
}

inline net::awaitable<Io> write_some(MasqueTcpStream& s, std::span<const uint8_t> buf) {
  co_return co_await s.async_write_some(net::buffer(buf.data(), buf.size()), net::as_tuple(net::use_awaitable));
}

// Writes bytes [offset, offset + len) of the pattern of `seed`.
inline net::awaitable<error_code> write_pattern(MasqueTcpStream& s, uint64_t seed, std::size_t len,
                                                std::size_t offset = 0) {
  std::vector<uint8_t> chunk(1 << 18);
  // A len of 300000 goes out as 262144 and then 37856 bytes; a len of 0 writes nothing and
  // succeeds.
  for (std::size_t done = 0; done < len;) {
    std::size_t n = std::min(chunk.size(), len - done);
    // Adding offset lets a caller continue a pattern it has already written in part, so the peer
    // still sees one unbroken sequence.
    tunbridge::fill_pattern(seed, offset + done, std::span(chunk).first(n));
    Io wrote = co_await net::async_write(s, net::buffer(chunk.data(), n), net::as_tuple(net::use_awaitable));
    if (std::get<0>(wrote)) co_return std::get<0>(wrote);
    done += std::get<1>(wrote);
  }
  co_return error_code{};
}

struct StreamDrained {
  std::size_t bytes = 0;
  std::string sha256;
  error_code ec;  // what ended it (eof for the end of the stream); none when the limit was reached
};

// Reads until the end of the stream, an error or `limit` bytes.
inline net::awaitable<StreamDrained> read_to_end(MasqueTcpStream& s, std::size_t limit = SIZE_MAX) {
  StreamDrained d;
  tunbridge::Sha256 h;
  std::vector<uint8_t> buf(1 << 16);
  while (d.bytes < limit) {
    // Capping the buffer at what is left keeps later bytes in the stream for the next read. With a
    // limit of 100000, a full first read of 65536 leaves room for 34464.
    const std::span<uint8_t> room = std::span(buf).first(std::min(buf.size(), limit - d.bytes));
    Io read = co_await read_some(s, room);
    if (std::get<0>(read)) {
      d.ec = std::get<0>(read);
      break;
    }
    h.update(room.first(std::get<1>(read)));
    d.bytes += std::get<1>(read);
  }
  // The digest is set after an error too, and then covers the bytes counted before it.
  d.sha256 = h.hex();
  co_return d;
}

class KernelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { TOVRA_NEEDS_ROOT("network namespaces"); }
  void start(tunbridge::SessionBridgeConfig config = {}, ClockSource clocks = {}) {
    auto ts = tunbridge::make_test_session(rt_.executor(), kStackAddress);
    stop_rx_.emplace(ts.stop_rx);
    // The session's two halves part here: the bridge takes the packet queues and the stack takes
    // the session itself.
    auto bridge =
        tunbridge::SessionBridge::create(rt_.executor(), "stack", kStackAddress, std::move(ts.packets), config);
    ASSERT_TRUE(bridge) << bridge.error().one_line();
    bridge_ = std::move(*bridge);
    auto stack = MasqueStack::start(rt_.executor(), std::move(ts.session), std::move(clocks));
    ASSERT_TRUE(stack) << stack.error().one_line();
    stack_ = std::move(*stack);
  }

  void TearDown() override {
    // The stack goes before the bridge that carries its packets, and both go before the runtime.
    // Resetting an empty pointer does nothing, so this also holds when start() never ran.
    stack_.reset();
    bridge_.reset();
  }

  Ipv4 peer() const { return bridge_->peer_address(); }
  // Port 0 lets the kernel pick a free port, which tests read back with bound_port().
  Fd listen(int rcvbuf = 0) { return tunbridge::tcp_listen(bridge_->ns(), peer(), 0, rcvbuf); }

  Result<MasqueTcpStream> connect(uint16_t port, std::chrono::milliseconds timeout = 5s) {
    // The kernel completes handshakes for a listening socket by itself, so this can succeed before
    // anyone calls accept.
    return rt_.block_on(stack_->connect_tcp(peer(), port, timeout));
  }

  template <class T>
  T run(net::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  void pause(std::chrono::milliseconds d) {
    // The duration is a parameter, not a capture, because the coroutine keeps its parameters in
    // its own frame while captures would stay in the temporary lambda.
    rt_.block_on([](std::chrono::milliseconds d) -> net::awaitable<void> { co_await rt::sleep(d); }(d));
  }

  rt::testing::TestRuntime rt_;  // first: destroyed last, once every task has ended
  std::optional<rt::WatchReceiver<bool>> stop_rx_;
  std::unique_ptr<tunbridge::SessionBridge> bridge_;
  std::shared_ptr<MasqueStack> stack_;
};

}  // namespace tovra::stack_test
