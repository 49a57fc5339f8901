/*
 * Runs a connection's reader and writer tasks against an in-memory exit server and checks what
 * they put on the wire, what they deliver and how they end. A Session holds what the streams of
 * one session share: the registry, the stop signal, the inbound queue and the channel of closed
 * slots. Packets queued on a registry entry come out as frames at the server's end, and frames
 * written there come out of the session's inbound queue. Some tests spawn the writer alone, with
 * links made by hand, to control its queues and its write limit. A test that looks at closed slots
 * or the registry after an ending joins the tasks first, since both are updated as the tasks end.
 */
#include "tunnel/conn_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>

#include "duplex/duplex_stream.hpp"
#include "tunnel/distribution.hpp"
#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;
using duplex_test::DuplexStream;
using duplex_test::make_duplex;

// The receiving halves are dropped on return, so nothing could read a packet queued on this entry.
// It serves only where the registry needs an entry in a slot.
std::shared_ptr<ManagedConn> entry(uint32_t slot) {
  auto p = rt::channel<Packet>(1);
  auto b = rt::channel<Packet>(1);
  return std::make_shared<ManagedConn>(ManagedConn{p.first, b.first, std::make_shared<std::atomic<uint64_t>>(0), slot});
}

// Keeps the order of the snapshot instead of sorting, so that comparing the result also checks the
// registry's own order.
std::vector<uint32_t> slots_of(const ConnRegistry& r) {
  std::vector<uint32_t> out;
  for (const auto& c : r.snapshot()) out.push_back(c->slot);
  return out;
}

// The argument is a target count, and the slots looked at are those below it: with slot 1 taken, a
// target of 2 lacks only slot 0. A target of 0 lacks nothing, whether the registry is empty or
// full.
TEST(ConnRegistry, MissingSlots) {
  ConnRegistry r;
  EXPECT_EQ(r.missing_slots(2), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r.missing_slots(0), std::vector<uint32_t>{});
  r.activate(entry(1));
  EXPECT_EQ(r.missing_slots(2), std::vector<uint32_t>{0});
  r.activate(entry(0));
  EXPECT_EQ(r.missing_slots(2), std::vector<uint32_t>{});
  EXPECT_EQ(r.missing_slots(0), std::vector<uint32_t>{});
}

// Slot 1 is activated before slot 0, so the expected 0, 1 can only come from ordering by slot and
// not by arrival.
TEST(ConnRegistry, ActivateKeepsSlotOrderAndReplacesTheSameSlot) {
  ConnRegistry r;
  r.activate(entry(1));
  r.activate(entry(0));
  EXPECT_EQ(slots_of(r), (std::vector<uint32_t>{0, 1}));
  auto newer = entry(1);
  r.activate(newer);
  EXPECT_EQ(slots_of(r), (std::vector<uint32_t>{0, 1}));
  // This compares pointers: the new entry itself must stand in the old one's place, as equal slot
  // numbers alone would not show a replacement.
  EXPECT_EQ(r.snapshot()[1], newer);
  EXPECT_TRUE(r.remove(0));
  // A second removal of the same slot answers false, which lets a caller tell whether it was the
  // one that took the entry out.
  EXPECT_FALSE(r.remove(0));
  EXPECT_EQ(slots_of(r), std::vector<uint32_t>{1});
}

// One session's shared pieces, as the connect sequence makes them.
struct Session {
  std::shared_ptr<ConnRegistry> registry = std::make_shared<ConnRegistry>();
  // Starts as false; sending true ends the tasks of every stream opened from this session.
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop = rt::watch_channel<bool>(false);
  // All streams of the session deliver into this one queue, so packets of different streams can
  // mix in it.
  std::pair<rt::Sender<Packet>, rt::Receiver<Packet>> inbound;
  std::pair<rt::UnboundedSender<uint32_t>, rt::Receiver<uint32_t>> closed = rt::unbounded_channel<uint32_t>();

  // A small capacity lets a test fill the inbound queue with a few packets and watch the reader
  // wait.
  explicit Session(std::size_t inbound_capacity = kInboundQueueCapacity)
      : inbound(rt::channel<Packet>(inbound_capacity)) {}

