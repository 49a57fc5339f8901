// Notification and counting semaphore for tasks on a multi-threaded io_context.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "rt/select.hpp"

namespace tovra::rt {

namespace detail {

// A pool of countable slots handed out in FIFO order: a returned slot goes to the longest waiter (as a grant
// on its node) before it becomes free again, so waiters are never overtaken. Guarded by the owner's mutex;
// `free` may be read without it.
struct SlotPool {
  explicit SlotPool(std::size_t n) : free(n) {}

  std::atomic<std::size_t> free;
  WaitList waiters;

  void release() {
    if (WaitNode* n = waiters.pop_front()) {
      n->grant = 1;
      n->waker->wake();
    } else {
      free.fetch_add(1, std::memory_order_relaxed);
    }
  }
  bool take_free() {
    std::size_t f = free.load(std::memory_order_relaxed);
    if (f == 0) return false;
    free.store(f - 1, std::memory_order_relaxed);
    return true;
  }
  // Takes this node's grant or else a free slot.
  bool take(WaitNode& n) {
    if (n.grant) {
      n.grant = 0;
      return true;
    }
    return take_free();
  }
  void arm(WaitNode& n, const std::shared_ptr<Waker>& w) {
    n.waker = w;
    if (free.load(std::memory_order_relaxed) > 0)
      w->wake();
    else
      waiters.push_back(n);
  }
};

struct SemState {
  explicit SemState(std::size_t n) : slots(n) {}
  std::mutex mu;
  SlotPool slots;
};

}  // namespace detail

// Wakes waiting tasks. notify_one() hands one notification to the longest waiter; when nobody waits it stores
// exactly one permit (further notify_one() calls do not add more), which the next notified() consumes at once.
// A waiter that was handed a notification but gave up before taking it (a select that chose another branch,
// a cancelled task) passes it on to the next waiter, or stores it as the permit. notify_waiters() wakes every
// current waiter and stores nothing. Thread-safe; keep the Notify alive while tasks wait on it (share it
// through std::shared_ptr).
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Completes when a notification is taken; throws operation_aborted when the task is cancelled first.
  awaitable<void> notified();

 private:
  friend class NotifiedBranch;
  static constexpr unsigned kOne = 1, kAll = 2;
  bool take(detail::WaitNode& n);
  void arm(detail::WaitNode& n, const std::shared_ptr<detail::Waker>& w);
  void disarm(detail::WaitNode& n);
  void give_back(detail::WaitNode& n);

  std::mutex mu_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

// One permit of a Semaphore; returns it on destruction. Keeps the semaphore's state alive.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit() { release(); }

  // Gives the permit back now.
  void release();
  // Drops the permit without giving it back (the semaphore shrinks by one).
  void forget() { s_.reset(); }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class Semaphore;
  friend class AcquireBranch;
  explicit SemaphorePermit(std::shared_ptr<detail::SemState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SemState> s_;
};

// Counting semaphore with FIFO waiters: a released permit goes to the longest waiter. Thread-safe; permits
// stay valid after the Semaphore object is gone.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemState>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit; throws operation_aborted when the task is cancelled first (no permit is lost).
  awaitable<SemaphorePermit> acquire();
  // A permit now, or nullopt when none is free (or others are already waiting).
  std::optional<SemaphorePermit> try_acquire();
  std::size_t available_permits() const { return s_->slots.free.load(std::memory_order_relaxed); }
  void add_permits(std::size_t n);

 private:
  friend class AcquireBranch;
  std::shared_ptr<detail::SemState> s_;
};

// ---- select branches (see select.hpp) ----

class NotifiedBranch {
 public:
  using result_type = std::monostate;
  explicit NotifiedBranch(Notify& n) : n_(&n) {}
  NotifiedBranch(NotifiedBranch&& o) noexcept : n_(o.n_) {}
  NotifiedBranch(const NotifiedBranch&) = delete;
  ~NotifiedBranch() {
    disarm();
    if (node_.grant) n_->give_back(node_);
  }
  std::optional<result_type> try_take() {
    if (n_->take(node_)) return std::monostate{};
    return std::nullopt;
  }
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
    armed_ = true;
    n_->arm(node_, w);
  }
  void disarm() {
    if (armed_) n_->disarm(node_);
    armed_ = false;
  }

 private:
  Notify* n_;
  detail::WaitNode node_;
  bool armed_ = false;
};

class AcquireBranch {
 public:
  using result_type = SemaphorePermit;
  explicit AcquireBranch(Semaphore& s) : s_(s.s_) {}
  AcquireBranch(AcquireBranch&& o) noexcept : s_(std::move(o.s_)) {}
  AcquireBranch(const AcquireBranch&) = delete;
  ~AcquireBranch();
  std::optional<result_type> try_take();
  void arm(const Executor&, const std::shared_ptr<detail::Waker>& w);
  void disarm();

 private:
  std::shared_ptr<detail::SemState> s_;
  detail::WaitNode node_;
  bool armed_ = false;
};

// Select branch: a notification of `n` (result std::monostate).
inline NotifiedBranch on_notified(Notify& n) { return NotifiedBranch(n); }
// Select branch: a permit of `s`.
inline AcquireBranch on_acquire(Semaphore& s) { return AcquireBranch(s); }

}  // namespace tovra::rt
