#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

#include "rt/task.hpp"
#include "rt/waker.hpp"

namespace tovra::rt::detail {
namespace {

namespace net = boost::asio;

TEST(MakeWaker, TheBlockOfAReleasedWakerServesTheNextOneOnTheSameThread) {
  const Waker* first = make_waker().get();
  auto second = make_waker();
  EXPECT_EQ(second.get(), first);
  // While the block is taken the next waker gets a block of its own.
  auto third = make_waker();
  EXPECT_NE(third.get(), second.get());
  EXPECT_FALSE(third->fired());
}

TEST(MakeWaker, EveryReleasedWakerBeyondTheKeptOnesGoesBackToTheHeap) {
  std::vector<std::shared_ptr<Waker>> many;
  for (std::size_t i = 0; i < 2 * kWakerBlocksKept; ++i) many.push_back(make_waker());
  many.clear();  // half of them are kept, the rest freed
  for (std::size_t i = 0; i < 2 * kWakerBlocksKept; ++i) many.push_back(make_waker());
  for (auto& w : many) {
    w->wake();
    EXPECT_TRUE(w->fired());
  }
}

TEST(TaskStrand, TasksOverAnIoContextRunOnAPlainStrandOfItsExecutor) {
  net::io_context ioc;
  const Executor plain = ioc.get_executor();
  const Executor wrapped = net::make_strand(plain);  // a strand over the type-erased executor
  for (const Executor& ex : {plain, wrapped, task_strand(plain)}) {
    const Executor strand = task_strand(ex);
    ASSERT_NE(strand.target<TaskStrand>(), nullptr);
    EXPECT_NE(strand, ex);  // a new strand each time
  }
}

TEST(ResumeTarget, HoldsItsIoContextWhileItWaitsAndPostsToTheTasksOwnStrand) {
  net::io_context ioc;
  const Executor strand = task_strand(ioc.get_executor());
  const Executor plain = ioc.get_executor();
  for (const Executor& ex : {strand, plain}) {
    ioc.restart();
    std::optional<ResumeTarget> target(std::in_place, ex);
    EXPECT_EQ(&target->context(), &ioc);
    ioc.poll();
    EXPECT_FALSE(ioc.stopped());  // the parked coroutine counts as work

    bool ran = false;
    bool on_strand = false;
    target->post([&] {
      ran = true;
      on_strand = strand.target<TaskStrand>()->running_in_this_thread();
    });
    target.reset();
    ioc.poll();
    EXPECT_TRUE(ran);
    EXPECT_EQ(on_strand, ex == strand);
    EXPECT_TRUE(ioc.stopped());  // nothing holds it any more
  }
}

}  // namespace
}  // namespace tovra::rt::detail
