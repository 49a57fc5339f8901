// Bulk TCP throughput through the whole userspace path: MasqueTcpStream -> StreamState -> packet pump
// -> userspace stack -> session queues -> TUN bridge -> Linux kernel, each way, beside kernel-to-kernel
// TCP over a veth pair with MTU 1280, in one run. Prints MB/s and the ratio to the kernel. Needs root.
//
//   masque_stack_throughput [MiB per direction, default 256]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "masque/masque_stack.hpp"
#include "masque/tcp_stream.hpp"
#include "netns/netns.hpp"
#include "runtime/test_runtime.hpp"
#include "tunbridge/kernel_peer.hpp"
#include "tunbridge/session_bridge.hpp"

using namespace tovra;
using namespace std::chrono_literals;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Times the same number of bytes over two paths, one path after the other, and divides the rates.
// In each of the four transfers a helper thread accepts the connection on a listener that already
// exists, while the main thread connects. The clock starts before the connect and stops when the
// receiving side has its bytes, so data still sitting in a sender's buffers doesn't count as
// delivered. Setup failures end the process through `die`, but a short transfer on the stack path
// only prints a warning.
constexpr Ipv4 kStackAddress(198, 18, 60, 2);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "masque_stack_throughput: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns 0 when the query fails too, so a 0 in the table can also mean that the count was
// unavailable.
uint32_t kernel_retransmissions(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_total_retrans : 0;
}

// Fills one 256 KiB chunk up front and sends it again and again, which keeps pattern generation
// out of the loop. The last write is cut to what is left. Returns false on the first write error.
net::awaitable<bool> write_bytes(MasqueTcpStream& s, std::size_t len) {
  std::vector<uint8_t> chunk(1 << 18);
  tunbridge::fill_pattern(1, 0, chunk);
  for (std::size_t done = 0; done < len;) {
    std::size_t n = std::min(chunk.size(), len - done);
    auto wrote = co_await net::async_write(s, net::buffer(chunk.data(), n), net::as_tuple(net::use_awaitable));
    if (std::get<0>(wrote)) co_return false;
    done += std::get<1>(wrote);
  }
  co_return true;
}

// An error and an end of stream both just end the loop; the caller finds out by comparing the
// returned count with `len`.
net::awaitable<std::size_t> read_bytes(MasqueTcpStream& s, std::size_t len) {
  std::vector<uint8_t> buf(1 << 18);
  std::size_t done = 0;
  while (done < len) {
    auto read = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (std::get<0>(read)) break;
    done += std::get<1>(read);
  }
  co_return done;
}

struct Figures {
  double up = 0;    // MB/s toward the kernel peer (a -> b on veth)
  double down = 0;  // MB/s from it
  // Counted only while the kernel peer sends, in the down direction.
  uint32_t kernel_retx = 0;
};

Figures through_stack(std::size_t len) {
  Figures r;
  rt::testing::TestRuntime rt(3);
  auto ts = tunbridge::make_test_session(rt.executor(), kStackAddress);
  // The bridge takes the packet side and the stack the session side of the same test session,
  // which joins the two.
  auto bridge = tunbridge::SessionBridge::create(rt.executor(), "bench", kStackAddress, std::move(ts.packets));
  if (!bridge) die(bridge.error().one_line());
  auto stack = MasqueStack::start(rt.executor(), std::move(ts.session));
  if (!stack) die(stack.error().one_line());
  Ipv4 peer = (*bridge)->peer_address();
  tunbridge::Fd listener = tunbridge::tcp_listen((*bridge)->ns(), peer);
  uint16_t port = tunbridge::bound_port(listener.get());

  {  // up: the stack writes, the kernel reads
    std::atomic<double> took{0};
    auto start = Clock::now();
    std::thread kernel([&] {
      tunbridge::Fd c = tunbridge::tcp_accept(listener.get(), 5s);
      auto got = tunbridge::drain(c.get(), len);
      took = seconds_since(start);
      if (got.bytes != len) std::fprintf(stderr, "warning: kernel got %zu of %zu bytes\n", got.bytes, len);
    });
    auto stream = rt.block_on((*stack)->connect_tcp(peer, port, 5s));
    if (!stream) die(stream.error().one_line());
    if (!rt.block_on(write_bytes(*stream, len), 600s)) std::fprintf(stderr, "warning: upload failed\n");
    // The join has to come before `took` is read. `stream` lives until the end of this block, so
    // it stays open while the kernel side is still draining.
    kernel.join();
    r.up = static_cast<double>(len) / took / 1e6;
  }
  {  // down: the kernel writes, the stack reads
    std::atomic<uint32_t> retx{0};
    std::thread kernel([&] {
      tunbridge::Fd c = tunbridge::tcp_accept(listener.get(), 5s);
      tunbridge::send_pattern(c.get(), 2, len);
      // Has to be read while the socket is open; it covers the retransmissions up to the return of
      // `send_pattern`.
      retx = kernel_retransmissions(c.get());
      ::shutdown(c.get(), SHUT_WR);
      std::vector<uint8_t> sink(4096);
      // Keeps the connection open until the stack's side goes away; both a close (0) and a reset
      // (-1) end the loop.
      while (::recv(c.get(), sink.data(), sink.size(), 0) > 0) {
      }
    });
    auto start = Clock::now();
    auto stream = rt.block_on((*stack)->connect_tcp(peer, port, 5s));
    if (!stream) die(stream.error().one_line());
    std::size_t got = rt.block_on(read_bytes(*stream, len), 600s);
    double took = seconds_since(start);
    if (got != len) std::fprintf(stderr, "warning: stack got %zu of %zu bytes\n", got, len);
    r.down = static_cast<double>(len) / took / 1e6;
    { MasqueTcpStream dropped = std::move(*stream); }  // the kernel sees a reset and its reader ends
    // Joining before the stream is dropped would hang, because the thread waits in `recv` for that
    // drop.
    kernel.join();
    r.kernel_retx = retx;
  }
  // Releases the stack and then the bridge while `rt`, whose executor both were given, still
  // exists.
  stack->reset();
  bridge->reset();
  return r;
}