  // A stream for `slot` over an in-memory connection; returns the exit server's end.
  struct Stream {
    // Shared with the two tasks. The test keeps it to steer the connection under them, by limits,
    // closes and errors, and to read the counts of writes and flushes.
    std::shared_ptr<DuplexStream> client;
    DuplexStream server;
    std::array<rt::JoinHandle<void>, 2> tasks;
  };
  // Callers take the entry from the registry right after this returns, without waiting, so the
  // entry has to be there before either task has run.
  Stream open(const rt::Executor& ex, uint32_t slot) {
    auto ends = make_duplex(ex);
    auto client = std::make_shared<DuplexStream>(std::move(ends.first));
    auto tasks = spawn_connection(ex, slot, client, inbound.first, registry, stop.second, closed.first);
    return Stream{std::move(client), std::move(ends.second), std::move(tasks)};
  }
  // The links of a writer or reader run by hand.
  StreamLinks links(uint32_t slot) {
    // Each call makes a new stream stop, while the session's stop, registry and closed channel are
    // shared. The pair is local, so the returned links hold its only sender, and the stream stop
    // closes when the last copy of them is gone.
    auto s = rt::watch_channel<bool>(false);
    return StreamLinks{slot, registry, stop.second, s.first, s.second, closed.first};
  }
  // Drains the channel without waiting: a slot reported later is missed, and a second call does
  // not return the same slots again.
  std::vector<uint32_t> closed_slots() {
    std::vector<uint32_t> out;
    while (auto s = closed.second.try_recv()) out.push_back(*s);
    return out;
  }
};

// A frame is the packet behind a two-byte length, so a packet of 100 bytes takes 102 on the wire
// and an empty one, a keepalive, takes 2.
Bytes frames_of(const std::vector<Packet>& packets) {
  Bytes wire;
  for (const auto& p : packets) append_data_frame(wire, p);
  return wire;
}

// Reads `count` data frames from the exit server's end.
asio::awaitable<std::vector<Packet>> read_frames(DuplexStream& server, std::size_t count) {
  std::vector<Packet> out;
  // A failed read ends the loop early, so the caller sees a short list that differs from the
  // expected one instead of waiting for frames that cannot come.
  while (out.size() < count) {
    auto reading = read_data_frame(server);
    Result<Bytes> packet = co_await std::move(reading);
    if (!packet) break;
    out.push_back(std::move(*packet));
  }
  co_return out;
}

// True when the join yields a value, so the task ran to its own end. Callers that only need the
// task to be gone drop the answer.
asio::awaitable<bool> ended(rt::JoinHandle<void>& task) {
  auto joining = task.join();
  auto r = co_await std::move(joining);
  co_return r.has_value();
}

// Puts n into the first four bytes, lowest byte first, so that equal-sized packets still differ
// and a swap or loss shows: 299 gives 2B 01 00 00, then 5A to the end. A packet shorter than four
// bytes holds only the low bytes that fit.
Packet numbered(std::size_t size, uint32_t n) {
  Packet p(size, 0x5A);
  for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

TEST(ConnWriter, ThirtyPriorityPacketsGoOutAsBatchesOf24And6) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto ends = make_duplex(ex);
    auto client = std::make_shared<DuplexStream>(std::move(ends.first));
    auto priority = rt::channel<Packet>(kPriorityQueueCapacity);
    auto bulk = rt::channel<Packet>(kBulkQueueCapacity);
    std::vector<Packet> sent;
    // All 30 packets are queued before the writer is spawned. Were it running already, it could
    // take a few as they arrive and the batch sizes would vary.
    for (uint32_t i = 0; i < 30; ++i) {
      sent.push_back(numbered(100, i));
      CO_ASSERT(priority.first.try_send(sent.back()));
    }
    auto last_tx = std::make_shared<std::atomic<uint64_t>>(0);
    auto writer = rt::spawn_on(rt::new_strand(ex), conn_writer_task(client, std::move(priority.second),
                                                                    std::move(bulk.second), last_tx, session.links(0)));
    auto reading = read_frames(ends.second, 30);
    std::vector<Packet> got = co_await std::move(reading);
    EXPECT_EQ(got, sent);
    // With two bytes of length each, the 100-byte packets make one write of 2448 bytes and one of
    // 612.
    EXPECT_EQ(client->outgoing().writes(), (std::vector<std::size_t>{24 * 102, 6 * 102}));

    // Both queues ending ends the writer; it held no registry entry, so no slot is reported.
    priority.first = rt::channel<Packet>(1).first;
    // Assigning over a sender drops the only one its queue had, which the writer sees as the end
    // of that queue.
    bulk.first = rt::channel<Packet>(1).first;
    bool done = co_await ended(writer);
    EXPECT_TRUE(done);
    EXPECT_TRUE(session.closed_slots().empty());
    // The writer flushes after each batch's write, on its own strand: the reader may see the second batch
    // before its flush is counted, so the flushes are counted once the writer has ended.
    EXPECT_EQ(client->outgoing().flushes(), 2u);
    EXPECT_GT(last_tx->load(), 0u);
  });
}

