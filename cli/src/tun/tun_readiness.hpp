// Waiting for the utun device to become readable, as a branch of rt::select.
//
//   TunReadiness readable = TOVRA_TRY(register_tun_fd(executor, tun.fd()));
//   auto r = co_await rt::select_biased(rt::on_changed(shutdown), readable.on_readable());
//   ... read until the device says would_block, then: readable.clear();
//
// Guarantees:
// - A new registration counts as readable, so the first wait does not depend on a wake-up from the kernel.
// - The branch stays ready until clear() (a reader that stops before the device is empty is woken again at
//   once); after clear() it waits for the kernel's next readiness report.
// - The descriptor is not owned: destroying the TunReadiness stops the watch and leaves the descriptor open.
// - One task uses a TunReadiness at a time.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "rt/rt.hpp"

namespace tovra::cli {

class TunReadiness {
 public:
  class Branch;

  TunReadiness(TunReadiness&&) noexcept = default;
  TunReadiness& operator=(TunReadiness&&) noexcept = default;
  ~TunReadiness();

  // Select branch (result std::monostate): the device is readable.
  Branch on_readable();
  // The device said would_block: wait for the kernel from now on.
  void clear();

  struct State;

 private:
  friend Result<TunReadiness> register_tun_fd(const rt::Executor& executor, int fd);
  explicit TunReadiness(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TunReadiness::Branch {
 public:
  using result_type = std::monostate;
  explicit Branch(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::optional<result_type> try_take() const;
  void arm(const rt::Executor& executor, const std::shared_ptr<rt::detail::Waker>& waker);
  void disarm();

 private:
  std::shared_ptr<State> state_;
};

// Watches fd for read readiness on executor's io_context. Error: "create AsyncFd for TUN" over the system's.
Result<TunReadiness> register_tun_fd(const rt::Executor& executor, int fd);

}  // namespace tovra::cli
