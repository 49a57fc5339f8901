#include "rt/alarm.hpp"

#include <cstdint>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace tovra::rt {

struct Alarm::State {
  explicit State(Clock::duration slack) : slack(slack) {}

  const Clock::duration slack;
  std::optional<boost::asio::steady_timer> timer;  // made at the first arm, on the waiting task's executor

  // Guarded by mu: the wait's handler may run on another thread than the task.
  std::mutex mu;
  std::optional<Clock::time_point> pending;  // when the wait under way ends
  std::uint64_t current_wait = 0;            // which wait is under way: a replaced one still completes
  std::shared_ptr<detail::Waker> waker;      // the select waiting now, if any

  void start(Clock::time_point at, const std::weak_ptr<State>& self) {
    timer->expires_at(at);  // cancels the wait under way, whose handler then finds it was replaced
    const std::uint64_t id = ++current_wait;
    pending = at;
    timer->async_wait([self, id](boost::system::error_code) {
      const std::shared_ptr<State> st = self.lock();
      if (!st) return;
      std::shared_ptr<detail::Waker> w;
      {
        std::lock_guard lk(st->mu);
        if (st->current_wait != id) return;
        st->pending.reset();
        w = std::move(st->waker);
      }
      if (w) w->wake();
    });
  }
};

Alarm::Alarm(Clock::duration slack) : st_(std::make_shared<State>(slack)) {}

// The timer goes with the state; destroying it cancels the wait, whose handler finds the state gone.
Alarm::~Alarm() = default;

std::optional<std::monostate> Alarm::Branch::try_take() const {
  if (Clock::now() >= at_) return std::monostate{};
  return std::nullopt;
}

void Alarm::Branch::arm(const Executor& ex, const std::shared_ptr<detail::Waker>& w) {
  const std::shared_ptr<State>& st = alarm_->st_;
  if (!st->timer) st->timer.emplace(ex);
  std::lock_guard lk(st->mu);
  st->waker = w;
  if (!st->pending || *st->pending - st->slack > at_) st->start(at_, st);
}

void Alarm::Branch::disarm() {
  const std::shared_ptr<State>& st = alarm_->st_;
  std::lock_guard lk(st->mu);
  st->waker.reset();
}

}  // namespace tovra::rt