// The bulk packets are queued first and must still come last. The keepalive keeps its place
// between the two priority packets.
TEST(ConnWriter, PriorityBeforeBulkAndKeepalivesAsTwoZeroBytes) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto ends = make_duplex(ex);
    auto client = std::make_shared<DuplexStream>(std::move(ends.first));
    auto priority = rt::channel<Packet>(kPriorityQueueCapacity);
    auto bulk = rt::channel<Packet>(kBulkQueueCapacity);
    const Packet b1 = numbered(1280, 1), b2 = numbered(1280, 2), p1 = numbered(40, 3), p2 = numbered(40, 4);
    CO_ASSERT(bulk.first.try_send(b1));
    CO_ASSERT(bulk.first.try_send(b2));
    CO_ASSERT(priority.first.try_send(p1));
    CO_ASSERT(priority.first.try_send(Packet{}));
    CO_ASSERT(priority.first.try_send(p2));
    auto writer = rt::spawn_on(rt::new_strand(ex),
                               conn_writer_task(client, std::move(priority.second), std::move(bulk.second),
                                                std::make_shared<std::atomic<uint64_t>>(0), session.links(0)));
    auto reading = read_frames(ends.second, 5);
    std::vector<Packet> got = co_await std::move(reading);
    EXPECT_EQ(got, (std::vector<Packet>{p1, Packet{}, p2, b1, b2}));
    // One write carries both queues: 2650 bytes, with the keepalive adding only its two bytes of
    // length.
    EXPECT_EQ(client->outgoing().writes(), std::vector<std::size_t>{42 + 2 + 42 + 1282 + 1282});
    // The test still holds both senders, so the writer would go on waiting for packets; it is
    // aborted and then joined before the connection goes away.
    writer.abort();
    (void)co_await ended(writer);
  });
}

TEST(ConnWriter, AStalledBatchEndsTheStreamAfterItsLimit) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto ends = make_duplex(ex);
    auto client = std::make_shared<DuplexStream>(std::move(ends.first));
    client->outgoing().set_limit(0);  // nothing is ever taken
    auto priority = rt::channel<Packet>(kPriorityQueueCapacity);
    auto bulk = rt::channel<Packet>(kBulkQueueCapacity);
    CO_ASSERT(bulk.first.try_send(numbered(500, 1)));
    // The writer is run by hand here, so the entry it is to remove has to be put in by hand too.
    // Without one, no slot would be reported.
    session.registry->activate(entry(1));
    StreamLinks links = session.links(1);
    // Shortened so that the stalled write runs out of time within the test.
    links.write_limit = 100ms;
    auto writer =
        rt::spawn_on(rt::new_strand(ex), conn_writer_task(client, std::move(priority.second), std::move(bulk.second),
                                                          std::make_shared<std::atomic<uint64_t>>(0), links));
    bool done = co_await ended(writer);
    // True means that the writer returned by itself when its limit passed; nothing here aborts it
    // or stops the session.
    EXPECT_TRUE(done);
    EXPECT_EQ(session.registry->size(), 0u);
    EXPECT_EQ(session.closed_slots(), std::vector<uint32_t>{1});
  });
}

