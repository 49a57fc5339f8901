// Watch channel: one current value with change notification, many senders and many receivers.
//
//   auto [tx, rx] = rt::watch_channel<bool>(false);
//   tx.send(true);                      // false (and nothing stored) when no receiver exists
//   bool changed = co_await rx.changed();  // false once every sender is gone and nothing new is left
//
// Guarantees:
// - send(v) stores v and wakes every receiver only while at least one receiver exists; with none it stores
//   nothing and returns false (a later subscriber sees the older value).
// - Each receiver remembers the version it has seen. changed() completes at once when a newer value exists
//   (marking it seen), otherwise waits for the next send; it returns false when every sender is gone and no
//   unseen value is left. Several sends between two waits count as one change.
// - A receiver from the channel or from subscribe() starts with the current value seen; a copied receiver
//   keeps the seen version of its source. Copying a sender adds a sender.
// - Thread-safe; each receiver object is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/select.hpp"

namespace tovra::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;
template <class T>
class ChangedBranch;

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) s_->waiters.wake_all();
  }

  // Stores v and wakes the receivers; false (v dropped, nothing stored) when no receiver exists.
  bool send(T v) const {
    {
      std::lock_guard lk(s_->mu);
      if (s_->receivers == 0) return false;
      std::swap(s_->value, v);
      ++s_->version;
      s_->waiters.wake_all();
    }
    return true;  // the old value is destroyed here, outside the lock
  }
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return WatchReceiver<T>(s_, s_->version);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  bool is_closed() const { return receiver_count() == 0; }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept = default;
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->receivers;
  }

  // The current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // Whether a value newer than the last seen one exists.
  bool has_changed() const {
    std::lock_guard lk(s_->mu);
    return s_->version != seen_;
  }
  void mark_seen() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
  }
  // Makes the next changed() complete at once.
  void mark_changed() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version - 1;
  }
  // Whether every sender is gone.
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->senders == 0;
  }
  // true: a newer value exists (now marked seen); false: every sender is gone and nothing new is left.
  awaitable<bool> changed() { return detail::wait_for(ChangedBranch<T>(*this)); }

 private:
  friend class WatchSender<T>;
  friend class ChangedBranch<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// Select branch of WatchReceiver::changed() (result bool, same meaning).
template <class T>
class ChangedBranch {
 public:
  using result_type = bool;
  explicit ChangedBranch(WatchReceiver<T>& r) : r_(&r) {}
  ChangedBranch(ChangedBranch&& o) noexcept : r_(o.r_) {}
  ChangedBranch(const ChangedBranch&) = delete;
  ~ChangedBranch() { disarm(); }

  std::optional<bool> try_take() {
    auto& s = *r_->s_;
    std::lock_guard lk(s.mu);
    if (s.version != r_->seen_) {
      r_->seen_ = s.version;
      return true;
    }
    if (s.senders == 0) return false;
    return std::nullopt;
  }
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
    auto& s = *r_->s_;
    std::lock_guard lk(s.mu);
    armed_ = true;
    node_.waker = w;
    if (s.version != r_->seen_ || s.senders == 0)
      w->wake();
    else
      s.waiters.push_back(node_);
  }
  void disarm() {
    if (!armed_) return;
    auto& s = *r_->s_;
    std::lock_guard lk(s.mu);
    s.waiters.remove(node_);
    armed_ = false;
  }

 private:
  WatchReceiver<T>* r_;
  detail::WaitNode node_;
  bool armed_ = false;
};

// Select branch: a change of `rx` (or the loss of all its senders).
template <class T>
ChangedBranch<T> on_changed(WatchReceiver<T>& rx) {
  return ChangedBranch<T>(rx);
}

}  // namespace tovra::rt
