// The callbacks of one connect as the session's tasks call them, behind a gate that the front end's
// disconnect closes.
//
//   auto gate = std::make_shared<CallbackGate>();
//   SessionCallbacks cb{callbacks, gate};
//   cb.emit_disconnected(kUnderlayClosedReason);   // on an engine thread; nothing once the gate is closed
//   gate->close_and_wait();                         // the front end's disconnect
//
// Guarantees:
// - Once close_and_wait() has returned, no callback of the gate runs and none can start, so the front end
//   may free what its callbacks use. This holds for every caller, also when several close the gate at once.
//   A callback that calls close_and_wait() itself (a disconnect from inside on_disconnected) waits for every
//   other callback except those that are themselves waiting in close_and_wait() (so two callbacks that both
//   disconnect do not wait for each other); it returns while they may still run.
// - Calls through an open gate run concurrently; the gate's lock is never held during a callback.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "tunnel/callbacks.hpp"

namespace tovra {

class CallbackGate {
 public:
  // Runs f() unless the gate is closed; whether it ran.
  template <class F>
  bool run(F&& f) {
    if (!enter()) return false;
    Inside inside(*this);
    f();
    return true;
  }
  // Closes the gate, then waits until no call of another thread is running.
  void close_and_wait();
  bool closed() const;

 private:
  // Marks the calling thread as inside this gate for the duration of one call.
  struct Inside {
    explicit Inside(CallbackGate& gate);
    ~Inside();
    CallbackGate& gate;
    const CallbackGate* outer;
  };

  bool enter();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t waiting_inside_ = 0;  // callbacks of this gate that wait in close_and_wait
  bool closed_ = false;
};

// The callbacks a session's tasks hold: the front end's table and the gate of the connect that built them.
struct SessionCallbacks {
  Callbacks callbacks;
  std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();

  void emit_disconnected(std::string_view reason) const {
    gate->run([&] { callbacks.emit_disconnected(reason); });
  }
  void emit_packets_with_scratch(std::span<const Packet> packets, Bytes& scratch, std::vector<size_t>& lens) const {
    gate->run([&] { callbacks.emit_packets_with_scratch(packets, scratch, lens); });
  }
};

}  // namespace tovra