// The writer's batch timer stops for good with its writer, also when its expiry already waits on the strand
// behind the writer's end: the strand is held, the writer is told to end (its wake-up queues on the strand),
// the timer expires (its handler queues behind), and then the strand is let go. An expiry that armed the
// timer again would keep the stream stop's sender alive, and the runtime busy, for ever.
TEST(ConnWriter, ATimerExpiryQueuedBehindTheWritersEndArmsNothing) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto ends = make_duplex(ex);
    auto client = std::make_shared<DuplexStream>(std::move(ends.first));
    auto priority = rt::channel<Packet>(kPriorityQueueCapacity);
    auto bulk = rt::channel<Packet>(kBulkQueueCapacity);
    const rt::Clock::duration limit = 20ms;
    // Declared outside the block below because it must outlive the links. It is a receiver only,
    // so it can watch the senders disappear without keeping one alive.
    std::optional<rt::WatchReceiver<bool>> stream_stop;
    const rt::Executor strand = rt::new_strand(ex);
    rt::JoinHandle<void> writer;
    {
      // The links are moved into the writer and the block ends right after, which leaves the test
      // without a sender of its own.
      StreamLinks links = session.links(0);
      links.write_limit = limit;
      stream_stop.emplace(links.stream_stop);
      writer = rt::spawn_on(strand, conn_writer_task(client, std::move(priority.second), std::move(bulk.second),
                                                     std::make_shared<std::atomic<uint64_t>>(0), std::move(links)));
    }

    // Hold the strand once the writer waits for its first packet.
    std::atomic<bool> held = false;
    std::atomic<bool> release = false;
    // The handler sleeps on its thread instead of yielding, which is what keeps everything else on
    // the strand queued. The test's own coroutine runs on another executor and goes on meanwhile.
    asio::post(strand, [&] {
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    CO_ASSERT_EVENTUALLY(held.load());
    session.stop.first.send(true);  // the writer's wake-up waits on the strand
    // The watchdog's timer is due within one limit; a later timer has fired once it has, and the expiry's
    // handler has been put on the strand just after.
    const rt::Clock::duration past_due = limit + 5ms;
    auto due = rt::sleep(past_due);
    co_await std::move(due);
    co_await rt::sleep(10ms);
    release = true;

    bool done = co_await ended(writer);
    EXPECT_TRUE(done);
    // Polled, because the expiry's handler runs behind the writer's end and may let go of its
    // sender shortly after the join returns.
    CO_EXPECT_EVENTUALLY(stream_stop->is_closed());
  });
}

TEST(ConnReader, KeepalivesDeliverNothingAndAnyLengthArrivesWhole) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto stream = session.open(ex, 0);
    // 65535 is the most a two-byte length can state, and 1 is the shortest packet that is not a
    // keepalive.
    const Packet one{0x45}, largest = numbered(65535, 7), usual = numbered(1280, 8);
    const Bytes wire = frames_of({Packet{}, one, Packet{}, Packet{}, largest, usual});
    auto writing = write_all(stream.server, wire);
    Status wrote = co_await std::move(writing);
    CO_ASSERT(wrote);
    // A keepalive precedes the first packet and two more stand before the largest, so one that was
    // delivered would turn up here as an empty packet and fail the comparison.
    for (const Packet& want : {one, largest, usual}) {
      auto receiving = session.inbound.second.recv();
      std::optional<Packet> got = co_await std::move(receiving);
      CO_ASSERT(got);
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(session.inbound.second.size(), 0u);
    session.stop.first.send(true);
    for (auto& t : stream.tasks) (void)co_await ended(t);
  });
}

