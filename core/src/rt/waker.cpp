#include "rt/waker.hpp"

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

struct Waker::OnCancel {
  std::shared_ptr<Waker> waker;
  void operator()(net::cancellation_type_t) { waker->cancel(); }
};

Waker::~Waker() {
  if (registry_) registry_->remove(this);
}

Waker::Resume Waker::take(Executor& work) {
  Resume resume = std::move(resume_);
  resume_ = nullptr;
  work = std::move(work_);
  work_ = Executor();
  if (registry_) {
    registry_->remove(this);
    registry_ = nullptr;
  }
  return resume;
}

void Waker::wake() {
  Resume resume;
  Executor work;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    resume = take(work);
  }
  if (resume) net::post(work, [r = std::move(resume)]() mutable { r(boost::system::error_code()); });
}

void Waker::cancel() {
  Resume resume;
  Executor work;
  {
    std::lock_guard lk(mu_);
    if (fired_ || !resume_) return;
    fired_ = true;
    resume = take(work);
  }
  net::post(work, [r = std::move(resume)]() mutable { r(net::error::operation_aborted); });
}

void Waker::drop_at_shutdown() {
  Resume resume;
  Executor work;
  {
    std::lock_guard lk(mu_);
    if (fired_ || !resume_) return;
    fired_ = true;
    resume = take(work);
  }
  // Destroying the resumption destroys the parked coroutine.
}

bool Waker::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

void Waker::park(Resume resume, net::cancellation_slot slot, Executor work) {
  // The slot belongs to the parked coroutine and is only touched from its own context.
  if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{shared_from_this()});
  auto& registry = net::use_service<ParkedWakers>(net::query(work, net::execution::context));
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      resume_ = std::move(resume);
      work_ = std::move(work);
      registry_ = &registry;
      registry.add(this);
      return;
    }
  }
  net::post(work, [r = std::move(resume)]() mutable { r(boost::system::error_code()); });
}

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace tovra::rt::detail
