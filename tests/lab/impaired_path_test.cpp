// The edge's impairment stage: what it holds back still arrives after what overtook it, with no later packet
// to push it out; what it drops never arrives; nothing arrives twice.
#include "lab/impaired_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace tovra::lab {
namespace {

using namespace std::chrono_literals;

// The first byte of each packet delivered, in arrival order.
class Arrivals {
 public:
  ImpairedPath::Deliver deliver() {
    return [this](std::span<const uint8_t> p) {
      std::lock_guard lock(mutex_);
      order_.push_back(p[0]);
      cv_.notify_all();
    };
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return order_.size() >= n; });
  }
  std::vector<uint8_t> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> order_;
};

void push_numbered(ImpairedPath& path, int count) {
  for (int i = 0; i < count; ++i) {
    const uint8_t packet[] = {static_cast<uint8_t>(i), 0x45};
    path.push(packet);
  }
}

TEST(ImpairedPath, AHeldBackPacketArrivesOnItsOwnAfterThoseThatOvertookIt) {
  Arrivals arrivals;
  ImpairedPath path(Impairment{.seed = 3, .reorder = 0.5, .reorder_delay = 20ms}, arrivals.deliver());
  push_numbered(path, 200);
  ASSERT_TRUE(arrivals.wait_for_count(200));
  const std::vector<uint8_t> order = arrivals.order();
  EXPECT_EQ(std::set(order.begin(), order.end()).size(), 200u);  // each once
  EXPECT_FALSE(std::ranges::is_sorted(order));                   // some overtaken
}

TEST(ImpairedPath, DroppedPacketsNeverArriveAndTheRestDoOnce) {
  Arrivals arrivals;
  ImpairedPath path(Impairment{.seed = 5, .loss = 0.25}, arrivals.deliver());
  push_numbered(path, 200);  // nothing is held back: what passes is delivered by push itself
  const std::vector<uint8_t> order = arrivals.order();
  EXPECT_TRUE(std::ranges::is_sorted(order));
  EXPECT_EQ(std::set(order.begin(), order.end()).size(), order.size());
  EXPECT_GT(order.size(), 100u);
  EXPECT_LT(order.size(), 190u);
}

TEST(ImpairedPath, ANoneImpairmentIsNotWorthAPath) {
  EXPECT_FALSE(impairs(Impairment::none()));
  EXPECT_TRUE(impairs(Impairment{.loss = 0.01}));
  EXPECT_TRUE(impairs(Impairment{.reorder = 0.01}));
}

}  // namespace
}  // namespace tovra::lab