TEST(ConnTasks, PacketsQueuedThroughTheRegistryReachTheServer) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto stream = session.open(ex, 0);
    CO_ASSERT(session.registry->size() == 1u);
    auto conn = session.registry->snapshot()[0];
    const uint64_t created = conn->last_tx_ms->load();
    // The time of the last send is already set when the stream opens, before any packet has gone
    // out.
    EXPECT_GT(created, 0u);
    CO_ASSERT(conn->bulk_tx.try_send(numbered(1000, 1)));
    auto reading = read_frames(stream.server, 1);
    std::vector<Packet> got = co_await std::move(reading);
    EXPECT_EQ(got, std::vector<Packet>{numbered(1000, 1)});
    CO_ASSERT_EVENTUALLY(conn->last_tx_ms->load() >= created);
    // The entry holds the senders of the writer's queues; dropping this reference keeps the test
    // from holding them open while the tasks end.
    conn.reset();
    session.stop.first.send(true);
    for (auto& t : stream.tasks) (void)co_await ended(t);
  });
}

// Only the server's sending side closes and the session is not stopped, so the reader's end of
// file has to bring the writer down as well. Two tasks end but the slot may be reported once: a
// second report would make the list 1, 1.
TEST(ConnTasks, AServerCloseRemovesTheEntryAndReportsTheSlotOnce) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto stream = session.open(ex, 1);
    stream.server.close_write();
    for (auto& t : stream.tasks) {
      bool done = co_await ended(t);
      EXPECT_TRUE(done);
    }
    EXPECT_EQ(session.registry->size(), 0u);
    EXPECT_EQ(session.closed_slots(), std::vector<uint32_t>{1});
  });
}

TEST(ConnTasks, AWriteErrorEndsBothTasksToo) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto stream = session.open(ex, 0);
    stream.client->outgoing().close_read();  // the server no longer reads
    auto conn = session.registry->snapshot()[0];
    // A keepalive is enough to make the writer write, and so to meet the error. Nothing is wrong
    // in the reader's direction, yet it has to end too.
    CO_ASSERT(conn->priority_tx.try_send(Packet{}));
    conn.reset();
    for (auto& t : stream.tasks) (void)co_await ended(t);
    EXPECT_EQ(session.registry->size(), 0u);
    EXPECT_EQ(session.closed_slots(), std::vector<uint32_t>{0});
  });
}

TEST(ConnTasks, NoSlotIsReportedOnceTheSessionStops) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    auto stream = session.open(ex, 0);
    // A batch stuck in a write that never completes is abandoned at once.
    stream.client->outgoing().set_limit(0);
    auto conn = session.registry->snapshot()[0];
    CO_ASSERT(conn->bulk_tx.try_send(numbered(100, 1)));
    // The capacity is back at its full value once the writer has taken the packet out, so the stop
    // arrives while the batch is stuck in its write and not while it is still queued.
    CO_ASSERT_EVENTUALLY(conn->bulk_tx.capacity() == kBulkQueueCapacity);
    conn.reset();
    session.stop.first.send(true);
    for (auto& t : stream.tasks) (void)co_await ended(t);
    // The entry is removed as in any other ending; only the report is left out.
    EXPECT_EQ(session.registry->size(), 0u);
    EXPECT_TRUE(session.closed_slots().empty());
  });
}

TEST(ConnReader, AFullInboundQueueHoldsTheReaderBackAndLosesNothing) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session(4);
    auto stream = session.open(ex, 0);
    std::vector<Packet> sent;
    // Sizes run from 64 to 363 bytes, 64650 on the wire with the lengths. The whole write
    // completes before the test takes a packet, so what the queue of four cannot hold waits in the
    // connection or the reader.
    for (uint32_t i = 0; i < 300; ++i) sent.push_back(numbered(64 + i, i));
    const Bytes wire = frames_of(sent);
    auto writing = write_all(stream.server, wire);
    Status wrote = co_await std::move(writing);
    CO_ASSERT(wrote);
    CO_ASSERT_EVENTUALLY(session.inbound.second.size() == 4u);
    std::vector<Packet> got;
    while (got.size() < sent.size()) {
      // Pauses before the first packet and then after every 50, six times in all, so the reader is
      // blocked and released repeatedly.
      if (got.size() % 50 == 0) co_await rt::sleep(2ms);  // let the queue fill up again now and then
      auto receiving = session.inbound.second.recv();
      std::optional<Packet> p = co_await std::move(receiving);
      CO_ASSERT(p);
      got.push_back(std::move(*p));
    }
    EXPECT_EQ(got, sent);
    // Waiting on a full queue is not a failure: the stream is still registered.
    EXPECT_EQ(session.registry->size(), 1u);
    session.stop.first.send(true);
    for (auto& t : stream.tasks) (void)co_await ended(t);
  });
}

