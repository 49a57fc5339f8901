// Bound TCP dials, run inside throw-away network namespaces:
//   a: veth0 198.18.0.1/24, veth1 198.18.1.1/24, sink0 (swallows 198.18.9.0/24)
//   b: veth0 198.18.0.2/24, veth1 198.18.1.2/24, a listener on 198.18.0.2
#include "sockbind/sockbind.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netns/netns.hpp"
#include "runtime/test_runtime.hpp"
#include "root/needs_root.hpp"

namespace tovra {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr Ipv4 kServerIp{198, 18, 0, 2};
// Nothing answers behind sink0, so a dial to this address stays pending until its timeout or a
// cancellation ends it.
constexpr Ipv4 kSinkIp{198, 18, 9, 9};

std::string ip_of(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

// Opens a listening socket on ip (port chosen by the system) in the calling thread's namespace.
int listen_on(Ipv4 ip, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip.value());
  socklen_t len = sizeof sa;
  // The port in sa is still 0, so bind picks a free one and getsockname writes it back into sa. On
  // failure the caller's port is left as it was and -1 is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

bool has_pending_connection(int listener) {
  // A timeout of 0 reports what is queued now without waiting. The kernel completes connections
  // into the backlog before anyone accepts them, so a dial that got through would show here.
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The peer address of the next connection waiting on listener.
std::string accept_peer(int listener) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // The listener is a blocking socket, so this waits while nothing is queued. Call it once for
  // each dial that is known to have connected.
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return "accept failed";
  ::close(fd);
  return ip_of(peer);
}

int int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, option, &value, &len) != 0) return -1;
  return value;
}

// Runs the task to its end on a test runtime whose workers are inside ns.
template <class T>
T run_in(const netns::NetNs& ns, asio::awaitable<T> task) {
  // A socket belongs to the network namespace of the thread that opens it, so the dial has to run
  // on workers inside ns to see its interfaces and routes.
  rt::testing::TestRuntime runtime({.netns = "/run/netns/" + ns.name()});
  return runtime.block_on(std::move(task));
}

// What a dial left behind: its error, or the connected socket's local address and options.
struct Outcome {
  std::optional<Error> error;
  std::string local_ip;
  // Only a number to compare with what the hook saw. The socket itself is closed by the time the
  // test gets this.
  int fd = -1;
  int bound_index = -1;
  int nodelay = -1, keepalive = -1, keepidle = -1, keepintvl = -1, keepcnt = -1, user_timeout = -1;
};

asio::awaitable<Outcome> outcome_of(asio::awaitable<Result<tcp::socket>> dial) {
  auto socket = co_await std::move(dial);
  Outcome out;
  if (!socket) {
    out.error = socket.error();
    co_return out;
  }
  // Everything is read here while the socket is open, because it closes when this coroutine ends.
  int fd = out.fd = socket->native_handle();
  out.local_ip = socket->local_endpoint().address().to_string();
  out.bound_index = int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX);
  out.nodelay = int_option(fd, IPPROTO_TCP, TCP_NODELAY);
  out.keepalive = int_option(fd, SOL_SOCKET, SO_KEEPALIVE);
  out.keepidle = int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  out.keepintvl = int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  out.keepcnt = int_option(fd, IPPROTO_TCP, TCP_KEEPCNT);
  out.user_timeout = int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
  co_return out;
}

SocketOptions bound_to(std::optional<std::string> name) { return SocketOptions{std::move(name), nullptr}; }

// A hook that counts its calls, remembers the last fd and answers `allow`.
struct CountingHook {
  // Shared and atomic, because the hook may be called on a worker thread while the test reads the
  // numbers from its own.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> last_fd = std::make_shared<std::atomic<int>>(-1);

  ProtectFdHook make(bool allow) const {
    // Captures the pointers and not this, so a hook can outlive the CountingHook that made it and
    // still count into the same place.
    return std::make_shared<const std::function<bool(int32_t)>>([calls = calls, last_fd = last_fd, allow](int32_t fd) {
      ++*calls;
      *last_fd = fd;
      return allow;
    });
  }
};

