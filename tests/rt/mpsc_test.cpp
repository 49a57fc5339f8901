/*
 * Exercises the bounded, unbounded and oneshot channels: delivery order, slot accounting and what
 * each end sees once the other is gone. A bounded slot is taken by a queued item or by an
 * outstanding permit, and is free again when the item is received or the permit is dropped. A
 * channel ends for the receiver only when the senders and permits are gone and the queue is empty.
 * Many tests therefore end a sender's or receiver's life at a chosen point by moving it into a
 * local named drop inside its own small scope. Where a task has to be parked first, a short sleep
 * gives it time to get there.
 */
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "runtime/test_runtime.hpp"

namespace tovra::rt::testing {
namespace {

struct Item {
  int producer;
  int seq;
};

TEST(Channel, ManyProducersExactCountsAndPerProducerOrder) {
  run_async([](Executor ex) -> awaitable<void> {
    constexpr int kProducers = 6, kEach = 800;
    auto [tx, rx] = channel<Item>(4);
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Each producer owns its own copy of the sender. Once the original is dropped after the
      // loop, the channel closes when the last producer ends, and that is what stops the receive
      // loop.
      producers.push_back(spawn(ex, [p, tx = tx]() mutable -> awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          // Items 0, 3, 6 and so on go through a permit and the rest through send, so the order
          // check covers both routes mixed within one producer.
          if (i % 3 == 0) {
            auto permit = co_await tx.reserve();
            if (!permit) throw std::runtime_error("closed");
            permit->send(Item{p, i});
          } else if (!co_await tx.send(Item{p, i})) {
            throw std::runtime_error("closed");
          }
        }
      }));
    }
    { auto drop = std::move(tx); }
    // next[p] is the sequence number expected from producer p. Items of different producers may
    // interleave freely, but a lost, repeated or reordered item of one producer breaks the match.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = co_await rx.recv()) {
      CO_ASSERT(item->seq == next[item->producer]);
      ++next[item->producer];
      ++total;
      EXPECT_LE(rx.size(), 4u);
    }
    // 6 producers with 800 items each make 4800.
    EXPECT_EQ(total, kProducers * kEach);
    for (auto& h : producers) EXPECT_TRUE(co_await h.join());
  });
}

TEST(Channel, ReceiverDrainsQueuedItemsAfterLastSenderLeaves) {
  run_async([](Executor ex) -> awaitable<void> {
    auto [tx, rx] = channel<int>(8);
    auto waiting = spawn(ex, [rx = std::move(rx)]() mutable -> awaitable<std::vector<int>> {
      std::vector<int> got;
      while (auto v = co_await rx.recv()) got.push_back(*v);
      // recv gave an empty optional, so the queue is drained and no sender is left; try_recv must
      // agree.
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
      co_return got;
    });
    co_await sleep(2ms);  // the receiver is parked on an empty queue
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(co_await tx.send(2));
    // The copy keeps the channel open when the first sender goes, so 3 can still be sent and only
    // the second drop ends the receiver's loop.
    auto tx2 = tx;
    { auto drop = std::move(tx); }
    EXPECT_TRUE(tx2.try_send(3));
    { auto drop = std::move(tx2); }
    auto got = co_await waiting.join();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, (std::vector<int>{1, 2, 3}));
  });
}

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  ASSERT_TRUE(tx.try_send(5));
  { auto drop = std::move(tx); }
  // The queued 5 comes out although its sender is gone; disconnected is reported only once the
  // queue is empty.
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
}

TEST(Channel, SendsFailOnceReceiverIsGoneAndWakeBlockedSender) {
  run_async([](Executor ex) -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error(), TrySendError::full);
    // The only slot holds 1, so this send has to park. The task gets a copy of the sender because
    // the original is used again below.
    auto blocked = spawn(ex, [tx = tx]() mutable -> awaitable<bool> { co_return co_await tx.send(2); });
    co_await sleep(2ms);
    EXPECT_FALSE(blocked.is_finished());
    { auto drop = std::move(rx); }
    auto r = co_await blocked.join();
    CO_ASSERT(r.has_value());
    // The blocked send ends normally with false; it neither throws nor aborts the task.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3).error(), TrySendError::closed);
    EXPECT_EQ(tx.try_reserve().error(), TrySendError::closed);
    EXPECT_FALSE(co_await tx.send(4));
    EXPECT_FALSE(co_await tx.reserve());
  });
}

