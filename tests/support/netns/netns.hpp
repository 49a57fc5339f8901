// Throw-away network namespaces for tests.
//
// A test builds its own little network out of named namespaces, joins them with veth pairs, gives them
// dummy interfaces, addresses and routes, and runs code inside them. The machine's own namespace is
// never touched: put every endpoint of the test (client and server alike) into a namespace of its own.
// Use only addresses in 198.18.0.0/15 (and loopback, which every namespace made here has up).
//
// A socket or TUN fd belongs to the namespace of the thread that opened it, and keeps working from any
// thread afterwards. So the usual pattern is: open the sockets inside the namespace with `run` (or run
// a whole io_context there with `spawn`), then use them from the test thread.
//
// Namespaces are named "tovra-<tag>-<pid>-<n>" and removed by the destructor. When a test process dies
// before that, the next process that creates a namespace removes the leftovers of dead processes.
// Everything needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), as the tests have.
//
//   auto pair = tovra::netns::LinkedPair::create("dial");   // two namespaces joined by veth0
//   ASSERT_TRUE(pair) << pair.error().one_line();
//   int listener = pair->b.run([] { return open_listener("198.18.0.2"); });
//   pair->a.run([] { /* connect to 198.18.0.2 from namespace a */ });
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovra::netns {

// Runs iproute2's `ip` with these arguments (no shell) and returns its standard output. A failure to
// start it or a non-zero exit is an error naming the command line and carrying ip's standard error.
Result<std::string> ip(const std::vector<std::string>& args);

// Deletes the "tovra-<tag>-<pid>-<n>" namespaces whose process no longer runs. NetNs::create calls it
// once per process; call it yourself only to clean up by hand.
void remove_leftover_namespaces();

// Packet and byte counters of one interface.
struct LinkStats {
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_dropped = 0;
  uint64_t tx_dropped = 0;
};

namespace detail {
// Moves the calling thread into the namespace behind fd; aborts the process when the kernel refuses
// (it cannot, for a namespace this process created as root, so a failure means a broken environment).
void enter_or_abort(int ns_fd);
// A duplicate of fd that the caller owns; aborts when the process is out of descriptors.
int dup_or_abort(int fd);
void close_fd(int fd);
}  // namespace detail

// One named network namespace with its loopback up; deleted (with every interface in it) on destruction.
// Movable, not copyable. The kernel keeps the namespace itself alive while sockets opened in it stay
// open, but its name and its veth links go away with this object.
class NetNs {
 public:
  // Creates "tovra-<tag>-<pid>-<n>" with its loopback up and IPv6 off (so that no router solicitations,
  // MLD reports or DAD probes show up on its interfaces, counters or TUN devices). tag: a short word
  // naming the test (letters, digits, '-'; other characters become '-').
  static Result<NetNs> create(std::string_view tag = "t");

  NetNs(NetNs&& other) noexcept;
  NetNs& operator=(NetNs&& other) noexcept;
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  ~NetNs();

  const std::string& name() const { return name_; }
  // An open fd of the namespace (for setns), owned by this object.
  int fd() const { return fd_; }

  // `ip -n <name> <args...>`: any iproute2 command inside this namespace; its standard output.
  Result<std::string> ip(std::vector<std::string> args) const;
  // Creates an interface that silently swallows everything sent through it, and brings it up: a
  // "dummy", or an "ifb" where the kernel has no dummy driver (as on this project's test machines).
  // Route a destination to it to make its SYNs vanish; addresses can be put on it as on any interface.
  // An ifb counts what it swallows as rx_packets and rx_dropped, a dummy as tx_packets.
  Status add_dummy(std::string_view dev) const;
  // `ip addr add <cidr> dev <dev>`, e.g. add_address("veth0", "198.18.0.1/24").
  Status add_address(std::string_view dev, std::string_view cidr) const;
  // `ip route add <args...>`, e.g. add_route({"198.18.9.0/24", "dev", "dummy0"}) or
  // add_route({"default", "via", "198.18.0.2"}).
  Status add_route(std::vector<std::string> args) const;
  Status link_up(std::string_view dev) const;
  // Waits (up to 10 s) until the kernel transmits on an interface that is up: its carrier is on and it
  // has its queueing discipline. The kernel's link watcher gives it that some time after the carrier
  // came (a TUN device's when a reader attaches, a veth's when both ends are up), late on a busy
  // machine; until then everything sent through the interface is dropped.
  Status wait_until_running(std::string_view dev) const;
  // Writes a sysctl of this namespace, e.g. set_sysctl("net.ipv4.ip_forward", "1").
  Status set_sysctl(std::string_view key, std::string_view value) const;
  // The interface's index inside this namespace.
  Result<unsigned> if_index(std::string_view dev) const;
  // The interface's counters, read inside this namespace.
  Result<LinkStats> link_stats(std::string_view dev) const;

  // Calls f() on a new thread that has entered this namespace, waits for it and returns its result;
  // an exception thrown by f is rethrown here.
  template <class F>
  std::invoke_result_t<F&> run(F&& f) const;

  // Starts f on a new thread inside this namespace and returns that thread (joined on destruction).
  // f may take a std::stop_token, which the returned jthread's request_stop() signals.
  template <class F>
  std::jthread spawn(F&& f) const;

  // Keeps the calling thread inside a namespace until destroyed, then moves it back to where it was.
  // Stay on the same thread in between (no co_await across it on a multi-threaded executor).
  class Entered {
   public:
    explicit Entered(const NetNs& ns);
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    int previous_fd_ = -1;
  };
  // Moves the calling thread into this namespace for the lifetime of the returned guard.
  [[nodiscard]] Entered enter() const { return Entered(*this); }

 private:
  NetNs(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  void destroy() noexcept;

  std::string name_;
  int fd_ = -1;
};

// Creates a veth pair with a_dev inside a and b_dev inside b, both up.
Status add_veth(const NetNs& a, std::string_view a_dev, const NetNs& b, std::string_view b_dev);

// The common two-host network: namespaces a and b joined by "veth0" on each side, with
// a_cidr on a's end and b_cidr on b's end (defaults 198.18.0.1/24 and 198.18.0.2/24).
struct LinkedPair {
  NetNs a;
  NetNs b;

  static Result<LinkedPair> create(std::string_view tag, std::string_view a_cidr = "198.18.0.1/24",
                                   std::string_view b_cidr = "198.18.0.2/24");
};

template <class F>
std::invoke_result_t<F&> NetNs::run(F&& f) const {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
  std::exception_ptr error;
  std::thread worker([&, ns_fd = fd_] {
    detail::enter_or_abort(ns_fd);
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result.emplace(0);
      } else {
        result.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

template <class F>
std::jthread NetNs::spawn(F&& f) const {
  // The thread gets its own copy of the namespace fd, so it may outlive this object.
  return std::jthread([ns_fd = detail::dup_or_abort(fd_), fn = std::forward<F>(f)](std::stop_token stop) mutable {
    detail::enter_or_abort(ns_fd);
    detail::close_fd(ns_fd);
    if constexpr (std::is_invocable_v<decltype(fn)&, std::stop_token>) {
      fn(std::move(stop));
    } else {
      fn();
    }
  });
}

}  // namespace tovra::netns
