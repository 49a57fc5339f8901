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
  const bool inside = running_in == this;
  std::unique_lock lk(mu_);
  closed_ = true;
  // A callback that waits here does not wait for the callbacks that wait here too, or two callbacks that both
  // disconnect would wait for each other. Any other caller waits for every callback, those included.
  if (inside) {
    ++waiting_inside_;
    idle_.notify_all();
  }
  idle_.wait(lk, [&] { return inside ? running_ <= waiting_inside_ : running_ == 0; });
  if (inside) --waiting_inside_;
}

bool CallbackGate::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace tovra
