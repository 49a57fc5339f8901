// A live session as the facade keeps it, and its teardown.
//
// The connect sequence builds an ActiveSession once the first exit stream is authenticated: the session
// tasks (trace probe, packet emitter, keepalive, underlay watcher, supervisor), the registry of live streams,
// the userspace stack on the MASQUE session, the session stop and the reader and writer tasks of every stream.
//
// Guarantees:
// - teardown_session, in this order: sets the session stop (so streams that end now report no slot and no loss
//   is reported), empties the registry (packet submission finds no stream), cancels the session tasks in list
//   order, then every stream task; then releases the record, and with the last reference to the stack the
//   MASQUE session closes. It does not wait for the cancelled tasks to end.
// - An ActiveSession that is destroyed without teardown_session (a connect whose result was dropped) tears
//   itself down the same way: no session task outlives its record.
// - ConnTaskList is safe to use from any thread; its lock is never held across a wait.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/rt.hpp"
#include "tunnel/registry.hpp"

namespace tovra {

class MasqueStack;

// The reader and writer tasks of a session's exit streams.
class ConnTaskList {
 public:
  void append(std::array<rt::JoinHandle<void>, 2> tasks);
  // Releases the handles of tasks that have ended, keeping the others in order.
  void prune();
  std::vector<rt::JoinHandle<void>> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<rt::JoinHandle<void>> tasks_;
};

class ActiveSession {
 public:
  ActiveSession(std::vector<rt::JoinHandle<void>> tasks, std::shared_ptr<ConnRegistry> registry,
                std::shared_ptr<MasqueStack> stack, rt::WatchSender<bool> stop_tx,
                std::shared_ptr<ConnTaskList> conn_tasks);
  ActiveSession(ActiveSession&& o) noexcept
      : tasks_(std::move(o.tasks_)),
        registry_(std::move(o.registry_)),
        stack_(std::move(o.stack_)),
        stop_tx_(std::exchange(o.stop_tx_, std::nullopt)),
        conn_tasks_(std::move(o.conn_tasks_)) {}
  ActiveSession& operator=(ActiveSession&&) = delete;
  ActiveSession(const ActiveSession&) = delete;
  ~ActiveSession() { teardown(); }

  const ConnRegistry& registry() const { return *registry_; }
  const std::shared_ptr<ConnRegistry>& registry_ptr() const { return registry_; }
  const std::shared_ptr<MasqueStack>& stack() const { return stack_; }
  // The session tasks: trace probe, packet emitter, keepalive, underlay watcher, supervisor.
  const std::vector<rt::JoinHandle<void>>& tasks() const { return tasks_; }
  const ConnTaskList& conn_tasks() const { return *conn_tasks_; }

 private:
  friend void teardown_session(ActiveSession session);
  void teardown();

  std::vector<rt::JoinHandle<void>> tasks_;
  std::shared_ptr<ConnRegistry> registry_;
  std::shared_ptr<MasqueStack> stack_;
  std::optional<rt::WatchSender<bool>> stop_tx_;
  std::shared_ptr<ConnTaskList> conn_tasks_;
};

// Stops and cancels everything of the session and releases it; returns without waiting for the tasks.
void teardown_session(ActiveSession session);

}  // namespace tovra
