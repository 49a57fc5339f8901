// Bulk TCP throughput of the userspace stack against the Linux kernel over a TUN device (MTU 1280),
// beside kernel-to-kernel TCP over a veth pair with MTU 1280, in one run. Prints Mbit/s, the ratio,
// retransmissions on both sides and the stack thread's CPU time. Needs root (namespaces).
//
//   netstack_throughput [MiB per direction, default 512]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns.hpp"
#include "tun_harness.hpp"

using namespace tovra;
using namespace tovra::netstack;
using namespace tovra::netstack::harness;

namespace {

// Binary megabytes for the sizes, while mbps reports decimal megabits: 1 MiB moved in one second
// comes out as 8.39 Mbit/s.
constexpr uint64_t MiB = 1024 * 1024;

// Results of one run. A field left at zero means it was not measured: a direction without bytes
// keeps a rate of 0, and run_veth leaves the stack counters, cpu_s and wall_s untouched.
struct Figures {
  double up_mbps = 0;    // toward the kernel peer (or a -> b on veth)
  double down_mbps = 0;  // from the kernel peer
  uint64_t stack_retx = 0;
  uint64_t stack_spurious = 0;
  uint64_t kernel_retx = 0;
  double cpu_s = 0;  // CPU time of the thread that ran the stack
  double wall_s = 0;
};

// Adds user and system time of the calling thread alone, so it has to be read on the thread that
// does the work. Only the difference between two readings is used.
double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A zero or negative duration gives 0 instead of an infinite or negative rate. That happens when
// an end time was never recorded and still holds its initial 0.
double mbps(uint64_t bytes, double seconds) { return seconds > 0 ? double(bytes) * 8 / seconds / 1e6 : 0; }

// The kernel's count of segments this socket has resent. It needs an open descriptor, so callers
// read it before close(); if the query fails the count is reported as 0.
uint32_t kernel_retransmissions(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_total_retrans : 0;
}

// The stack over a fresh TUN link: `up` bytes from the stack to the kernel and `down` bytes back,
// at the same time when both are non-zero.
Figures run_stack(uint64_t up, uint64_t down) {
  Figures f;
  auto link = TunLink::create("nsbench");
  if (!link) {
    std::fprintf(stderr, "TUN link: %s\n", link.error().one_line().c_str());
    std::exit(1);
  }
  uint16_t port = 0;
  // The listener has to exist before the stack connects, since the port used in connect() below
  // comes from here.
  auto listener = (*link)->listen(&port);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().one_line().c_str());
    std::exit(1);
  }
  StackDriver d((*link)->tun());
  TcpSocket sock(1 * MiB, 512 * 1024);
  if (!sock.connect(d.iface, kKernelAddress, port, 40000)) std::exit(1);
  StackTransfer ours;
  // The socket moves into the driver's set, so from here on it is reached only through the handle.
  ours.handle = d.sockets.add(std::move(sock));
  ours.to_send = up;
  ours.discard_received = true;

  KernelTransfer theirs;
  theirs.to_send = down;
  theirs.check = false;
  // Written by the peer thread and read after join(). It stays 0 if no connection was accepted,
  // which makes the upward duration zero or negative and the rate 0.
  std::atomic<int64_t> kernel_done_at{0};
  // The kernel end runs on its own thread with blocking calls, which also keeps its CPU time out
  // of the stack's figure. It holds references to locals of this function, so it must be joined
  // before they are read or go out of scope.
  std::thread peer([&] {
    int fd = accept_one(*listener, 10'000);
    if (fd < 0) return;
    set_io_timeout(fd, 60);
    theirs.run(fd);
    // Taken as soon as the transfer returns, so that the query and close() that follow do not
    // count as transfer time.
    kernel_done_at = StackDriver::clock_us();
    theirs.retransmissions = kernel_retransmissions(fd);
    ::close(fd);
  });

  int64_t start = 0;
  int64_t down_done = 0;
  double cpu0 = thread_cpu_seconds();
  // The first callback moves data and takes timestamps, the second decides when the run is over,
  // and the last argument is a deadline 120 seconds from now in microseconds.
  d.run(
      [&] {
        TcpSocket& s = d.sockets.get(ours.handle);
        // Timing begins when the connection is first seen established, which leaves the handshake
        // out. Zero stands for "not started yet", so the value is set once.
        if (start == 0 && s.state() == TcpState::established) start = StackDriver::clock_us();
        ours.service(s);
        // With data expected, the downward direction ends when all bytes are in and the peer has
        // finished its stream. With down == 0 the condition already holds on the first call; that
        // early time is harmless because no downward rate is computed and wall_s takes the later
        // of the two ends.
        if (down_done == 0 && ours.received == down && (down == 0 || ours.peer_finished))
          down_done = StackDriver::clock_us();
      },
      [&] {
        // Both streams must have ended and the socket must have finished closing. time_wait is
        // accepted as an end so that the run does not sit through that state's timer.
        auto st = d.sockets.get(ours.handle).state();
        return ours.peer_finished && ours.send_done() && (st == TcpState::closed || st == TcpState::time_wait);
      },
      StackDriver::clock_us() + 120'000'000);
  f.cpu_s = thread_cpu_seconds() - cpu0;
  peer.join();
  ::close(*listener);
  // The upward direction is timed on the receiving side: the kernel peer's end time, not the
  // moment the stack handed over its last byte.
  int64_t end_up = kernel_done_at.load();
  f.wall_s = double(std::max(end_up, down_done) - start) / 1e6;
  if (up) f.up_mbps = mbps(up, double(end_up - start) / 1e6);
  if (down) f.down_mbps = mbps(down, double(down_done - start) / 1e6);
  const TcpStats& st = d.sockets.get(ours.handle).stats();
  f.stack_retx = st.retransmitted_segments;
  f.stack_spurious = st.spurious_retransmissions;
  f.kernel_retx = theirs.retransmissions;
  // The rates above divide the requested sizes, so they hold only if both sides received
  // everything. A shortfall is printed, and the figures are still returned.
  if (ours.received != down || theirs.received != up)
    std::fprintf(stderr, "warning: incomplete transfer (stack got %llu of %llu, kernel got %llu of %llu)\n",
                 (unsigned long long)ours.received, (unsigned long long)down, (unsigned long long)theirs.received,
                 (unsigned long long)up);
  return f;
}

