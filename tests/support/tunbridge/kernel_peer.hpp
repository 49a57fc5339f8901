// The kernel's side of test connections (plain blocking sockets opened inside a namespace), a
// deterministic byte pattern with SHA-256 digests for byte-exact checks, and a small multi-threaded
// runtime that test bodies block on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ipv4.hpp"
#include "netns/netns.hpp"
#include "rt/waker.hpp"

namespace tovra::tunbridge {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A listening TCP socket on address:port (0: any port) inside ns; rcvbuf > 0 sets SO_RCVBUF first.
// Aborts the test (throws) when the kernel refuses.
Fd tcp_listen(const netns::NetNs& ns, Ipv4 address, uint16_t port = 0, int rcvbuf = 0);
uint16_t bound_port(int fd);
// The next connection, or an invalid Fd when none arrives in time.
Fd tcp_accept(int listener, std::chrono::milliseconds timeout);

// Writes all of data; false on an error (errno kept).
bool send_all(int fd, std::span<const uint8_t> data);
// Sends an RST on close.
void set_linger_zero(int fd);
// Bytes the kernel still holds unsent or unacknowledged (SIOCOUTQ).
int unsent_bytes(int fd);

// Byte `offset + i` of the pattern of `seed`, for every i of out.
void fill_pattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  // Lower-case hex; the object is spent afterwards.
  std::string hex();

 private:
  void* ctx_;
};

// SHA-256 of the first `len` bytes of the pattern of `seed`.
std::string pattern_sha256(uint64_t seed, std::size_t len);

// Outcome of reading a kernel socket to its end.
struct Drained {
  std::size_t bytes = 0;
  std::string sha256;
  int error = 0;  // errno of the read that ended it; 0 for an orderly end
};
// Reads fd until the end of stream, an error or `limit` bytes.
Drained drain(int fd, std::size_t limit = SIZE_MAX);
// Sends `len` bytes of the pattern of `seed`; false on an error.
bool send_pattern(int fd, uint64_t seed, std::size_t len);

// An io_context on `threads` threads. block_on runs a coroutine on it and waits for its value. The
// destructor lets every task end: the io_context must run out of work within 10 s (a task or an
// operation left waiting fails the test).
class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 3);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  rt::Executor executor() { return ctx_.get_executor(); }

  template <class T>
  T block_on(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::promise<T> promise;
    auto f = promise.get_future();
    // On a strand of its own, like a spawned task.
    boost::asio::co_spawn(boost::asio::make_strand(ctx_), deliver(std::move(task), promise), boost::asio::detached);
    if (f.wait_for(limit) != std::future_status::ready) stuck(limit);
    return f.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::promise<T>& promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }
  [[noreturn]] static void stuck(std::chrono::seconds limit);

  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tovra::tunbridge