class Dial : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRA_NEEDS_ROOT("network namespaces");
    auto pair = netns::LinkedPair::create("sockbind");
    ASSERT_TRUE(pair) << pair.error().one_line();
    net_.emplace(std::move(*pair));
    // The order matters from here on: a link must exist before it gets an address, and sink0
    // before a route can point to it.
    ASSERT_TRUE(netns::add_veth(a(), "veth1", b(), "veth1"));
    ASSERT_TRUE(a().add_address("veth1", "198.18.1.1/24"));
    ASSERT_TRUE(b().add_address("veth1", "198.18.1.2/24"));
    ASSERT_TRUE(a().add_dummy("sink0"));
    ASSERT_TRUE(a().add_route({"198.18.9.0/24", "dev", "sink0"}));
    // Only the opening has to happen inside b. The descriptor is good on any thread of the
    // process, so the tests poll and accept from their own thread.
    listener_ = b().run([this] { return listen_on(kServerIp, &port_); });
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and listener_ is then still -1.
    if (listener_ >= 0) ::close(listener_);
  }

  // Both accessors need net_, so they may be used only after SetUp has filled it.
  const netns::NetNs& a() const { return net_->a; }
  const netns::NetNs& b() const { return net_->b; }
  SocketAddrV4 server() const { return {kServerIp, port_}; }

  Outcome dial(SocketAddrV4 to, std::chrono::nanoseconds timeout, SocketOptions opts) {
    return run_in(a(), outcome_of(dial_tcp(to, timeout, opts)));
  }

  std::optional<netns::LinkedPair> net_;
  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Dial, BindsToTheTrimmedInterfaceOrNone) {
  // Interface indexes belong to a namespace, so they are asked of a, where the dials run.
  const unsigned veth0 = *a().if_index("veth0");
  const unsigned veth1 = *a().if_index("veth1");
  struct Case {
    std::optional<std::string> name;
    std::string source;  // the address the server sees
    int bound_index;
  };
  // An absent, empty or blank name leaves the socket unbound, which reads back as index 0. Spaces,
  // tabs and newlines around a real name are dropped before the lookup.
  const Case cases[] = {
      {std::nullopt, "198.18.0.1", 0},
      {"", "198.18.0.1", 0},
      {" \t ", "198.18.0.1", 0},
      {"veth0", "198.18.0.1", int(veth0)},
      {"veth1", "198.18.1.1", int(veth1)},  // leaves through veth1 although the route says veth0
      {" \tveth1\n ", "198.18.1.1", int(veth1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(absent)"));
    Outcome out = dial(server(), 5s, bound_to(c.name));
    ASSERT_FALSE(out.error) << out.error->one_line();
    EXPECT_EQ(out.local_ip, c.source);
    EXPECT_EQ(out.bound_index, c.bound_index);
    // Checks the source as the server sees it, and also empties the queue so that the next case
    // accepts its own connection.
    EXPECT_EQ(accept_peer(listener_), c.source);
  }
}

TEST_F(Dial, RefusesBeforeSendingAnything) {
  CountingHook hook;
  struct Case {
    std::string label;
    SocketOptions opts;
    std::string message;
    std::vector<std::string> causes;
    int hook_calls;
  };
  // The explicit length keeps the NUL inside the string. Built from the literal alone, the name
  // would end after "ve".
  const std::string nul_name("ve\0th0", 6);
  // The last two rows fix the order of the checks: the hook is asked before the name is examined,
  // so its refusal hides a missing or malformed name. Without a refusal the same names give their
  // own errors, as in the rows above.
  const Case cases[] = {
      {"missing", bound_to("nosuch0"), "network interface 'nosuch0' not found", {}, 0},
      {"missing, trimmed", bound_to("  nosuch0 "), "network interface 'nosuch0' not found", {}, 0},
      {"too long",
       bound_to("an-interface-name-too-long"),
       "network interface 'an-interface-name-too-long' not found",
       {},
       0},
      {"NUL", bound_to(nul_name), "invalid interface name", {"interface name holds a NUL byte at position 2"}, 0},
      {"hook refuses", SocketOptions{"veth0", hook.make(false)}, "platform protect_fd hook rejected socket", {}, 1},
      {"hook refuses a missing name",
       SocketOptions{"nosuch0", hook.make(false)},
       "platform protect_fd hook rejected socket",
       {},
       1},
      {"hook refuses a NUL name",
       SocketOptions{nul_name, hook.make(false)},
       "platform protect_fd hook rejected socket",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    *hook.calls = 0;
    *hook.last_fd = -1;
    Outcome out = dial(server(), 5s, c.opts);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.message);
    EXPECT_EQ(out.error->causes(), c.causes);
    EXPECT_EQ(*hook.calls, c.hook_calls);
    if (c.hook_calls > 0) {  // the hook saw a real socket, which is closed again
      EXPECT_GE(*hook.last_fd, 0);
      // F_GETFD fails on a number that is not open, which shows that the refused socket was closed
      // and not leaked.
      EXPECT_EQ(::fcntl(*hook.last_fd, F_GETFD), -1);
    }
    EXPECT_FALSE(has_pending_connection(listener_));
  }
}

TEST_F(Dial, HookThatAllowsSeesTheDialledSocket) {
  CountingHook hook;
  Outcome out = dial(server(), 5s, SocketOptions{"veth1", hook.make(true)});
  ASSERT_FALSE(out.error) << out.error->one_line();
  EXPECT_EQ(*hook.calls, 1);
  // The protected socket must be the very one that is connected and returned, not one opened just
  // for the hook.
  EXPECT_EQ(*hook.last_fd, out.fd);
  EXPECT_EQ(accept_peer(listener_), "198.18.1.1");
}

TEST_F(Dial, ManyDialsAtOnceEachGetTheirOwnSocket) {
  constexpr int kDials = 8;
  CountingHook hook;
  SocketOptions opts{"veth1", hook.make(true)};
  struct Done {
    std::vector<std::string> errors;
    std::set<int> fds;  // taken while every socket is still open, so no number is reused
  };
  Done done = a().run([&] {
    asio::thread_pool pool(3);  // its threads start here, inside the namespace
    std::mutex mutex;
    Done d;
    std::vector<tcp::socket> open;
    for (int i = 0; i < kDials; ++i) {
      // co_spawn keeps its own copy of this closure, so the coroutine may outlive the loop
      // iteration. What it captures by reference is declared outside the loop and lives until
      // pool.join() has returned.
      auto one = [&]() -> asio::awaitable<void> {
        auto r = co_await dial_tcp(server(), 5s, opts);
        // The pool's three threads share d and open. The lock is taken after the dial's co_await
        // and nothing suspends after it, so it is released on the thread that took it.
        std::lock_guard lock(mutex);
        if (!r) {
          d.errors.push_back(r.error().one_line());
          co_return;
        }
        d.fds.insert(r->native_handle());
        open.push_back(std::move(*r));
      };
      asio::co_spawn(pool, one, asio::detached);
    }
    // Waits for all the dials, after which open and d can be used without the lock.
    pool.join();
    open.clear();
    return d;
  });
  EXPECT_THAT(done.errors, ::testing::IsEmpty());
  EXPECT_EQ(done.fds.size(), size_t{kDials});
  EXPECT_EQ(*hook.calls, kDials);
  for (int i = 0; i < kDials; ++i) EXPECT_EQ(accept_peer(listener_), "198.18.1.1");
}

TEST_F(Dial, ConnectedStreamIsTuned) {
  // The dial leaves the probe count alone, so the expected value is the system's default, read
  // from a fresh socket in the same namespace and not written down as a number.
  int default_keepcnt = a().run([] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int value = int_option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    ::close(fd);
    return value;
  });
  Outcome out = dial(server(), 5s, {});
  ASSERT_FALSE(out.error) << out.error->one_line();
  EXPECT_EQ(out.nodelay, 1);
  EXPECT_EQ(out.keepalive, 1);
  // The idle time and the interval are in seconds while the user timeout is in milliseconds, so 20
  // and 20'000 are the same length of time.
  EXPECT_EQ(out.keepidle, 20);
  EXPECT_EQ(out.keepintvl, 5);
  EXPECT_EQ(out.user_timeout, 20'000);
  EXPECT_EQ(out.keepcnt, default_keepcnt);
}

TEST_F(Dial, EndlessTimeoutMeansNoDeadline) {
  // Adding this largest duration to the current time would overflow, so it has to be taken as no
  // deadline and not as a sum.
  Outcome out = dial(server(), std::chrono::nanoseconds::max(), {});
  EXPECT_FALSE(out.error) << out.error->one_line();
}

TEST_F(Dial, RefusedConnectionNamesTheAddress) {
  // Nothing listens on port 9 in b, so its kernel refuses the connection at once and the 5 s play
  // no part.
  Outcome out = dial({kServerIp, 9}, 5s, bound_to("veth0"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "tcp dial 198.18.0.2:9 failed");
  EXPECT_THAT(out.error->causes(), ::testing::ElementsAre("Connection refused (os error 111)"));
  EXPECT_EQ(out.error->kind(), IoKind::other);
}

TEST_F(Dial, DroppedSynsTimeOutAfterTheTimeout) {
  // The counters run on for the life of sink0, so the test compares them before and after the
  // dial.
  auto before = a().link_stats("sink0");
  ASSERT_TRUE(before);
  auto start = std::chrono::steady_clock::now();
  Outcome out = dial({kSinkIp, 443}, 200ms, {});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "tcp dial 198.18.9.9:443 timed out");
  // Running out of time is not a failed system call, so there is no cause below the message,
  // unlike for a refused connection.
  EXPECT_TRUE(out.error->causes().empty());
  EXPECT_EQ(out.error->kind(), IoKind::timed_out);
  // Only the lower bound is checked, since a busy machine may come back much later than 200 ms.
  EXPECT_GE(waited, 200ms);
  auto after = a().link_stats("sink0");
  ASSERT_TRUE(after);
  EXPECT_GT(after->tx_packets + after->rx_packets, before->tx_packets + before->rx_packets);  // the SYN went there
}

TEST_F(Dial, CancellationClosesTheSocket) {
  CountingHook hook;
  // The hook is here to learn the descriptor's number, because a cancelled dial returns no socket
  // to ask.
  SocketOptions opts{std::nullopt, hook.make(true)};
  bool aborted = false;
  a().run([&] {
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, outcome_of(dial_tcp({kSinkIp, 443}, 60s, opts)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Outcome) {
                     // A cancelled dial arrives as an exception, with an empty Outcome beside it.
                     // A normal end or another system error leaves aborted false and fails the
                     // test.
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const boost::system::system_error& err) {
                       aborted = err.code() == asio::error::operation_aborted;
                     }
                   }));
    // 20 ms leave the dial time to open its socket and start connecting, and lie far below its 60
    // s timeout, so the cancellation is what ends it.
    asio::steady_timer later(io, 20ms);
    // A cancellation signal is not thread-safe. The timer's handler runs in io.run() on the same
    // thread as the dial, so emitting here needs no lock.
    later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
  });
  EXPECT_TRUE(aborted);
  // Must hold before the next line, since without a call last_fd would still be -1 and the check
  // would pass for nothing.
  ASSERT_EQ(*hook.calls, 1);
  EXPECT_EQ(::fcntl(*hook.last_fd, F_GETFD), -1);
}