// Kernel to kernel over a veth pair with MTU 1280: `up` bytes a -> b and `down` bytes b -> a.
Figures run_veth(uint64_t up, uint64_t down, bool no_gso) {
  Figures f;
  auto pair = netns::LinkedPair::create("nsbench");
  if (!pair) {
    std::fprintf(stderr, "veth: %s\n", pair.error().one_line().c_str());
    std::exit(1);
  }
  // Both ends get the smaller MTU before any socket exists. With no_gso the device also accepts
  // just one segment of at most 1280 bytes at a time, so the kernel cannot pass large buffers down
  // and split them late.
  for (auto* ns : {&pair->a, &pair->b}) {
    std::vector<std::string> args = {"link", "set", "veth0", "mtu", "1280"};
    if (no_gso) args.insert(args.end(), {"gso_max_size", "1280", "gso_max_segs", "1"});
    if (auto r = ns->ip(args); !r) {
      std::fprintf(stderr, "veth setup: %s\n", r.error().one_line().c_str());
      // A failed setup command returns all-zero figures instead of ending the program; main tests
      // for a zero rate to leave out the no-GSO row and its ratios.
      return f;
    }
  }
  // A socket stays in the network namespace it was created in. Only its creation has to happen
  // inside the pair's namespaces; accept and connect can later be called from outside them.
  int listener = pair->b.run([] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5001);
    sa.sin_addr.s_addr = htonl(Ipv4(198, 18, 0, 2).value());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 4) < 0) return -1;
    return fd;
  });
  int client = pair->a.run([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (listener < 0 || client < 0) std::exit(1);
  // The seeds are crossed: the send seed of each side is the receive seed of the other.
  KernelTransfer a{.send_seed = 1, .recv_seed = 2, .to_send = up, .check = false};
  KernelTransfer b{.send_seed = 2, .recv_seed = 1, .to_send = down, .check = false};
  std::atomic<int64_t> a_done{0}, b_done{0};
  std::thread server([&] {
    int fd = accept_one(listener, 10'000);
    if (fd < 0) return;
    b.run(fd);
    b_done = StackDriver::clock_us();
    b.retransmissions = kernel_retransmissions(fd);
    ::close(fd);
  });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5001);
  sa.sin_addr.s_addr = htonl(Ipv4(198, 18, 0, 2).value());
  // The clock starts before connect(), so these times include the handshake, unlike those of
  // run_stack.
  int64_t start = StackDriver::clock_us();
  if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) std::exit(1);
  a.run(client);
  a_done = StackDriver::clock_us();
  a.retransmissions = kernel_retransmissions(client);
  // The other side's results are plain fields written by the server thread, so they may be read
  // only after this join.
  server.join();
  ::close(client);
  ::close(listener);
  // a's run ends when b's stream ended (b -> a done); b's run ends when a's stream ended.
  if (up) f.up_mbps = mbps(up, double(b_done - start) / 1e6);
  if (down) f.down_mbps = mbps(down, double(a_done - start) / 1e6);
  // Each socket counts only the segments it resent itself, so the sum covers both directions.
  f.kernel_retx = a.retransmissions + b.retransmissions;
  return f;
}

