// Multi-producer, single-consumer queues: bounded (channel) and unbounded (unbounded_channel).
//
//   auto [tx, rx] = rt::channel<Packet>(256);
//   co_await tx.send(p);                         // waits for a free slot; false when the receiver is gone
//   if (auto permit = tx.try_reserve()) permit->send(p);   // a reserved slot never fails
//   while (auto p = co_await rx.recv()) ...       // nullopt: every sender gone and the queue drained
//
// Guarantees:
// - Items come out in the order they went in. A bounded queue holds at most `capacity` items plus reserved
//   slots; waiting senders get freed slots in FIFO order.
// - A Permit holds one slot: permit.send(v) puts v in it without waiting or failing (v is dropped silently
//   when the receiver is gone); dropping an unused Permit returns the slot. A Permit counts as a sender.
// - The queue closes for the receiver when the last Sender (and Permit) is gone: the receiver still drains
//   what is queued, then sees the end. Once the Receiver is gone (or close() was called), sends and
//   reservations fail; a gone Receiver discards what was queued.
// - A cancelled recv()/reserve()/send() (select loser, aborted task) takes or leaks nothing; the value given
//   to a cancelled send() is dropped.
// - Thread-safe; senders may be copied to any task; the receiver is used by one task at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/select.hpp"
#include "rt/sync.hpp"

namespace tovra::rt {

enum class TrySendError { full, closed };
enum class TryRecvError { empty, disconnected };

namespace detail {
template <class T>
struct Chan {
  Chan(std::size_t cap, bool bounded) : slots(bounded ? cap : 0), bounded(bounded), cap(cap) {}
  std::mutex mu;
  std::deque<T> items;
  SlotPool slots;  // bounded queues only
  const bool bounded;
  const std::size_t cap;
  std::size_t senders = 1;  // Sender handles
  std::size_t permits = 0;  // unused Permits
  bool rx_closed = false;   // no more sends: the receiver closed or is gone
  bool rx_gone = false;     // the receiver is gone: items are discarded
  WaitList rx_waiters;