// Runs f in namespace ns with name lookups limited to a hosts file holding hosts_text. The worker
// thread gets a private mount namespace with an empty /etc of its own that holds only that file and the
// resolver's settings, so nothing depends on what the machine's /etc has and nothing there is touched.
template <class F>
auto with_hosts(const netns::NetNs& ns, const std::string& hosts_text, F f) {
  return ns.run([&] {
    // The steps depend on their order. unshare gives this thread its own mount table, and marking
    // everything private stops mounts from spreading back; without that, the tmpfs could cover the
    // machine's own /etc.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tovra-etc", "/etc", "tmpfs", 0, "mode=0755,size=64k") != 0) {
      throw std::runtime_error(std::string("private /etc: ") + std::strerror(errno));
    }
    // "multi on": a name on several lines of the hosts file has all their addresses.
    const std::pair<const char*, std::string> files[] = {
        {"/etc/hosts", hosts_text}, {"/etc/nsswitch.conf", "hosts: files\n"}, {"/etc/host.conf", "multi on\n"}};
    for (const auto& [path, text] : files) {
      // The flush makes a failed write show in the stream's state here. Left to the destructor, it
      // would go unnoticed.
      if (!(std::ofstream(path) << text << std::flush)) throw std::runtime_error(std::string("write ") + path);
    }
    return f();
  });
}

