// A lab of this test process's own (lab/up and lab/down with a prefix holding the pid), its settings in
// force, and a runtime whose threads live in the lab's "host" namespace, so that the client's sockets
// go out through the lab's uplink like those of the user's machine.
//
//   auto lab = Lab::up();                      // in SetUpTestSuite; ~Lab takes it down
//   HostRuntime rt((*lab)->host_netns());
//   auto trace = rt.block_on(some_client_coroutine());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/settings.hpp"
#include "rt/waker.hpp"

namespace tovra::lab_test {

// One row of the lab's edge table, with the session range its place in the table gives it.
struct EdgeRow {
  std::string address;
  std::string colo;
  std::string loc;
  bool healthy = true;  // no misbehaviour flags
  Ipv4 range_start;     // first address of the edge's /26 of session addresses
};

class Lab {
 public:
  // Brings up a lab named after this process (taking down first what dead test processes left behind)
  // and puts its settings in force.
  static Result<std::unique_ptr<Lab>> up();
  // Takes the lab down; nothing of it is left afterwards.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& run_dir() const { return run_dir_; }
  // "/run/netns/<prefix>host": the user's machine.
  std::string host_netns() const { return "/run/netns/" + prefix_ + "host"; }
  const Settings& settings() const { return settings_; }
  const std::vector<EdgeRow>& edges() const { return edges_; }
  const EdgeRow* edge(std::string_view address) const;
  // The session address that lands in an edge's range, if it does.
  const EdgeRow* edge_of_session(Ipv4 session) const;

 private:
  Lab(std::string prefix, std::string run_dir) : prefix_(std::move(prefix)), run_dir_(std::move(run_dir)) {}

  std::string prefix_;
  std::string run_dir_;
  Settings settings_;
  std::vector<EdgeRow> edges_;
};

// True when the tests may build namespaces (they run as root in CI).
bool can_build_labs();

// An io_context on threads that entered a network namespace before running anything.
class HostRuntime {
 public:
  explicit HostRuntime(const std::string& netns_path, unsigned threads = 3);
  // Lets the tasks end (10 s at most, then stops the context).
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  rt::Executor executor() { return ctx_.get_executor(); }

  template <class T>
  T block_on(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) stuck(limit);
    return f.get();
  }

 private:
  [[noreturn]] static void stuck(std::chrono::seconds limit);

  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tovra::lab_test