  // Under mu.
  bool recv_ended() const { return items.empty() && permits == 0 && (senders == 0 || rx_closed); }
  bool recv_ready() const { return !items.empty() || recv_ended(); }
  std::optional<std::optional<T>> take() {
    if (!items.empty()) {
      std::optional<T> v(std::move(items.front()));
      items.pop_front();
      if (bounded) slots.release();
      return v;
    }
    // The end, an empty item built in place: copying an empty std::optional<T> copies its unset value, which
    // g++ 12 reports as maybe uninitialized.
    if (recv_ended()) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }
  void drop_sender() {
    if (--senders == 0 && permits == 0) rx_waiters.wake_all();
  }
  void drop_permit() {
    if (--permits == 0 && recv_ended()) rx_waiters.wake_all();
  }
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class ReserveBranch;
template <class T>
class RecvBranch;

// One reserved slot of a bounded queue.
template <class T>
class Permit {
 public:
  Permit(Permit&& o) noexcept : c_(std::move(o.c_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      give_back();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Permit() { give_back(); }

  // Puts v in the reserved slot (drops it when the receiver is gone). Consumes the permit.
  void send(T v) {
    auto c = std::move(c_);
    std::lock_guard lk(c->mu);
    if (c->rx_gone) {
      c->slots.release();
    } else {
      c->items.push_back(std::move(v));
      c->rx_waiters.wake_all();
    }
    c->drop_permit();
  }

 private:
  friend class Sender<T>;
  friend class ReserveBranch<T>;
  explicit Permit(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}  // mu held, slot taken
  void give_back() {
    if (!c_) return;
    auto c = std::move(c_);
    std::lock_guard lk(c->mu);
    c->slots.release();
    c->drop_permit();
  }
  std::shared_ptr<detail::Chan<T>> c_;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : c_(o.c_) {
    if (c_) {
      std::lock_guard lk(c_->mu);
      ++c_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    c_->drop_sender();
  }

  // Waits for a free slot and queues v; false (v dropped) when the receiver is gone or closed.
  awaitable<bool> send(T v) const {
    {
      std::lock_guard lk(c_->mu);
      if (c_->rx_closed) co_return false;
      if (c_->slots.take_free()) {
        c_->items.push_back(std::move(v));
        c_->rx_waiters.wake_all();
        co_return true;
      }
    }
    std::optional<Permit<T>> p = co_await reserve();
    if (!p) co_return false;
    p->send(std::move(v));
    co_return true;
  }
  // Queues v when a slot is free now.
  std::expected<void, TrySendError> try_send(T v) const { return try_send_or_keep(v); }
  // The same, but v is moved from only when it was queued: on failure the caller still holds it.
  std::expected<void, TrySendError> try_send_or_keep(T& v) const {
    std::lock_guard lk(c_->mu);
    if (c_->rx_closed) return std::unexpected(TrySendError::closed);
    if (!c_->slots.take_free()) return std::unexpected(TrySendError::full);
    c_->items.push_back(std::move(v));
    c_->rx_waiters.wake_all();
    return {};
  }
  // Waits for a free slot; nullopt when the receiver is gone or closed.
  awaitable<std::optional<Permit<T>>> reserve() const;
  std::expected<Permit<T>, TrySendError> try_reserve() const {
    std::lock_guard lk(c_->mu);
    if (c_->rx_closed) return std::unexpected(TrySendError::closed);
    if (!c_->slots.take_free()) return std::unexpected(TrySendError::full);
    ++c_->permits;
    return Permit<T>(c_);
  }
  // Free slots now (read without locking).
  std::size_t capacity() const { return c_->slots.free.load(std::memory_order_relaxed); }
  std::size_t max_capacity() const { return c_->cap; }
  // Whether the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lk(c_->mu);
    return c_->rx_closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend class ReserveBranch<T>;
  explicit Sender(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::Chan<T>> c_;
};

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& o) : c_(o.c_) {
    if (c_) {
      std::lock_guard lk(c_->mu);
      ++c_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& o) noexcept = default;
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~UnboundedSender() {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    c_->drop_sender();
  }

  // Queues v; false (v dropped) when the receiver is gone or closed.
  bool send(T v) const {
    {
      std::lock_guard lk(c_->mu);
      if (c_->rx_closed) return false;
      c_->items.push_back(std::move(v));
      c_->rx_waiters.wake_all();
    }
    return true;
  }
  bool is_closed() const {
    std::lock_guard lk(c_->mu);
    return c_->rx_closed;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::Chan<T>> c_;
};

// The receiving end of either queue.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    c_ = std::move(o.c_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!c_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(c_->mu);
      c_->rx_closed = c_->rx_gone = true;
      dropped.swap(c_->items);
      c_->slots.waiters.wake_all();
    }
  }

  // The next item; nullopt once the queue is closed and drained.
  awaitable<std::optional<T>> recv();
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(c_->mu);
    auto r = c_->take();
    if (!r) return std::unexpected(TryRecvError::empty);
    if (!*r) return std::unexpected(TryRecvError::disconnected);
    return std::move(**r);
  }
  // Stops further sends; what is queued (and what unused permits send) still comes out.
  void close() {
    std::lock_guard lk(c_->mu);
    c_->rx_closed = true;
    c_->slots.waiters.wake_all();
    c_->rx_waiters.wake_all();
  }
  // Items queued now.
  std::size_t size() const {
    std::lock_guard lk(c_->mu);
    return c_->items.size();
  }
  // Whether the queue held nothing at the moment of looking, without taking the lock for a bounded queue (a send
  // racing with it may not be seen yet; a reserved slot counts as held).
  bool looks_empty() const {
    if (c_->bounded) return c_->slots.free.load(std::memory_order_relaxed) == c_->cap;
    std::lock_guard lk(c_->mu);
    return c_->items.empty();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  friend class RecvBranch<T>;
  explicit Receiver(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::Chan<T>> c_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

// A bounded queue of `capacity` (at least 1) slots.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto c = std::make_shared<detail::Chan<T>>(capacity > 0 ? capacity : 1, true);
  return {Sender<T>(c), Receiver<T>(c)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto c = std::make_shared<detail::Chan<T>>(0, false);
  return {UnboundedSender<T>(c), Receiver<T>(c)};
}

// Select branch: the next item of `rx` (result std::optional<T>, nullopt at the end).
template <class T>
class RecvBranch {
 public:
  using result_type = std::optional<T>;
  explicit RecvBranch(Receiver<T>& rx) : c_(rx.c_.get()) {}
  RecvBranch(RecvBranch&& o) noexcept : c_(o.c_) {}
  RecvBranch(const RecvBranch&) = delete;
  ~RecvBranch() { disarm(); }

  std::optional<result_type> try_take() {
    std::lock_guard lk(c_->mu);
    return c_->take();
  }
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
    std::lock_guard lk(c_->mu);
    armed_ = true;
    node_.waker = w;
    if (c_->recv_ready())
      w->wake();
    else
      c_->rx_waiters.push_back(node_);
  }
  void disarm() {
    if (!armed_) return;
    std::lock_guard lk(c_->mu);
    c_->rx_waiters.remove(node_);
    armed_ = false;
  }

 private:
  detail::Chan<T>* c_;
  detail::WaitNode node_;
  bool armed_ = false;
};

// Select branch: a free slot of `tx` (result std::optional<Permit<T>>, nullopt when the receiver is gone).
template <class T>
class ReserveBranch {
 public:
  using result_type = std::optional<Permit<T>>;
  explicit ReserveBranch(const Sender<T>& tx) : c_(tx.c_) {}
  ReserveBranch(ReserveBranch&& o) noexcept : c_(std::move(o.c_)) {}
  ReserveBranch(const ReserveBranch&) = delete;
  ~ReserveBranch() {
    disarm();
    if (node_.grant) {
      std::lock_guard lk(c_->mu);
      c_->slots.release();
    }
  }

  std::optional<result_type> try_take() {
    std::lock_guard lk(c_->mu);
    if (c_->rx_closed) {
      if (node_.grant) {
        node_.grant = 0;
        c_->slots.release();
      }
      return result_type();
    }
    if (!c_->slots.take(node_)) return std::nullopt;
    ++c_->permits;
    return result_type(Permit<T>(c_));
  }
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
    std::lock_guard lk(c_->mu);
    armed_ = true;
    node_.waker = w;
    if (c_->rx_closed)
      w->wake();
    else
      c_->slots.arm(node_, w);
  }
  void disarm() {
    if (!armed_) return;
    std::lock_guard lk(c_->mu);
    c_->slots.waiters.remove(node_);
    armed_ = false;
  }

 private:
  std::shared_ptr<detail::Chan<T>> c_;
  detail::WaitNode node_;
  bool armed_ = false;
};

template <class T>
RecvBranch<T> on_recv(Receiver<T>& rx) {
  return RecvBranch<T>(rx);
}
template <class T>
ReserveBranch<T> on_reserve(const Sender<T>& tx) {
  return ReserveBranch<T>(tx);
}

template <class T>
awaitable<std::optional<Permit<T>>> Sender<T>::reserve() const {
  return detail::wait_for(ReserveBranch<T>(*this));
}
template <class T>
awaitable<std::optional<T>> Receiver<T>::recv() {
  return detail::wait_for(RecvBranch<T>(*this));
}

}  // namespace tovra::rt
