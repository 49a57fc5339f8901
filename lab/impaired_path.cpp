/*
 * Pushing threads and one releaser thread share the impairment stage and the releaser's planned
 * wake time under one mutex. Both take due packets out under the lock and deliver them after
 * releasing it.
 */
#include "impaired_path.hpp"

#include <utility>
#include <vector>

namespace tovra::lab {

bool impairs(const Impairment& impairment) {
  return impairment.loss > 0 || impairment.duplicate > 0 || impairment.reorder > 0 || impairment.delay.count() > 0;
}

ImpairedPath::ImpairedPath(const Impairment& impairment, Deliver deliver)
    : link_(impairment), deliver_(std::move(deliver)), releaser_([this] { release_loop(); }) {}

ImpairedPath::~ImpairedPath() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so it cannot fall between the releaser's loop test and its wait, where
    // the notify would be lost and join would hang.
    stopping_ = true;
  }
  wake_.notify_one();
  releaser_.join();
}

void ImpairedPath::push(std::span<const uint8_t> packet) {
  std::vector<Packet> due;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = tunbridge::LinkClock::now();
    link_.push(now, Packet(packet.begin(), packet.end()));
    while (auto p = link_.pop_due(now)) due.push_back(std::move(*p));
    // Wake the releaser only when it sleeps past the packet now held first (most packets pass straight on).
    const auto next = link_.next_due();
    // If the releaser sleeps until 50 ms, a packet due at 20 wakes it, one due at 70 does not.
    wake = next && *next < asleep_until_;
  }
  if (wake) wake_.notify_one();
  for (const auto& p : due) deliver_(p);
}

void ImpairedPath::release_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto next = link_.next_due();
    asleep_until_ = next.value_or(tunbridge::LinkClock::time_point::max());
    if (next) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
    asleep_until_ = tunbridge::LinkClock::time_point::min();  // awake: pushes need not wake us
    std::vector<Packet> due;
    const auto now = tunbridge::LinkClock::now();
    while (auto p = link_.pop_due(now)) due.push_back(std::move(*p));
    if (due.empty()) continue;
    // A slow deliver must not block pushes; whatever they add meanwhile is seen by next_due after
    // relocking.
    lock.unlock();
    for (const auto& p : due) deliver_(p);
    lock.lock();
  }
}

}  // namespace tovra::lab