TEST(PacketBuffers, APooledCopyTakesAGivenBackBufferAndALargerPacketGetsOneOfItsOwn) {
  PacketPool pool(kTunnelPacketRoom);
  Packet seed = pool.take();
  // A move hands the buffer on without copying, so this address identifies the buffer wherever it
  // turns up later.
  const uint8_t* const pooled = seed.data();
  pool.give(std::move(seed));

  const Packet small = numbered(1500, 1);
  Packet copy = pooled_copy(pool, small);
  EXPECT_EQ(copy, small);
  EXPECT_EQ(copy.data(), pooled);
  // While the copy is in use the pool holds nothing; the buffer counts as kept again only once it
  // is given back.
  EXPECT_EQ(pool.kept(), 0u);
  pool.give(std::move(copy));
  EXPECT_EQ(pool.kept(), 1u);

  // One byte more than a pooled buffer has room for, the smallest size that must get its own
  // memory. The pool's buffer stays where it is, so the kept count does not drop.
  const Packet large = numbered(kTunnelPacketRoom + 1, 2);
  Packet own = pooled_copy(pool, large);
  EXPECT_EQ(own, large);
  EXPECT_NE(own.data(), pooled);
  EXPECT_EQ(pool.kept(), 1u);
  pool.give(std::move(own));  // freed: the pool keeps only buffers of its own size
  pool.give(Packet{});        // a keepalive's
  EXPECT_EQ(pool.kept(), 1u);
  EXPECT_EQ(pool.take().data(), pooled);
}

// A packet read from a stream lands in a buffer of the registry's pool; a packet queued for a stream goes back to
// the pool once framed, and the next one reuses it.
TEST(ConnTasks, PacketsGoRoundThroughTheRegistrysPoolBothWays) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    Session session;
    PacketPool& pool = session.registry->packets();
    // Plants one buffer with a known address before the stream is opened, so that the reader finds
    // it when it takes a buffer for the first packet.
    Packet seed = pool.take();
    const uint8_t* const pooled = seed.data();
    pool.give(std::move(seed));
    auto stream = session.open(ex, 0);

    const Bytes wire = frames_of({numbered(1200, 1)});
    auto writing = write_all(stream.server, wire);
    Status wrote = co_await std::move(writing);
    CO_ASSERT(wrote);
    auto receiving = session.inbound.second.recv();
    std::optional<Packet> got = co_await std::move(receiving);
    CO_ASSERT(got);
    EXPECT_EQ(*got, numbered(1200, 1));
    EXPECT_EQ(got->data(), pooled);
    // The test stands in for the consumer of the inbound queue: giving the buffer back is what
    // makes it available to the sends below.
    pool.give(std::move(*got));

    for (uint32_t round = 0; round < 3; ++round) {
      const Packet packet = numbered(1400, round);
      const std::vector<ByteView> views{packet};
      CO_ASSERT(distribute_packets(*session.registry, views).packets == 1u);
      auto reading = read_frames(stream.server, 1);
      std::vector<Packet> out = co_await std::move(reading);
      EXPECT_EQ(out, std::vector<Packet>{packet});
      // The server may read the frame before the writer has given the buffer back. Without this
      // wait the next round could find the pool empty and bring in a second buffer.
      CO_ASSERT_EVENTUALLY(pool.kept() == 1u);
    }
    EXPECT_EQ(pool.take().data(), pooled);
    session.stop.first.send(true);
    for (auto& t : stream.tasks) (void)co_await ended(t);
  });
}

