// A deadline that one task waits on in select after select, such as a poll loop's next timer.
//
//   rt::Alarm alarm(1ms);
//   for (;;) {
//     auto r = co_await rt::select_biased(rt::on_recv(queue_rx), rt::on_sleep(alarm, next_timer_in));
//     ...
//   }
//
// on_sleep(d) sets a steady timer for its select and cancels it when another branch wins. A cancelled wait
// is a completion the io_context posts, which wakes an idle worker or the thread in epoll_wait, and setting
// the earliest timer of the io_context is a timerfd_settime call: in a loop that wakes for every batch of
// packets, both come once per batch. An Alarm keeps its timer across selects instead.
//
// Guarantees:
// - on_deadline(alarm, at) is ready once the steady clock reaches `at`, and on_sleep(alarm, d) once `d` has
//   passed from the moment the branch is made, as on_deadline(at) and on_sleep(d) are.
// - A select that ends on another branch leaves the timer set, and cancels nothing. The next select sets
//   the timer again only when its deadline comes more than `slack` before the pending one, so the task
//   wakes at most `slack` after its deadline. A pending wait that ends before the deadline of the select
//   that waits makes it look at its branches again, find nothing and wait on (at most once per deadline
//   that moved later).
// - One task uses an Alarm, from its own executor (the timer lives there); the Alarm must outlive the
//   selects that use it. Destroying it cancels its pending wait.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "rt/waker.hpp"

namespace tovra::rt {

class Alarm {
 public:
  explicit Alarm(Clock::duration slack = Clock::duration::zero());
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Select branch protocol (rt/select.hpp); made by on_deadline and on_sleep below.
  class Branch {
   public:
    using result_type = std::monostate;
    Branch(Alarm& alarm, Clock::time_point at) : alarm_(&alarm), at_(at) {}
    std::optional<result_type> try_take() const;
    void arm(const Executor& ex, const std::shared_ptr<detail::Waker>& w);
    void disarm();

   private:
    Alarm* alarm_;
    Clock::time_point at_;
  };

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Select branch: the steady clock reaching `at`, on the alarm's timer.
inline Alarm::Branch on_deadline(Alarm& alarm, Clock::time_point at) { return Alarm::Branch(alarm, at); }
// Select branch: `d` passing from now (the moment the branch is made), on the alarm's timer.
inline Alarm::Branch on_sleep(Alarm& alarm, Clock::duration d) { return Alarm::Branch(alarm, Clock::now() + d); }

}  // namespace tovra::rt
