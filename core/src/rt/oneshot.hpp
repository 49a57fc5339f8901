// One-shot reply: one value from one sender to one receiver.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   tx.send(7);                                  // false when the receiver is gone
//   std::optional<int> v = co_await rx.recv();   // nullopt: the sender was dropped without sending
//
// Guarantees: send() succeeds unless the receiver is gone or closed; is_closed() tells the sender that the
// receiver gave up. A cancelled recv() loses nothing (the value stays for a later recv()). Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/mpsc.hpp"
#include "rt/select.hpp"

namespace tovra::rt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;

  // Under mu.
  std::optional<std::optional<T>> take() {
    if (value) {
      std::optional<T> v = std::move(value);
      value.reset();
      sender_gone = true;  // the value is delivered once
      return v;
    }
    if (sender_gone) return std::optional<T>();
    return std::nullopt;
  }
};
}  // namespace detail

template <class T>
class OneshotReceiver;
template <class T>
class OneshotRecvBranch;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& o) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    OneshotSender old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->sender_gone = true;
    s_->waiters.wake_all();
  }

  // Delivers v; false (v dropped) when the receiver is gone or closed, or the value was already sent.
  bool send(T v) {
    auto s = std::move(s_);
    if (!s) return false;
    std::lock_guard lk(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone) return false;
    s->value.emplace(std::move(v));
    s->waiters.wake_all();
    return true;
  }
  // Whether the receiver is gone or closed.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& o) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    OneshotReceiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::optional<T> dropped;
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
    dropped.swap(s_->value);
  }

  // The value; nullopt when the sender was dropped without sending (or the value was already taken).
  awaitable<std::optional<T>> recv();
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(s_->mu);
    auto r = s_->take();
    if (!r) return std::unexpected(TryRecvError::empty);
    if (!*r) return std::unexpected(TryRecvError::disconnected);
    return std::move(**r);
  }
  // Gives up: later sends fail; a value already sent can still be taken.
  void close() {
    std::lock_guard lk(s_->mu);
    s_->receiver_gone = true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  friend class OneshotRecvBranch<T>;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// Select branch: the one-shot value (result std::optional<T>, nullopt when the sender was dropped).
template <class T>
class OneshotRecvBranch {
 public:
  using result_type = std::optional<T>;
  explicit OneshotRecvBranch(OneshotReceiver<T>& rx) : s_(rx.s_.get()) {}
  OneshotRecvBranch(OneshotRecvBranch&& o) noexcept : s_(o.s_) {}
  OneshotRecvBranch(const OneshotRecvBranch&) = delete;
  ~OneshotRecvBranch() { disarm(); }

  std::optional<result_type> try_take() {
    std::lock_guard lk(s_->mu);
    return s_->take();
  }
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
    std::lock_guard lk(s_->mu);
    armed_ = true;
    node_.waker = w;
    if (s_->value || s_->sender_gone)
      w->wake();
    else
      s_->waiters.push_back(node_);
  }
  void disarm() {
    if (!armed_) return;
    std::lock_guard lk(s_->mu);
    s_->waiters.remove(node_);
    armed_ = false;
  }

 private:
  detail::OneshotState<T>* s_;
  detail::WaitNode node_;
  bool armed_ = false;
};

template <class T>
OneshotRecvBranch<T> on_recv(OneshotReceiver<T>& rx) {
  return OneshotRecvBranch<T>(rx);
}

template <class T>
awaitable<std::optional<T>> OneshotReceiver<T>::recv() {
  return detail::wait_for(OneshotRecvBranch<T>(*this));
}

}  // namespace tovra::rt