// Bad input on one stream ends that stream alone: the other keeps delivering every packet intact, both ways.
TEST(ConnTasks, BadInputEndsOnlyItsOwnStream) {
  enum class Bad { truncated_frame, garbage_then_reset, garbage_then_close };
  for (Bad bad : {Bad::truncated_frame, Bad::garbage_then_reset, Bad::garbage_then_close}) {
    run_async([bad](rt::Executor ex) -> asio::awaitable<void> {
      Session session;
      auto good = session.open(ex, 0);
      auto evil = session.open(ex, 1);

      // A fixed seed per case, 2 and 3 for the two garbage cases, gives the same bytes on every
      // run, as the generator's output is set by the standard.
      std::mt19937 rng(static_cast<unsigned>(bad) + 1);
      Bytes garbage;
      if (bad == Bad::truncated_frame) {
        garbage = frames_of({Packet{0xAA}});
        // A length of 65535, the same in either byte order, with only 100 bytes behind it: the
        // stream closes in the middle of a frame, after one good packet.
        garbage.insert(garbage.end(), {0xFF, 0xFF});
        garbage.resize(garbage.size() + 100, 0xEE);
      } else {
        garbage.resize(200000);
        for (auto& b : garbage) b = static_cast<uint8_t>(rng());
      }
      std::vector<Packet> sent;
      for (uint32_t i = 0; i < 400; ++i) {
        Packet p = numbered(200 + i, i);
        // The number in the first four bytes stays readable, and the mark covers bytes 4 to 11.
        std::fill(p.begin() + 4, p.begin() + 12, 0xC3);  // marks the good stream's packets
        sent.push_back(std::move(p));
      }
      const Bytes good_wire = frames_of(sent);
      // Interleave the two servers' writes.
      for (std::size_t at = 0; at < std::max(good_wire.size(), garbage.size()); at += 7000) {
        if (at < good_wire.size()) {
          auto chunk = ByteView(good_wire).subspan(at, std::min<std::size_t>(7000, good_wire.size() - at));
          auto writing = write_all(good.server, chunk);
          Status wrote = co_await std::move(writing);
          CO_ASSERT(wrote);
        }
        if (at < garbage.size()) {
          auto chunk = ByteView(garbage).subspan(at, std::min<std::size_t>(7000, garbage.size() - at));
          auto writing = write_all(evil.server, chunk);
          (void)co_await std::move(writing);
        }
      }
      if (bad == Bad::garbage_then_reset) {
        evil.client->incoming().fail(boost::asio::error::connection_reset);
      } else {
        evil.server.close_write();
      }
      for (auto& t : evil.tasks) (void)co_await ended(t);
      // Nothing has been taken from the inbound queue so far. It needs room for the packets of
      // both streams, as a full queue would hold the bad stream's reader back before it reached
      // its end.
      EXPECT_EQ(session.closed_slots(), std::vector<uint32_t>{1});
      EXPECT_EQ(slots_of(*session.registry), std::vector<uint32_t>{0});

      std::vector<Packet> got;
      while (got.size() < sent.size()) {
        auto receiving = session.inbound.second.recv();
        std::optional<Packet> p = co_await std::move(receiving);
        CO_ASSERT(p);
        // Garbage can happen to form whole frames, and those are delivered like any packet, so
        // packets without the mark are skipped. The size is tested first because the marked range
        // would run past the end of a shorter packet.
        if (p->size() >= 12 && std::all_of(p->begin() + 4, p->begin() + 12, [](uint8_t b) { return b == 0xC3; }))
          got.push_back(std::move(*p));
      }
      EXPECT_EQ(got, sent);

      // The good stream still carries packets out.
      auto conn = session.registry->snapshot()[0];
      CO_ASSERT(conn->bulk_tx.try_send(numbered(300, 9)));
      conn.reset();
      auto reading = read_frames(good.server, 1);
      std::vector<Packet> out = co_await std::move(reading);
      EXPECT_EQ(out, std::vector<Packet>{numbered(300, 9)});
      session.stop.first.send(true);
      for (auto& t : good.tasks) (void)co_await ended(t);
    });
  }
}

}  // namespace
}  // namespace tovra
