// The waiting machinery under every rt primitive: a coroutine parks on a Waker, registers WaitNodes in the
// wait lists of the primitives it waits on, and is resumed (on its own executor) by the first wake-up or by
// cancellation of the coroutine.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/time.hpp"
#include "base/unique_function.hpp"

namespace tovra::rt {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;
using tovra::Clock;

namespace detail {

class ParkedWakers;

// The strand every task runs on (rt/task.hpp), in its concrete type.
using TaskStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Where a parked coroutine resumes, counted as outstanding work of its io_context while it waits. A task's
// strand is held in its concrete type: holding it and posting to it allocate nothing, where the same through
// the type-erased Executor would box a new strand object for every property it asks for.
class ResumeTarget {
 public:
  ResumeTarget() = default;
  explicit ResumeTarget(const Executor& ex);

  explicit operator bool() const { return target_.index() != 0; }
  boost::asio::execution_context& context() const;
  // Posts f (a nullary function object) to the executor.
  template <class F>
  void post(F f) const;

 private:
  using TrackedStrand = std::decay_t<decltype(boost::asio::prefer(std::declval<const TaskStrand&>(),
                                                                  boost::asio::execution::outstanding_work.tracked))>;
  std::variant<std::monostate, TrackedStrand, Executor> target_;
};

// One suspension of one coroutine. wake() may come from any thread, before or after the coroutine parks;
// the first of wake-up and cancellation wins and the coroutine is resumed by a handler posted to its executor
// (never inline, never under a primitive's lock). While parked the coroutine counts as outstanding work, and
// destroying its io_context destroys it (as Asio does with its own pending operations).
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using Resume = UniqueFunction<void(boost::system::error_code)>;

  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  void wake();
  bool fired() const;

  // Called from the initiation of suspend(): stores the resumption or, when already woken, posts it at once.
  // `ex` is the executor the coroutine resumes on.
  void park(Resume resume, boost::asio::cancellation_slot slot, const Executor& ex);

 private:
  friend class ParkedWakers;
  struct OnCancel;
  void cancel();
  // Takes the stored resumption (under mu_) and leaves the registry.
  Resume take(ResumeTarget& target);
  void drop_at_shutdown();

  mutable std::mutex mu_;
  bool fired_ = false;
  Resume resume_;
  ResumeTarget target_;
  ParkedWakers* registry_ = nullptr;  // set while parked
  Waker* parked_prev_ = nullptr;      // links in the registry, guarded by its mutex
  Waker* parked_next_ = nullptr;
};

// A new Waker. One is made for every wait, so their blocks are kept for reuse in a small free list of the
// thread that releases them (at most kWakerBlocksKept blocks per thread).
std::shared_ptr<Waker> make_waker();
inline constexpr std::size_t kWakerBlocksKept = 64;

// Suspends the calling coroutine until `w` is woken; throws operation_aborted when the coroutine is cancelled
// first. Returns at once (after one post) when `w` was already woken.
inline awaitable<void> suspend(std::shared_ptr<Waker> w) {
  namespace net = boost::asio;
  return net::async_initiate<const net::use_awaitable_t<>&, void(boost::system::error_code)>(
      [w = std::move(w)](auto handler) mutable {
        auto slot = net::get_associated_cancellation_slot(handler);
        const Executor ex = net::get_associated_executor(handler);
        auto resume = [h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); };
        // Every wait parks one: it must not cost an allocation of its own.
        static_assert(Waker::Resume::stored_inline<decltype(resume)>);
        w->park(std::move(resume), slot, ex);
      },
      net::use_awaitable);
}

// A registration of one waiting coroutine in one primitive's wait list. The primitive sets `grant` (under its
// lock, while the node is linked) when it hands something to this waiter; the owner reads it after unlinking.
struct WaitNode {
  std::shared_ptr<Waker> waker;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  unsigned grant = 0;
};

// Intrusive FIFO of WaitNodes; the owner's mutex guards it.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }

  void push_back(WaitNode& n) {
    n.prev = tail_;
    n.next = nullptr;
    (tail_ ? tail_->next : head_) = &n;
    tail_ = &n;
    n.linked = true;
  }

  void remove(WaitNode& n) {
    if (!n.linked) return;
    (n.prev ? n.prev->next : head_) = n.next;
    (n.next ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }

  WaitNode* pop_front() {
    WaitNode* n = head_;
    if (n) remove(*n);
    return n;
  }

  // Unlinks every node and wakes its waiter.
  void wake_all() {
    while (WaitNode* n = pop_front()) n->waker->wake();
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

template <class F>
void ResumeTarget::post(F f) const {
  std::visit(
      [&f](const auto& ex) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ex)>, std::monostate>) boost::asio::post(ex, std::move(f));
      },
      target_);
}

// A uniformly random index below n (thread-local generator), for unbiased selects.
std::size_t random_below(std::size_t n);

}  // namespace detail
}  // namespace tovra::rt
