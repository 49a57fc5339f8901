// The .ru bypass's DNS forwarder: a UDP and a TCP server on one 127.0.0.1 port that pass each query in the
// ru and xn--p1ai zones unchanged to the host's physical name servers, over the physical interface, and
// give every public IPv4 address of the answer a host route through the physical gateway before the
// answer goes back, so that the connection that follows the lookup leaves outside the tunnel.
//
// Guarantees:
// - Queries outside the two zones, malformed queries and queries no upstream answered get no reply (UDP)
//   or end the connection (TCP). Replies go back byte for byte as the upstream sent them.
// - At most kBypassPermits queries (UDP) and sessions (TCP) run per server; more are shed, not queued.
// - Each upstream step (send, receive, connect, each read) is bounded by timings.upstream_step, each step
//   of a client's TCP session by timings.client_step: an idle session ends then.
// - Upstream sockets are bound to the physical interface by index with the platform's own option.
// - Answer routes: at most kMaxAnswerRoutes at a time, the oldest evicted first; each is on the route
//   record while it exists; the shared BypassRoutes lock is never held while a child process runs.
// - A server survives transient errors (a client that resets before accept, running out of descriptors
//   or buffers, with a short pause for the latter); only a fatal error of its socket ends it, and then
//   `on_fatal` runs once per server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "rt/rt.hpp"
#include "tun/command.hpp"
#include "tun/route_record.hpp"

namespace tovra::cli {

inline constexpr size_t kBypassPermits = 64;
inline constexpr size_t kMaxAnswerRoutes = 512;
inline constexpr size_t kMaxBypassQuery = 4096;

// The answer routes of one bypass run, shared by the guard, both servers, the query tasks and the route
// jobs; every field is guarded by `mu`.
struct BypassRoutes {
  std::mutex mu;
  bool active = true;      // until the guard's teardown
  std::deque<Ipv4> order;  // the addresses of `routed`, oldest first
  std::set<Ipv4> claimed;  // being routed, routed, or found to leave through the uplink already
  std::set<Ipv4> routed;   // with a host route added by this run
};

struct BypassTimings {
  rt::Clock::duration upstream_step = std::chrono::seconds(3);
  rt::Clock::duration client_step = std::chrono::seconds(5);
};

// What each server and each query task gets (copied; the shared parts by reference).
struct BypassContext {
  std::vector<Ipv4> upstreams;           // the physical name servers, asked in this order
  std::string gateway;                   // the physical gateway, dotted decimal
  std::optional<std::string> interface;  // the physical interface's name
  uint32_t interface_index = 0;          // 0: query sockets are not bound to an interface
  std::vector<Ipv4> tunnel_dns;          // never routed around the tunnel
  Ipv4 exit_ip;                          // never routed around the tunnel
  std::shared_ptr<BypassRoutes> routes;
  std::shared_ptr<rt::Semaphore> permits;  // one per server, kBypassPermits
  std::shared_ptr<CommandRunner> runner;
  std::shared_ptr<RouteRecord> record;
  BypassTimings timings;
  uint16_t upstream_port = 53;
  std::function<void()> on_fatal;  // runs when the server ends on a fatal error
};

// Serve until aborted or until a fatal receive/accept error.
rt::awaitable<void> bypass_udp_server(boost::asio::ip::udp::socket socket, BypassContext ctx);
rt::awaitable<void> bypass_tcp_server(boost::asio::ip::tcp::acceptor listener, BypassContext ctx);

// One TCP client: length-prefixed queries answered in turn until the client stops or a step fails.
rt::awaitable<void> bypass_tcp_session(boost::asio::ip::tcp::socket stream, BypassContext ctx,
                                       rt::SemaphorePermit permit);

// The reply to one query, its answer's addresses routed. Errors: "invalid DNS question", "unexpected
// bypass DNS query for {name}", "parse bypass DNS answer", the last upstream's failure, or "no DNS server
// replied".
rt::awaitable<Result<Bytes>> forward_bypass_query(Bytes query, BypassContext ctx);

// Whether a server goes on after this receive or accept error; `pause` is set when it should wait a moment
// first (resources exhausted).
bool is_transient_server_error(const boost::system::error_code& ec, bool& pause);

// Gives each address a host route through the gateway unless it leaves through the uplink already; runs on
// the pool for blocking work (it waits for the route tool).
void route_answers_job(const std::vector<Ipv4>& addresses, const std::string& gateway,
                       const std::optional<std::string>& interface, const std::shared_ptr<BypassRoutes>& routes,
                       CommandRunner& runner, RouteRecord& record);

}  // namespace tovra::cli
