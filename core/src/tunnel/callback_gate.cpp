#include "tunnel/callback_gate.hpp"

namespace tovra {

namespace {
// The gate whose callback the current thread is running, if any.
thread_local const CallbackGate* running_in = nullptr;
}  // namespace

bool CallbackGate::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

CallbackGate::Inside::Inside(CallbackGate& g) : gate(g), outer(running_in) { running_in = &gate; }

CallbackGate::Inside::~Inside() {
  running_in = outer;
  std::lock_guard lk(gate.mu_);
  --gate.running_;
  gate.idle_.notify_all();
}

void CallbackGate::close_and_wait() {
  const std::size_t own = running_in == this ? 1 : 0;
  std::unique_lock lk(mu_);
  closed_ = true;
  idle_.wait(lk, [&] { return running_ <= own; });
}

bool CallbackGate::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace tovra
