// The exit streams' framing path on one thread: packets submitted as the facade's write_packets does
// (flow hash, copy, bulk queue), the writer task's batches of data frames, the frames in memory (a stream
// whose writes come back as its reads), the reader task cutting them into packets on the inbound queue,
// and a consumer taking them off. Prints packets per second and Gbit/s of IP packets for 64-byte and
// 1280-byte packets (TCP segments with data, so they take the bulk queue), by wall-clock time and by the
// thread's CPU time (the second is what counts on a busy machine: the best of several rounds is the figure
// least disturbed by other work).
//
//   tunnel_framing [seconds per round, default 1] [rounds, default 5] [packet sizes, default 64 1280]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "duplex/duplex_stream.hpp"
#include "tunnel/conn_tasks.hpp"
#include "tunnel/distribution.hpp"

using namespace tovra;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An IPv4 TCP segment with data, `size` bytes in all (flow `port`).
Packet tcp_segment(std::size_t size, uint16_t port) {
  Packet p(size, 0x5A);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[9] = 6;
  p[12] = 198, p[13] = 18, p[14] = 7, p[15] = 2;
  p[16] = 198, p[17] = 18, p[18] = 9, p[19] = 1;
  p[20] = static_cast<uint8_t>(port >> 8), p[21] = static_cast<uint8_t>(port);
  p[22] = 0x01, p[23] = 0xBB;
  p[32] = 5 << 4;
  p[33] = 0x18;  // ACK, PSH
  return p;
}

struct Figures {
  uint64_t packets = 0;
  double wall = 0;
  double cpu = 0;
  std::size_t writes = 0;
};

Figures run(std::size_t size, double seconds) {
  net::io_context io(1);
  const rt::Executor ex = io.get_executor();
  auto registry = std::make_shared<ConnRegistry>();
  auto stop = rt::watch_channel<bool>(false);
  auto inbound = rt::channel<Packet>(kInboundQueueCapacity);
  auto closed = rt::unbounded_channel<uint32_t>();
  auto stream = std::make_shared<duplex_test::DuplexStream>(duplex_test::make_loopback(ex, 262144));
  auto tasks = spawn_connection(ex, 0, stream, inbound.first, registry, stop.second, closed.first);
  ClientCounters counters;

  std::vector<Packet> batch;
  for (uint16_t i = 0; i < 64; ++i) batch.push_back(tcp_segment(size, static_cast<uint16_t>(40000 + i)));
  const std::vector<ByteView> views(batch.begin(), batch.end());

  Figures out;
  bool done = false;
  const Clock::time_point start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  const Clock::time_point until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  // The front end submits a batch whenever at most kWindow - 64 packets are on their way, so that no queue
  // overflows (nothing is dropped) and none runs dry.
  constexpr uint64_t kWindow = kBulkQueueCapacity;
  uint64_t submitted = 0;
  rt::Notify room;
  auto producer = [&]() -> net::awaitable<void> {
    while (!done) {
      if (submitted - out.packets + views.size() <= kWindow) {
        submit_packets(*registry, views, counters);
        submitted += views.size();
        continue;
      }
      co_await room.notified();
    }
  };
  // The packet emitter's side: takes what the reader delivered.
  auto consumer = [&]() -> net::awaitable<void> {
    for (;;) {
      while (auto p = inbound.second.try_recv()) {
        if (p->size() != size) std::abort();
        ++out.packets;
      }
      room.notify_one();
      if (Clock::now() >= until) break;
      auto receiving = inbound.second.recv();
      auto p = co_await std::move(receiving);
      if (!p) break;
      ++out.packets;
    }
    out.wall = std::chrono::duration<double>(Clock::now() - start).count();
    out.cpu = thread_cpu_seconds() - cpu_start;
    done = true;
    room.notify_one();
    stop.first.send(true);
  };
  net::co_spawn(ex, producer(), net::detached);
  net::co_spawn(ex, consumer(), net::detached);
  io.run();
  if (counters.tx_packets.load() != submitted) std::abort();  // nothing was dropped
  out.writes = stream->outgoing().writes().size();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<std::size_t> sizes{64, 1280};
  if (argc > 3) sizes.clear();
  for (int i = 3; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  std::printf(
      "exit stream framing on one thread: submit -> bulk queue -> writer batches -> frames in memory -> "
      "reader -> inbound queue; %d rounds of %.1f s per size, figures per CPU second of the thread\n",
      rounds, seconds);
  for (std::size_t size : sizes) {
    std::vector<double> rates;  // packets per CPU second, one per round
    double wall_rate = 0;
    double frames_per_write = 0;
    for (int r = 0; r < rounds; ++r) {
      const Figures f = run(size, seconds);
      rates.push_back(static_cast<double>(f.packets) / f.cpu);
      wall_rate = std::max(wall_rate, static_cast<double>(f.packets) / f.wall);
      frames_per_write = static_cast<double>(f.packets) / static_cast<double>(f.writes);
    }
    std::sort(rates.begin(), rates.end());
    const double best = rates.back(), median = rates[rates.size() / 2];
    const double bits = static_cast<double>(size) * 8;
    std::printf(
        "%5zu-byte packets: best %10.0f packets/s %6.2f Gbit/s; median %10.0f packets/s %6.2f Gbit/s "
        "(best by wall clock %6.2f Gbit/s; %.1f frames per write)\n",
        size, best, best * bits / 1e9, median, median * bits / 1e9, wall_rate * bits / 1e9, frames_per_write);
  }
  return 0;
}
