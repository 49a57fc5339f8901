/*
 * Suspends coroutines and resumes each wait at most once, through a handler posted to the
 * coroutine's executor. Parking stores the resumption in the waker and links the waker into a
 * registry held by the io_context. Wake-up, cancellation and context shutdown then compete for one
 * flag under the waker's mutex; the winner moves the resumption out and posts or destroys it after
 * unlocking. Waker memory is recycled through a per-thread free list.
 */
#include "rt/waker.hpp"

#include <array>
#include <random>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace tovra::rt::detail {

namespace net = boost::asio;

// The wakers parked on one io_context. When the io_context is destroyed, their coroutines are destroyed
// (releasing everything they hold) instead of leaking in a wait that can no longer end.
class ParkedWakers : public net::execution_context::service {
 public:
  using key_type = ParkedWakers;
  static inline net::execution_context::id id;

  explicit ParkedWakers(net::execution_context& ctx) : service(ctx) {}

  void add(Waker* w) {
    std::lock_guard lk(mu_);
    w->parked_prev_ = nullptr;
    w->parked_next_ = head_;
    if (head_) head_->parked_prev_ = w;
    head_ = w;
  }
  void remove(Waker* w) {
    std::lock_guard lk(mu_);
    (w->parked_prev_ ? w->parked_prev_->parked_next_ : head_) = w->parked_next_;
    if (w->parked_next_) w->parked_next_->parked_prev_ = w->parked_prev_;
    w->parked_prev_ = w->parked_next_ = nullptr;
  }

 private:
  // Collects owning pointers under the lock but drops the wakers after releasing it, because
  // drop_at_shutdown() comes back through remove(), which locks the same mutex. A waker whose last
  // owner is already gone fails to lock and is skipped; its destructor unlinks it.
  void shutdown() override {
    std::vector<std::shared_ptr<Waker>> parked;
    {
      std::lock_guard lk(mu_);
      for (Waker* w = head_; w; w = w->parked_next_)
        if (auto p = w->weak_from_this().lock()) parked.push_back(std::move(p));
    }
    for (auto& w : parked) w->drop_at_shutdown();
  }

  std::mutex mu_;
  Waker* head_ = nullptr;
};

// Tracked work keeps the io_context's run() from returning while the coroutine waits. An executor
// that does not hold exactly a TaskStrand stays type-erased.
ResumeTarget::ResumeTarget(const Executor& ex) {
  if (const auto* strand = ex.target<TaskStrand>()) {
    target_.emplace<TrackedStrand>(net::prefer(*strand, net::execution::outstanding_work.tracked));
  } else {
    target_.emplace<Executor>(net::prefer(ex, net::execution::outstanding_work.tracked));
  }
}

net::execution_context& ResumeTarget::context() const {
  if (const auto* strand = std::get_if<TrackedStrand>(&target_)) return net::query(*strand, net::execution::context);
  return net::query(std::get<Executor>(target_), net::execution::context);
}

// Shares ownership of the waker, so a signal arriving after the wait has ended still finds a live
// object and does nothing, as fired_ is set.
struct Waker::OnCancel {
  std::shared_ptr<Waker> waker;
  void operator()(net::cancellation_type_t) { waker->cancel(); }
};

Waker::~Waker() {
  if (registry_) registry_->remove(this);
}

Waker::Resume Waker::take(ResumeTarget& target) {
  Resume resume = std::move(resume_);
  resume_ = nullptr;
  target = std::exchange(target_, ResumeTarget());
  if (registry_) {
    registry_->remove(this);
    registry_ = nullptr;
  }
  return resume;
}

void Waker::wake() {
  Resume resume;
  ResumeTarget target;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    resume = take(target);
  }
  // The resumption is empty when the wake-up came before park(); fired_ then records it, and
  // park() posts instead of waiting.
  if (resume) target.post([r = std::move(resume)]() mutable { r(boost::system::error_code()); });
}

void Waker::cancel() {
  Resume resume;
  ResumeTarget target;
  {
    std::lock_guard lk(mu_);
    if (fired_ || !resume_) return;
    fired_ = true;
    resume = take(target);
  }
  target.post([r = std::move(resume)]() mutable { r(net::error::operation_aborted); });
}

void Waker::drop_at_shutdown() {
  // Declared outside the locked block so that the coroutine's destructors, which may release this
  // waker or take other locks, run with mu_ free.
  Resume resume;
  ResumeTarget target;
  {
    std::lock_guard lk(mu_);
    if (fired_ || !resume_) return;
    fired_ = true;
    resume = take(target);
  }
  // Destroying the resumption destroys the parked coroutine.
}

bool Waker::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

void Waker::park(Resume resume, net::cancellation_slot slot, const Executor& ex) {
  // The slot belongs to the parked coroutine and is only touched from its own context.
  if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{shared_from_this()});
  ResumeTarget target(ex);
  auto& registry = net::use_service<ParkedWakers>(target.context());
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      resume_ = std::move(resume);
      target_ = std::move(target);
      registry_ = &registry;
      // Locks nest as mu_ first, then the registry's mutex, the same order as in take().
      registry.add(this);
      return;
    }
  }
  target.post([r = std::move(resume)]() mutable { r(boost::system::error_code()); });
}

namespace {

// Freed blocks of one size, kept by the thread that freed them; blocks beyond kWakerBlocksKept go back to
// the heap, and so does the whole list when its thread ends.
class BlockFreeList {
 public:
  ~BlockFreeList() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
  }
  void* take(std::size_t size) {
    if (size == size_ && count_ > 0) return blocks_[--count_];
    return ::operator new(size);
  }
  void give(void* block, std::size_t size) {
    // The first block returned fixes the size for this thread; blocks of other sizes bypass the
    // list. With 64 blocks kept, a 65th goes to the heap.
    if (size_ == 0) size_ = size;
    if (size == size_ && count_ < blocks_.size()) {
      blocks_[count_++] = block;
    } else {
      ::operator delete(block);
    }
  }

 private:
  std::array<void*, kWakerBlocksKept> blocks_{};
  std::size_t count_ = 0;
  std::size_t size_ = 0;  // the size of the blocks kept, set by the first one given back
};

thread_local BlockFreeList waker_blocks;

template <class T>
struct WakerAllocator {
  using value_type = T;
  WakerAllocator() = default;
  // allocate_shared rebinds the allocator to its own block type, which holds the Waker and its
  // reference counts together.
  template <class U>
  WakerAllocator(const WakerAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(waker_blocks.take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { waker_blocks.give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WakerAllocator<U>&) const {
    return true;
  }
};

}  // namespace

std::shared_ptr<Waker> make_waker() { return std::allocate_shared<Waker>(WakerAllocator<Waker>()); }

// Requires n of at least 1, since n - 1 wraps around at zero. The bounds are inclusive: n = 3
// draws from 0, 1 and 2.
std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace tovra::rt::detail