// Kernel to kernel over veth with MTU 1280.
Figures through_veth(std::size_t len) {
  Figures r;
  auto pair = netns::LinkedPair::create("bench");
  if (!pair) die(pair.error().one_line());
  // Both ends need the smaller MTU. It leaves at most 1280 - 20 - 20 = 1240 bytes of TCP payload
  // per packet.
  for (auto* ns : {&pair->a, &pair->b}) {
    if (auto done = ns->ip({"link", "set", "veth0", "mtu", "1280"}); !done) die(done.error().one_line());
  }
  Ipv4 b_address(198, 18, 0, 2);
  tunbridge::Fd listener = tunbridge::tcp_listen(pair->b, b_address);
  uint16_t port = tunbridge::bound_port(listener.get());
  // A socket belongs to the network namespace it is created in, so `socket` has to run inside `a`;
  // the descriptor then works from outside as well.
  auto connect = [&] {
    return tunbridge::Fd(pair->a.run([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(b_address.value());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) die("veth connect");
      return fd;
    }));
  };
  // The client in `a` connects both times and only the sender changes: 0 is a -> b, 1 is b -> a.
  for (int direction = 0; direction < 2; ++direction) {
    auto start = Clock::now();
    // A plain double is enough: the server thread writes it, and it is read only after the join.
    double took = 0;
    std::thread server([&] {
      tunbridge::Fd c = tunbridge::tcp_accept(listener.get(), 5s);
      if (direction == 0) {
        tunbridge::drain(c.get(), len);
        took = seconds_since(start);
      } else {
        tunbridge::send_pattern(c.get(), 2, len);
        r.kernel_retx += kernel_retransmissions(c.get());
      }
    });
    tunbridge::Fd client = connect();
    if (direction == 0) {
      tunbridge::send_pattern(client.get(), 1, len);
      server.join();
      r.up = static_cast<double>(len) / took / 1e6;
    } else {
      tunbridge::drain(client.get(), len);
      // Here the main thread is the receiver, so the rate is taken before the join, which would
      // add the server's wind-down.
      r.down = static_cast<double>(len) / seconds_since(start) / 1e6;
      server.join();
    }
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number parses as 0 and so ends in the usage message below.
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) die("usage: masque_stack_throughput [MiB per direction]");
  // MiB in, decimal MB/s out: 256 MiB is 268435456 bytes, so a transfer of 2 s prints as 134.2
  // MB/s.
  std::size_t len = mib << 20;

  Figures stack = through_stack(len);
  Figures veth = through_veth(len);

  std::printf("%zu MiB per direction, MTU 1280\n", mib);
  std::printf("%-44s %10s %10s %12s\n", "path", "up MB/s", "down MB/s", "kernel retx");
  std::printf("%-44s %10.1f %10.1f %12u\n", "MasqueTcpStream + pump + stack <-> kernel", stack.up, stack.down,
              stack.kernel_retx);
  std::printf("%-44s %10.1f %10.1f %12u\n", "kernel <-> kernel, veth", veth.up, veth.down, veth.kernel_retx);
  // Below 1 the stack is slower than the kernel: 0.50 means half its rate.
  std::printf("%-44s %10.2f %10.2f\n", "ratio stack / veth", stack.up / veth.up, stack.down / veth.down);
  return 0;
}
