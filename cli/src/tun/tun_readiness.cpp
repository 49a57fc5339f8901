/*
 * Turns the kernel's read readiness into a flag that a select branch can test and wait on.
 * TunReadiness, its branches and a pending kernel wait share one State, whose mutex guards the
 * flags and the waker. arm starts a wait when the flag is down, the completion raises it and wakes
 * the select, and clear lowers it again.
 */
#include "tun/tun_readiness.hpp"

#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace tovra::cli {

struct TunReadiness::State : std::enable_shared_from_this<State> {
  explicit State(const rt::Executor& executor, int fd) : descriptor(executor) {
    boost::system::error_code ec;
    descriptor.assign(fd, ec);
    assign_error = ec;
  }

  // Starts a kernel wait unless one is pending; its completion marks the device readable and wakes the
  // select armed at that moment.
  void wait_for_kernel() {
    // The caller holds mu. One pending wait serves any number of arms, since the completion looks
    // up the waker when it runs.
    if (waiting) return;
    waiting = true;
    // The handler holds a shared_ptr to the State, so the State outlives a TunReadiness destroyed
    // during the wait.
    descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](boost::system::error_code) {
                            std::lock_guard lk(self->mu);
                            self->waiting = false;
                            self->ready = true;
                            if (self->waker) self->waker->wake();
                          });
  }

  boost::asio::posix::stream_descriptor descriptor;
  boost::system::error_code assign_error;
  std::mutex mu;
  bool ready = true;
  bool waiting = false;
  std::shared_ptr<rt::detail::Waker> waker;
};

TunReadiness::~TunReadiness() {
  // A moved-from object has no state and nothing to stop.
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  state_->waker.reset();
  lk.unlock();
  boost::system::error_code ignored;
  state_->descriptor.cancel(ignored);
  (void)state_->descriptor.release();  // the descriptor stays open: the device owns it
}

TunReadiness::Branch TunReadiness::on_readable() { return Branch(state_); }

void TunReadiness::clear() {
  std::lock_guard lk(state_->mu);
  state_->ready = false;
}

std::optional<std::monostate> TunReadiness::Branch::try_take() const {
  std::lock_guard lk(state_->mu);
  if (!state_->ready) return std::nullopt;
  return std::monostate{};
}

void TunReadiness::Branch::arm(const rt::Executor&, const std::shared_ptr<rt::detail::Waker>& waker) {
  std::lock_guard lk(state_->mu);
  state_->waker = waker;
  // The flag is checked under the lock that stores the waker, so a completion between try_take and
  // arm is not lost: it has raised ready, and the select is woken here.
  if (state_->ready) {
    waker->wake();
    return;
  }
  state_->wait_for_kernel();
}

void TunReadiness::Branch::disarm() {
  std::lock_guard lk(state_->mu);
  // The kernel wait goes on; if it completes now, it still raises ready for the next try_take.
  state_->waker.reset();
}

Result<TunReadiness> register_tun_fd(const rt::Executor& executor, int fd) {
  auto state = std::make_shared<TunReadiness::State>(executor, fd);
  if (state->assign_error) {
    return fail(Error::from_error_code(state->assign_error).context("create AsyncFd for TUN"));
  }
  return TunReadiness(std::move(state));
}

}  // namespace tovra::cli
