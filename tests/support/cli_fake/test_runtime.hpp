// An io_context on worker threads for the command line's asynchronous code in tests; the threads may live
// in a network namespace, so that every socket the code opens belongs there.
//
//   TestRuntime rt(3, &host_ns);
//   Result<Bytes> reply = rt.block_on(forward_bypass_query(query, ctx));
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "netns/netns.hpp"
#include "rt/rt.hpp"

namespace tovra::cli::testing {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 3, const netns::NetNs* ns = nullptr) : work_(ioc_.get_executor()) {
    for (int i = 0; i < threads; ++i) {
      if (ns) {
        workers_.push_back(ns->spawn([this] { ioc_.run(); }));
      } else {
        workers_.emplace_back([this] { ioc_.run(); });
      }
    }
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;
  ~TestRuntime() {
    work_.reset();
    ioc_.stop();
    workers_.clear();  // joins
  }

  rt::Executor executor() { return ioc_.get_executor(); }

  // Runs op as a task and waits for its result; throws when it does not end within limit.
  template <class T>
  T block_on(rt::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    rt::spawn(executor(), [promise, op = std::move(op)]() mutable -> rt::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(op);
          promise->set_value();
        } else {
          T value = co_await std::move(op);
          promise->set_value(std::move(value));
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not end in time");
    return result.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> workers_;
};

}  // namespace tovra::cli::testing
