/*
 * Holds the task handles of a live session and takes the session apart. Stream tasks collect in a
 * locked list; teardown empties it and aborts what it held, after the session's own tasks. An
 * engaged stop_tx_ marks a record as still live, so a second teardown does nothing.
 */
#include "tunnel/active_session.hpp"

#include <algorithm>
#include <utility>

#include "masque/masque_stack.hpp"

namespace tovra {

void ConnTaskList::append(std::array<rt::JoinHandle<void>, 2> tasks) {
  std::lock_guard lk(mu_);
  for (auto& t : tasks) tasks_.push_back(std::move(t));
}

void ConnTaskList::prune() {
  // Declared before the lock and so destroyed after the mutex is released: the handles of ended
  // tasks are let go outside the lock.
  std::vector<rt::JoinHandle<void>> ended;
  std::lock_guard lk(mu_);
  auto live = std::stable_partition(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.is_finished(); });
  std::move(live, tasks_.end(), std::back_inserter(ended));
  tasks_.erase(live, tasks_.end());
}

std::vector<rt::JoinHandle<void>> ConnTaskList::take_all() {
  std::lock_guard lk(mu_);
  return std::exchange(tasks_, {});
}

std::size_t ConnTaskList::size() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

ActiveSession::ActiveSession(std::vector<rt::JoinHandle<void>> tasks, std::shared_ptr<ConnRegistry> registry,
                             std::shared_ptr<MasqueStack> stack, rt::WatchSender<bool> stop_tx,
                             std::shared_ptr<ConnTaskList> conn_tasks)
    : tasks_(std::move(tasks)),
      registry_(std::move(registry)),
      stack_(std::move(stack)),
      stop_tx_(std::move(stop_tx)),
      conn_tasks_(std::move(conn_tasks)) {}

void ActiveSession::teardown() {
  if (!stop_tx_) return;  // moved from, or torn down already
  stop_tx_->send(true);
  if (registry_) registry_->clear();
  for (const auto& task : tasks_) task.abort();
  if (conn_tasks_) {
    for (const auto& task : conn_tasks_->take_all()) task.abort();
  }
  tasks_.clear();
  registry_.reset();
  stack_.reset();
  stop_tx_.reset();
  conn_tasks_.reset();
}

// The by-value parameter takes over the record; its destructor calls teardown again, which returns
// at the empty stop_tx_.
void teardown_session(ActiveSession session) { session.teardown(); }

}  // namespace tovra
