/*
 * Hands notifications and semaphore slots to waiting tasks. A waker-up pops a node under the
 * owner's mutex, writes a grant into it and fires its waker; the woken task collects the grant on
 * its next try. A branch destroyed with an unused grant gives it back.
 */
#include "rt/sync.hpp"

namespace tovra::rt {

// ---- Notify ----

void Notify::notify_one() {
  std::lock_guard lk(mu_);
  if (detail::WaitNode* n = waiters_.pop_front()) {
    n->grant = kOne;
    n->waker->wake();
  } else {
    permit_ = true;
  }
}

void Notify::notify_waiters() {
  std::lock_guard lk(mu_);
  while (detail::WaitNode* n = waiters_.pop_front()) {
    n->grant = kAll;
    n->waker->wake();
  }
}

awaitable<void> Notify::notified() { co_await detail::wait_for(NotifiedBranch(*this)); }

bool Notify::take(detail::WaitNode& n) {
  // Read without the mutex: select disarms the node under mu_ before trying again, so no notifier
  // can still write to it.
  if (n.grant) {
    n.grant = 0;
    return true;
  }
  std::lock_guard lk(mu_);
  if (!permit_) return false;
  permit_ = false;
  return true;
}

void Notify::arm(detail::WaitNode& n, const std::shared_ptr<detail::Waker>& w) {
  std::lock_guard lk(mu_);
  n.waker = w;
  // Checked under the lock, so a permit stored after the failed take() is not missed; the retry
  // consumes it.
  if (permit_)
    w->wake();
  else
    waiters_.push_back(n);
}

void Notify::disarm(detail::WaitNode& n) {
  std::lock_guard lk(mu_);
  waiters_.remove(n);
}

// A notification handed to a waiter that gave up goes to the next waiter, or becomes the permit.
void Notify::give_back(detail::WaitNode& n) {
  unsigned grant = n.grant;
  n.grant = 0;
  // A kAll grant is dropped, as notify_waiters() stores nothing.
  if (grant != kOne) return;
  notify_one();
}

// ---- Semaphore ----

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (!s_) return;
  // Declared before the lock, so the state outlives the unlock even if this was its last owner.
  auto s = std::move(s_);
  std::lock_guard lk(s->mu);
  s->slots.release();
}

awaitable<SemaphorePermit> Semaphore::acquire() { return detail::wait_for(AcquireBranch(*this)); }

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lk(s_->mu);
  if (!s_->slots.take_free()) return std::nullopt;
  return SemaphorePermit(s_);
}

void Semaphore::add_permits(std::size_t n) {
  // With two waiters and n = 3, two slots become grants and `free` rises by one.
  std::lock_guard lk(s_->mu);
  while (n-- > 0) s_->slots.release();
}

AcquireBranch::~AcquireBranch() {
  if (!s_) return;
  // Unlinking comes first, so no grant can arrive after the check below.
  disarm();
  if (node_.grant) {
    node_.grant = 0;
    std::lock_guard lk(s_->mu);
    s_->slots.release();
  }
}

std::optional<SemaphorePermit> AcquireBranch::try_take() {
  std::lock_guard lk(s_->mu);
  if (!s_->slots.take(node_)) return std::nullopt;
  return SemaphorePermit(s_);
}

void AcquireBranch::arm(const Executor&, const std::shared_ptr<detail::Waker>& w) {
  std::lock_guard lk(s_->mu);
  armed_ = true;
  s_->slots.arm(node_, w);
}

void AcquireBranch::disarm() {
  if (!armed_) return;
  std::lock_guard lk(s_->mu);
  s_->slots.waiters.remove(node_);
  armed_ = false;
}

}  // namespace tovra::rt
