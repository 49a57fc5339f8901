// Waiting for the first of several events.
//
//   auto r = co_await rt::select_biased(rt::on_changed(stop_rx), rt::on_recv(queue_rx),
//                                       rt::on_notified(wake), rt::on_sleep(15s));
//   switch (r.index()) { case 0: ...; case 1: if (auto& item = std::get<1>(r)) ...; ... }
//
// select_biased looks at the branches in the given order each time the task wakes and takes the first that is
// ready (earlier branches win ties); select looks at them in a fresh random order each time. The result is a
// std::variant whose index is the branch that fired, holding that branch's result.
//
// Losing branches have no side effects: a branch consumes nothing until it is chosen (a queue keeps its
// item, a slot or permit handed to a losing branch is passed on, a watch stays unseen). Only on_op branches
// (an arbitrary awaitable run as a child task) can lose a result: a losing child is aborted and awaited before
// the select returns, so nothing it references is used afterwards.
//
// Cancelling the waiting task ends the select with operation_aborted (after aborting and awaiting on_op
// children), with the same guarantee. Branches refer to the objects they were made from: co_await the select
// at once and keep those objects alive until it returns.
//
// Branch protocol (for the primitives in this module): `result_type`; `std::optional<result_type> try_take()`
// performs the branch's non-blocking take; `arm(executor, waker)` registers the waker (waking it at once when
// the branch may be ready); `disarm()` unregisters; optional `awaitable<void> finish()` runs before the select
// returns. Branches are moved only before they are armed.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/waker.hpp"

namespace tovra::rt {

namespace detail {

template <class B>
concept HasFinish = requires(B& b) {
  { b.finish() } -> std::same_as<awaitable<void>>;
};

template <std::size_t I, class Out, class B>
bool try_branch(B& b, std::optional<Out>& out) {
  auto r = b.try_take();
  if (!r) return false;
  out.emplace(std::in_place_index<I>, std::move(*r));
  return true;
}

template <class Out, class Tuple, std::size_t... I>
bool try_in_order(Tuple& t, std::optional<Out>& out, std::index_sequence<I...>) {
  return (try_branch<I>(std::get<I>(t), out) || ...);
}

template <class Out, class Tuple, std::size_t... I>
bool try_at(Tuple& t, std::size_t at, std::optional<Out>& out, std::index_sequence<I...>) {
  bool hit = false;
  ((at == I ? (hit = try_branch<I>(std::get<I>(t), out), 0) : 0), ...);
  return hit;
}

template <bool Biased, class Out, class... B>
bool try_all(std::tuple<B&...>& t, std::optional<Out>& out) {
  constexpr std::size_t n = sizeof...(B);
  using Seq = std::index_sequence_for<B...>;
  if constexpr (Biased || n == 1) {
    return try_in_order<Out>(t, out, Seq{});
  } else {
    std::array<std::size_t, n> order;
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = n - 1; i > 0; --i) std::swap(order[i], order[random_below(i + 1)]);
    for (std::size_t at : order)
      if (try_at<Out>(t, at, out, Seq{})) return true;
    return false;
  }
}

template <class... B>
struct ArmRound {
  std::tuple<B&...>& t;
  ArmRound(std::tuple<B&...>& t, const Executor& ex, const std::shared_ptr<Waker>& w) : t(t) {
    std::apply([&](auto&... b) { (b.arm(ex, w), ...); }, t);
  }
  ~ArmRound() {
    std::apply([](auto&... b) { (b.disarm(), ...); }, t);
  }
};

template <bool Biased, class... B>
awaitable<std::variant<typename B::result_type...>> select_impl(B... branches) {
  using Out = std::variant<typename B::result_type...>;
  std::tuple<B&...> t(branches...);
  std::optional<Out> out;
  std::exception_ptr err;
  std::optional<Executor> ex;
  try {
    while (!try_all<Biased>(t, out)) {
      if (!ex) ex.emplace(co_await boost::asio::this_coro::executor);
      auto w = make_waker();
      ArmRound<B...> round(t, *ex, w);
      if (!w->fired()) co_await suspend(w);
    }
  } catch (...) {
    err = std::current_exception();
  }
  if constexpr ((HasFinish<B> || ...)) {
    // Children of losing branches end before we return, even when this task is being cancelled.
    std::vector<awaitable<void>> finishing;
    std::apply(
        [&](auto&... b) {
          (
              [&] {
                if constexpr (HasFinish<std::remove_reference_t<decltype(b)>>) finishing.push_back(b.finish());
              }(),
              ...);
        },
        t);
    bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    for (auto& f : finishing) co_await std::move(f);
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  }
  if (err) std::rethrow_exception(err);
  co_return std::move(*out);
}

// Waits for one branch alone.
template <class B>
awaitable<typename B::result_type> wait_for(B branch) {
  if (auto ready = branch.try_take()) co_return std::move(*ready);
  auto r = co_await select_impl<true>(std::move(branch));
  co_return std::move(std::get<0>(r));
}

}  // namespace detail

// First ready branch in the given order (earlier branches win ties).
template <class... B>
awaitable<std::variant<typename B::result_type...>> select_biased(B... branches) {
  static_assert(sizeof...(B) > 0);
  return detail::select_impl<true>(std::move(branches)...);
}

// First ready branch, ties broken at random.
template <class... B>
awaitable<std::variant<typename B::result_type...>> select(B... branches) {
  static_assert(sizeof...(B) > 0);
  return detail::select_impl<false>(std::move(branches)...);
}

// A deadline on the steady clock (result std::monostate).
class DeadlineBranch {
 public:
  using result_type = std::monostate;
  explicit DeadlineBranch(Clock::time_point at) : at_(at) {}
  DeadlineBranch(DeadlineBranch&& o) noexcept : at_(o.at_) {}
  DeadlineBranch(const DeadlineBranch&) = delete;

  std::optional<result_type> try_take() const {
    if (Clock::now() >= at_) return std::monostate{};
    return std::nullopt;
  }
  void arm(const Executor& ex, const std::shared_ptr<detail::Waker>& w) {
    timer_.emplace(ex, at_);
    timer_->async_wait([w](boost::system::error_code) { w->wake(); });
  }
  void disarm() { timer_.reset(); }

 private:
  Clock::time_point at_;
  std::optional<boost::asio::steady_timer> timer_;
};

// Select branch: the steady clock reaching `at`.
inline DeadlineBranch on_deadline(Clock::time_point at) { return DeadlineBranch(at); }
// Select branch: `d` passing from now (the moment the branch is made).
inline DeadlineBranch on_sleep(Clock::duration d) { return DeadlineBranch(Clock::now() + d); }

// Sleeps on a steady timer; throws operation_aborted when the task is cancelled.
awaitable<void> sleep(Clock::duration d);
awaitable<void> sleep_until(Clock::time_point at);
// Lets other ready handlers run before the task goes on (a cancellation point like any co_await).
awaitable<void> yield_now();

}  // namespace tovra::rt