// Two stacks joined in memory (no kernel, no system calls): the cost of the stack itself.
class MemoryLink final : public Device {
 public:
  std::size_t mtu() const override { return 1280; }
  // Hands out the same token each time and never refuses, so the queue has no limit of its own;
  // run_memory empties it on every pass.
  TxToken* transmit(StackInstant) override { return &token_; }
  std::vector<std::vector<uint8_t>> queue;

 private:
  struct Token final : TxToken {
    explicit Token(MemoryLink& l) : link(l) {}
    // Appends a buffer of the exact packet length and lets the stack write straight into it. The
    // reference from back() is used before another append could move the elements.
    void consume(std::size_t len, PacketWriter write) override {
      link.queue.emplace_back(len);
      write(link.queue.back());
    }
    // Nothing to free: the token is a member of the link and lives as long as it does.
    void release() noexcept override {}
    MemoryLink& link;
  };
  // Bound to this very object. A copied link would carry a token that still fills the original's
  // queue.
  Token token_{*this};
};

double run_memory(uint64_t bytes) {
  // The far side is a second stack whose socket "connects" back (simultaneous open).
  Interface a(InterfaceConfig{.random_seed = 1}, StackInstant(0)),
      b(InterfaceConfig{.random_seed = 2}, StackInstant(0));
  a.set_address(Ipv4(198, 18, 9, 1));
  a.set_default_route(Ipv4(198, 18, 9, 2));
  b.set_address(Ipv4(198, 18, 9, 2));
  b.set_default_route(Ipv4(198, 18, 9, 1));
  SocketSet sa, sb;
  TcpSocket x(1 * MiB, 512 * 1024), y(1 * MiB, 512 * 1024);
  // The port pairs mirror each other: x goes from 5002 to 5001 and y from 5001 to 5002. Each
  // side's SYN therefore matches the other's socket, and no listener is needed.
  if (!x.connect(a, Ipv4(198, 18, 9, 2), 5001, 5002) || !y.connect(b, Ipv4(198, 18, 9, 1), 5002, 5001)) std::exit(1);
  SocketHandle hx = sa.add(std::move(x)), hy = sb.add(std::move(y));
  MemoryLink to_b, to_a;
  std::vector<uint8_t> chunk(256 * 1024, 0x5a), sink(256 * 1024);
  uint64_t sent = 0, received = 0;
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = thread_cpu_seconds();
  // Each pass carries one round trip: fill x, move a's packets to b, read from y, then move b's
  // answers back to a. Both stacks see the same time within a pass.
  while (received < bytes) {
    StackInstant now(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
    TcpSocket& sx = sa.get(hx);
    // Tops up the send buffer until it is full. The min trims the last chunk so that exactly
    // `bytes` are sent, and `sent` grows by what send() accepted, which may be less than offered.
    while (sent < bytes && sx.send_free() > 0 && sx.state() == TcpState::established)
      sent += sx.send(std::span<const uint8_t>(chunk).first(std::min<uint64_t>(chunk.size(), bytes - sent)));
    while (a.egress(now, to_b, sa)) {
    }
    for (auto& p : to_b.queue)
      if (auto r = b.ingress(now, p, sb)) to_a.queue.emplace_back(r->begin(), r->end());
    to_b.queue.clear();
    // Reading comes before b's egress, so the acknowledgements produced next can already reflect
    // the freed receive buffer.
    received += sb.get(hy).recv(sink);
    while (b.egress(now, to_a, sb)) {
    }
    for (auto& p : to_a.queue) a.ingress(now, p, sa);
    to_a.queue.clear();
    // Gives up after 60 seconds of wall time, so a stalled connection cannot loop forever.
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) break;
  }
  // Uses the bytes that arrived rather than those requested, so a run cut short still yields a
  // true rate.
  return mbps(received, thread_cpu_seconds() - cpu0);
}