TEST_F(Dial, HostIsDialledDirectlyOrThroughItsFirstIpv4Address) {
  const std::string hosts =
      "198.18.0.2 tovra-v4.test\n"
      "::1 tovra-mixed.test\n"
      "198.18.0.2 tovra-mixed.test\n"
      "198.18.7.7 tovra-mixed.test\n"
      "::1 tovra-v6only.test\n"
      "fe80::1 tovra-v6only.test\n";
  struct Case {
    std::string host;
    uint16_t port;
    std::string message;  // empty: connects to the server
    size_t causes = 0;
  };
  const Case cases[] = {
      {"198.18.0.2", port_, ""},
      {"198.18.0.2", 9, "tcp dial 198.18.0.2:9 failed", 1},  // no "resolve" around it
      {"tovra-v4.test", port_, ""},
      {"tovra-mixed.test", port_, ""},
      {"tovra-v6only.test", port_, "no IPv4 address found for tovra-v6only.test"},
      {"tovra-unknown.test", 443, "resolve tovra-unknown.test:443", 1},  // the resolver's own words below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Outcome out = with_hosts(a(), hosts, [&] {
      // The context is created and run inside the callback because threads started from here
      // inherit this thread's network and mount namespaces, and so see the prepared hosts file.
      asio::io_context io;
      std::optional<Outcome> result;
      asio::co_spawn(io, outcome_of(dial_tcp_host(c.host, c.port, 5s, {})), [&](std::exception_ptr e, Outcome o) {
        if (e) std::rethrow_exception(e);
        result = std::move(o);
      });
      io.run();
      // io.run() returns once the coroutine has finished, so result is set here. If the dial
      // threw, the handler's rethrow has already left through io.run().
      return std::move(*result);
    });
    if (c.message.empty()) {
      ASSERT_FALSE(out.error) << out.error->one_line();
      EXPECT_EQ(accept_peer(listener_), "198.18.0.1");
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.message);
      // The resolver's text comes from the system library, so the number of causes is compared and
      // not their wording.
      EXPECT_EQ(out.error->causes().size(), c.causes) << out.error->one_line();
    }
  }
}

}  // namespace
}  // namespace tovra
