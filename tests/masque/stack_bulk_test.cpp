// Bulk transfers both ways at once between a MasqueTcpStream and the kernel, byte-exact by SHA-256,
// over a clean bridge and over one that loses and reorders packets.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "stack_kernel_fixture.hpp"

namespace tovra::stack_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Sends a seeded pattern in each direction of one connection at the same time and compares the
// SHA-256 of what arrives with that of the pattern. The kernel's end uses ordinary threads, while
// the stack's end runs as coroutines on the fixture's runtime. Each test calls start() first,
// because both_ways() needs the bridge and the stack.
class MasqueStackBulk : public KernelPeerTest {
 protected:
  void both_ways(std::size_t len) {
    Fd listener = listen();
    auto peer_side = std::async(std::launch::async, [&] {
      Fd c = tunbridge::tcp_accept(listener.get(), 5s);
      // Sending needs its own thread: if this end sent everything before reading, both ends could
      // fill their buffers and wait for each other. The jthread is joined before c is destroyed,
      // so the socket outlives the send.
      std::jthread sender([&] { tunbridge::send_pattern(c.get(), 1, len); });
      return tunbridge::drain(c.get(), len);
    });
    auto stream = connect(tunbridge::bound_port(listener.get()));
    ASSERT_TRUE(stream) << stream.error().one_line();

    auto started = std::chrono::steady_clock::now();
    // Seed 2 goes out and seed 1 comes in, so bytes from the wrong direction would fail the
    // digest.
    auto [wrote, got] = run(write_pattern(*stream, 2, len) && read_to_end(*stream, len));
    auto theirs = peer_side.get();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_FALSE(wrote) << wrote.message();
    EXPECT_EQ(got.bytes, len);
    EXPECT_EQ(got.sha256, tunbridge::pattern_sha256(1, len)) << "kernel -> stack";
    EXPECT_EQ(theirs.bytes, len);
    EXPECT_EQ(theirs.sha256, tunbridge::pattern_sha256(2, len)) << "stack -> kernel";
    const auto& c = bridge_->counters();
    std::printf("%zu MiB each way in %.2f s (%.1f MB/s each way); dropped %llu, reordered %llu packets\n", len >> 20,
                seconds, static_cast<double>(len) / seconds / 1e6, static_cast<unsigned long long>(c.dropped.load()),
                static_cast<unsigned long long>(c.reordered.load()));
  }
};

TEST_F(MasqueStackBulk, SixtyFourMiBEachWay) {
  start();
  both_ways(64 << 20);
}

TEST_F(MasqueStackBulk, SixtyFourMiBEachWayThroughLossAndReordering) {
  tunbridge::Impairment impaired{.seed = 7, .loss = 0.02, .reorder = 0.05};
  auto other_way = impaired;
  other_way.seed = 8;
  start({.to_peer = impaired, .to_stack = other_way});
  both_ways(64 << 20);
  // Without these two checks the test could pass on a bridge that impaired nothing.
  EXPECT_GT(bridge_->counters().dropped.load(), 0u);
  EXPECT_GT(bridge_->counters().reordered.load(), 0u);
}

}  // namespace
}  // namespace tovra::stack_test