TEST(Channel, PermitHoldsASlotUntilUsedOrDropped) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  {
    // capacity() counts free slots: 2 at first, 1 with p held, 0 with q held as well. Sending
    // through q keeps it at 0, since the item takes over the slot q had reserved.
    auto p = tx.try_reserve();
    ASSERT_TRUE(p);
    EXPECT_EQ(tx.capacity(), 1u);
    auto q = tx.try_reserve();
    ASSERT_TRUE(q);
    EXPECT_EQ(tx.try_reserve().error(), TrySendError::full);
    q->send(9);
    EXPECT_EQ(tx.capacity(), 0u);
  }  // p dropped unused
  // Dropping p gives back one slot, and receiving 9 gives back the other.
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 9);
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_EQ(tx.max_capacity(), 2u);
}

TEST(Channel, UnusedPermitKeepsQueueOpenForReceiver) {
  auto [tx, rx] = channel<int>(2);
  auto p = tx.try_reserve();
  ASSERT_TRUE(p);
  { auto drop = std::move(tx); }
  // The permit can still deliver an item, so the receiver sees empty and not disconnected even
  // though the sender is gone.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  p->send(4);
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
}

TEST(Channel, AbortedWaitsTakeNothing) {
  run_async([](Executor ex) -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    // A receiver aborted while parked does not take the item sent afterwards.
    auto reader = spawn(ex, [&rx]() -> awaitable<std::optional<int>> { co_return co_await rx.recv(); });
    co_await sleep(2ms);
    reader.abort();
    auto rr = co_await reader.join();
    CO_ASSERT(!rr);
    EXPECT_TRUE(rr.error().is_aborted());
    // Fills the only slot, which also makes the writer below park.
    EXPECT_TRUE(tx.try_send(1));
    // A sender aborted while waiting for a slot leaks no slot.
    auto writer = spawn(ex, [tx = tx]() mutable -> awaitable<bool> { co_return co_await tx.send(2); });
    co_await sleep(2ms);
    writer.abort();
    EXPECT_TRUE((co_await writer.join()).error().is_aborted());
    // Taking 1 frees the slot. A capacity of 1 and an empty queue then show that the aborted
    // writer neither kept the slot nor left its 2 behind.
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(tx.capacity(), 1u);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  });
}

TEST(Channel, CloseStopsSendsButLeavesQueuedItems) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  // The sender is still alive here, so it is close() alone that refuses the next send and later
  // turns empty into disconnected.
  rx.close();
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::closed);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
}

TEST(UnboundedChannel, SameClosingRules) {
  run_async([](Executor ex) -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<std::string>();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(std::to_string(i)));
    auto reader = spawn(ex, [rx = std::move(rx)]() mutable -> awaitable<int> {
      int n = 0;
      while (auto s = co_await rx.recv()) {
        // The text must equal the running count, so this checks order as well as completeness.
        EXPECT_EQ(*s, std::to_string(n));
        ++n;
      }
      co_return n;
    });
    auto tx2 = tx;
    { auto drop = std::move(tx); }
    EXPECT_TRUE(tx2.send("1000"));
    { auto drop = std::move(tx2); }
    // The first sender gave "0" to "999" and its copy added "1000", which makes 1001 items.
    EXPECT_EQ((co_await reader.join()).value(), 1001);

    auto [tx3, rx3] = unbounded_channel<int>();
    { auto drop = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));
  });
}

// Four separate pairs: a value is sent, the sender is dropped unused, the receiver is dropped, and
// the receiver is closed but kept.
TEST(Oneshot, ValueSenderDroppedAndReceiverGone) {
  run_async([](Executor ex) -> awaitable<void> {
    {
      auto [tx, rx] = oneshot<int>();
      auto later = spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(1ms);
        EXPECT_TRUE(tx.send(42));
      });
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(42));
      co_await later.join();
    }
    {
      auto [tx, rx] = oneshot<int>();
      auto dropper = spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(1ms);
        // The sender is destroyed without sending, which must wake the waiting receiver with no
        // value.
        auto drop = std::move(tx);
      });
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
      co_await dropper.join();
    }
    {
      auto [tx, rx] = oneshot<int>();
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
      EXPECT_FALSE(tx.is_closed());
      { auto drop = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
    {
      auto [tx, rx] = oneshot<std::string>();
      // Unlike the drop above, the receiver survives close(), so its own view can be checked too:
      // disconnected, not empty.
      rx.close();
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send("x"));
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
    }
  });
}

}  // namespace
}  // namespace tovra::rt::testing