// A cpu of 0 marks a run without a stack thread and prints a dash in the stack column. Otherwise
// the last column is CPU time as a share of wall time: 1.5 s over 2 s prints 75%.
void row(const char* name, double mbit, uint64_t stack_retx, uint64_t spurious, uint64_t kernel_retx, double cpu,
         double wall) {
  if (cpu > 0)
    std::printf("%-34s %9.0f   %6llu (%llu spurious) / %llu    %5.0f%%\n", name, mbit, (unsigned long long)stack_retx,
                (unsigned long long)spurious, (unsigned long long)kernel_retx, wall > 0 ? 100 * cpu / wall : 0);
  else
    std::printf("%-34s %9.0f   %6s / %llu\n", name, mbit, "-", (unsigned long long)kernel_retx);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  uint64_t n = mib * MiB;
  std::printf("Bulk TCP, %llu MiB per direction, MTU 1280.\n", (unsigned long long)mib);
  std::printf("%-34s %9s   %s    %s\n", "", "Mbit/s", "resent: stack / kernel", "stack CPU");

  Figures up = run_stack(n, 0);
  row("stack -> kernel (TUN)", up.up_mbps, up.stack_retx, up.stack_spurious, up.kernel_retx, up.cpu_s, up.wall_s);
  Figures down = run_stack(0, n);
  row("kernel -> stack (TUN)", down.down_mbps, down.stack_retx, down.stack_spurious, down.kernel_retx, down.cpu_s,
      down.wall_s);
  // One run feeds the next two rows, so they show the same retransmissions and CPU share and
  // differ only in rate.
  Figures both = run_stack(n, n);
  row("both at once: stack -> kernel", both.up_mbps, both.stack_retx, both.stack_spurious, both.kernel_retx, both.cpu_s,
      both.wall_s);
  row("both at once: kernel -> stack", both.down_mbps, both.stack_retx, both.stack_spurious, both.kernel_retx,
      both.cpu_s, both.wall_s);

  Figures veth = run_veth(n, 0, false);
  row("kernel -> kernel (veth)", veth.up_mbps, 0, 0, veth.kernel_retx, 0, 0);
  Figures veth_both = run_veth(n, n, false);
  // The mean of the two directions, which keeps this row comparable with the one-way rows.
  row("both at once, each way (veth)", (veth_both.up_mbps + veth_both.down_mbps) / 2, 0, 0, veth_both.kernel_retx, 0,
      0);
  Figures veth_seg = run_veth(n, 0, true);
  if (veth_seg.up_mbps > 0) row("kernel -> kernel (veth, no GSO)", veth_seg.up_mbps, 0, 0, veth_seg.kernel_retx, 0, 0);

  std::printf("%-34s %9.0f   (per CPU-second: the stack alone, both ends in this thread)\n", "stack -> stack (memory)",
              run_memory(n));

  // One-way rates are divided by the one-way veth rate and the two-way sum by the two-way sum:
  // 6000 over 8000 Mbit/s prints 0.75.
  std::printf("\nratio to kernel-to-kernel over veth: stack -> kernel %.2f, kernel -> stack %.2f, both at once %.2f\n",
              up.up_mbps / veth.up_mbps, down.down_mbps / veth.up_mbps,
              (both.up_mbps + both.down_mbps) / (veth_both.up_mbps + veth_both.down_mbps));
  if (veth_seg.up_mbps > 0)
    std::printf("ratio to veth without segmentation offload: stack -> kernel %.2f, kernel -> stack %.2f\n",
                up.up_mbps / veth_seg.up_mbps, down.down_mbps / veth_seg.up_mbps);
  return 0;
}
