// One direction of a lab link that loses, reorders and duplicates packets on purpose: each packet goes
// through a seeded impairment stage (tunbridge::ImpairedLink) on its way to `deliver`. What the stage lets
// through at once is delivered on the pushing thread; what it holds back (reordered or delayed) is
// delivered later by the path's own thread, so a held packet never waits for the next one to arrive.
//
//   auto path = std::make_shared<ImpairedPath>(Impairment{.seed = 7, .loss = 0.01, .reorder = 0.01},
//                                              [tun](std::span<const uint8_t> p) { tun->send(p); });
//   path->push(packet);  // from any thread
//
// `deliver` runs on the pushing thread and on the path's thread, possibly at once. Destroying the path
// drops what it still holds and joins its thread (never destroy it from inside `deliver`).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "tunbridge/impaired_link.hpp"

namespace tovra::lab {

using tunbridge::Impairment;

// Whether an impairment changes anything: a path without one is not worth a thread.
bool impairs(const Impairment& impairment);

class ImpairedPath {
 public:
  using Deliver = std::function<void(std::span<const uint8_t> packet)>;

  ImpairedPath(const Impairment& impairment, Deliver deliver);
  ~ImpairedPath();
  ImpairedPath(const ImpairedPath&) = delete;
  ImpairedPath& operator=(const ImpairedPath&) = delete;

  void push(std::span<const uint8_t> packet);

 private:
  void release_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  tunbridge::ImpairedLink link_;
  tunbridge::LinkClock::time_point asleep_until_ = tunbridge::LinkClock::time_point::max();
  bool stopping_ = false;
  Deliver deliver_;
  std::thread releaser_;
};

}  // namespace tovra::lab
