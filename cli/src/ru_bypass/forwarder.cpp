/*
 * Answers DNS queries for the bypass zones by relaying them to the physical name servers and
 * routing the returned addresses before the client sees them. Each server loop takes a permit per
 * query or session and spawns a task, and both kinds of task meet in forward_bypass_query, which
 * tries the upstreams in turn over UDP, then TCP if the answer was truncated. Addresses are first
 * claimed under the BypassRoutes lock, then handed to route_answers_job on the blocking pool,
 * which runs the route tool and records the outcome under the same lock. Cancellation travels as
 * an exception, while other I/O errors travel as Result values.
 */
#include "ru_bypass/forwarder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ru_bypass/dns_wire.hpp"
#include "sockbind/sockbind.hpp"
#include "tun/host_tools.hpp"

namespace tovra::cli {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Completions deliver the error code as the first tuple element instead of throwing it, which lets
// each caller tell a cancellation from an ordinary failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The largest length a UDP datagram can state, so the receive buffer never cuts a reply short.
constexpr size_t kMaxUpstreamReply = 65535;
// How long a server waits before it accepts or receives again after the system ran out of descriptors,
// buffers or memory.
constexpr auto kResourcePause = std::chrono::milliseconds(100);

// A cancelled operation ends the task (an abort); every other error is a value.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  // Has to run before an error is turned into a Result. Otherwise forward_bypass_query would take
  // a cancellation for a failed upstream and go on to the next one.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// op's result, or a timed_out error "{what} timed out" when limit passes first (op has then ended).
template <class T>
rt::awaitable<Result<T>> within(rt::Clock::duration limit, rt::awaitable<Result<T>> op, std::string what) {
  // Two layers come back: an empty outer value means the limit passed, and the inner Result is
  // op's own success or failure. The buffers op works on belong to the caller's frame, so op must
  // have ended before this returns.
  auto timed = rt::timeout(limit, std::move(op));
  auto r = co_await std::move(timed);
  if (!r) co_return fail(Error::io(IoKind::timed_out, fmt::format("{} timed out", what)));
  co_return std::move(*r);
}

// async_read completes only when the whole span is filled or an error occurs, so a peer that
// closes halfway gives an error, not a short count. Callers therefore need not compare the count
// with the size.
template <class Stream>
rt::awaitable<Result<size_t>> read_exact(Stream& stream, std::span<uint8_t> into) {
  auto buffer = asio::buffer(into.data(), into.size());
  auto read = asio::async_read(stream, buffer, kTuple);
  auto r = co_await std::move(read);
  rethrow_if_aborted(std::get<0>(r));
  if (std::get<0>(r)) co_return fail(Error::from_error_code(std::get<0>(r)));
  co_return std::get<1>(r);
}

// The message's 2-byte big-endian length and the message, in one gathered write.
template <class Stream>
rt::awaitable<Result<size_t>> write_framed(Stream& stream, ByteView message) {
  // A message of 300 bytes gets the prefix 01 2C. The size must fit in 16 bits: queries are capped
  // by kMaxBypassQuery, and bypass_tcp_session checks replies before it calls this.
  const std::array<uint8_t, 2> length{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(length), asio::buffer(message.data(), message.size())};
  auto write = asio::async_write(stream, buffers, kTuple);
  auto r = co_await std::move(write);
  rethrow_if_aborted(std::get<0>(r));
  if (std::get<0>(r)) co_return fail(Error::from_error_code(std::get<0>(r)));
  co_return std::get<1>(r);
}

// Names no destination, so the socket must already be connected.
rt::awaitable<Result<size_t>> send_datagram(udp::socket& socket, ByteView message) {
  auto buffer = asio::buffer(message.data(), message.size());
  auto send = socket.async_send(buffer, kTuple);
  auto r = co_await std::move(send);
  rethrow_if_aborted(std::get<0>(r));
  if (std::get<0>(r)) co_return fail(Error::from_error_code(std::get<0>(r)));
  co_return std::get<1>(r);
}

// One call takes one datagram, and its count may be smaller than the span; the caller trims its
// buffer to it.
rt::awaitable<Result<size_t>> receive_datagram(udp::socket& socket, std::span<uint8_t> into) {
  auto buffer = asio::buffer(into.data(), into.size());
  auto receive = socket.async_receive(buffer, kTuple);
  auto r = co_await std::move(receive);
  rethrow_if_aborted(std::get<0>(r));
  if (std::get<0>(r)) co_return fail(Error::from_error_code(std::get<0>(r)));
  co_return std::get<1>(r);
}

// The query over UDP from a socket bound to the physical interface; the one datagram that comes back.
rt::awaitable<Result<Bytes>> udp_exchange(ByteView query, Ipv4 upstream, const BypassContext& ctx) {
  auto executor = co_await asio::this_coro::executor;
  const std::string peer = fmt::format("{}:{}", upstream.to_string(), ctx.upstream_port);
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return fail(Error::from_error_code(ec).context("bind bypass upstream UDP socket"));
  // The interface is set before connect, because connecting a UDP socket already makes the system
  // choose a route and a source address.
  if (ctx.interface_index != 0) {
    auto bound = bind_socket_to_interface_index(socket.native_handle(), ctx.interface_index);
    if (!bound) co_return fail(std::move(bound.error()));
  }
  // Connecting makes the kernel drop datagrams from other addresses or ports, so the single
  // receive below can only see this upstream's packets.
  socket.connect(udp::endpoint(asio::ip::address_v4(upstream.value()), ctx.upstream_port), ec);
  if (ec) co_return fail(Error::from_error_code(ec).context(fmt::format("connect to {}", peer)));

  auto send = within(ctx.timings.upstream_step, send_datagram(socket, query), fmt::format("send to {}", peer));
  auto sent = co_await std::move(send);
  if (!sent) co_return fail(std::move(sent.error()));
  Bytes reply(kMaxUpstreamReply);
  auto receive =
      within(ctx.timings.upstream_step, receive_datagram(socket, reply), fmt::format("receive from {}", peer));
  auto got = co_await std::move(receive);
  if (!got) co_return fail(std::move(got.error()));
  reply.resize(*got);
  co_return reply;
}

// The query over TCP (after a truncated UDP answer), on a connection bound like the UDP socket.
rt::awaitable<Result<Bytes>> tcp_exchange(ByteView query, Ipv4 upstream, const BypassContext& ctx) {
  SocketOptions options;
  // The index decides whether to bind at all, as for UDP, but the dialer is given the interface by
  // name.
  if (ctx.interface_index != 0) options.bind_interface = ctx.interface;
  const std::string peer = fmt::format("{}:{}", upstream.to_string(), ctx.upstream_port);
  auto dial = dial_tcp(SocketAddrV4{upstream, ctx.upstream_port}, ctx.timings.upstream_step, std::move(options));
  auto dialed = co_await std::move(dial);
  if (!dialed) co_return fail(std::move(dialed.error()));
  tcp::socket stream = std::move(*dialed);

  auto write = write_framed(stream, query);
  auto written = co_await std::move(write);
  if (!written) co_return fail(std::move(written.error()).context(fmt::format("write to {}", peer)));
  std::array<uint8_t, 2> length{};
  auto read_length = within(ctx.timings.upstream_step, read_exact(stream, length), fmt::format("read from {}", peer));
  auto got_length = co_await std::move(read_length);
  if (!got_length) co_return fail(std::move(got_length.error()));
  // The prefix is big-endian: 01 2C allocates 300 bytes. Two bytes cannot exceed 65535, which
  // bounds the allocation.
  Bytes reply(size_t{length[0]} << 8 | length[1]);
  auto read_reply = within(ctx.timings.upstream_step, read_exact(stream, reply), fmt::format("read from {}", peer));
  auto got_reply = co_await std::move(read_reply);
  if (!got_reply) co_return fail(std::move(got_reply.error()));
  co_return reply;
}

// The truncation flag sits in the third byte, hence the size test before it is read. UDP failures
// and very short replies are passed on for forward_bypass_query to judge. Once TCP is tried its
// result stands, so a TCP failure replaces the truncated answer.
rt::awaitable<Result<Bytes>> exchange(ByteView query, Ipv4 upstream, const BypassContext& ctx) {
  auto over_udp = udp_exchange(query, upstream, ctx);
  auto reply = co_await std::move(over_udp);
  if (!reply || reply->size() < 3 || !dns_is_truncated(*reply)) co_return reply;
  auto over_tcp = tcp_exchange(query, upstream, ctx);
  co_return co_await std::move(over_tcp);
}

// Private, loopback, link-local, multicast, unspecified and broadcast addresses never get a route.
bool is_special(Ipv4 a) {
  const uint32_t v = a.value();
  auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xE0000000, 4) || v == 0 || v == 0xFFFFFFFF;
}

// Claims the answer's addresses that still need a look: none when the bypass has stopped.
std::vector<Ipv4> claim_new_addresses(const std::vector<Ipv4>& addresses, const BypassContext& ctx) {
  std::vector<Ipv4> fresh;
  std::lock_guard lk(ctx.routes->mu);
  if (!ctx.routes->active) return fresh;
  for (Ipv4 a : addresses) {
    // The gateway is kept as text, so the address is formatted for the comparison.
    if (is_special(a) || a == ctx.exit_ip || a.to_string() == ctx.gateway) continue;
    if (std::find(ctx.tunnel_dns.begin(), ctx.tunnel_dns.end(), a) != ctx.tunnel_dns.end()) continue;
    // Insert and test are one step under the lock, so two queries that get the same address at
    // once cannot both route it. It also drops duplicates within one answer.
    if (!ctx.routes->claimed.insert(a).second) continue;
    fresh.push_back(a);
  }
  return fresh;
}

// An answer without new addresses, such as one with no A records or only claimed ones, returns
// here without starting a job. The job owns its copies and shares the rest through shared
// pointers, so it does not depend on this coroutine's frame.
rt::awaitable<void> route_answers(const std::vector<Ipv4>& addresses, const BypassContext& ctx) {
  std::vector<Ipv4> fresh = claim_new_addresses(addresses, ctx);
  if (fresh.empty()) co_return;
  auto job = rt::spawn_blocking([fresh = std::move(fresh), gateway = ctx.gateway, interface = ctx.interface,
                                 routes = ctx.routes, runner = ctx.runner, record = ctx.record] {
    route_answers_job(fresh, gateway, interface, routes, *runner, *record);
  });
  // The client gets its answer only once the addresses are routed, whatever the job's outcome.
  auto joined = job.join();
  (void)co_await std::move(joined);
}

rt::awaitable<void> bypass_udp_query(Bytes query, udp::endpoint client, std::shared_ptr<udp::socket> socket,
                                     BypassContext ctx,
                                     [[maybe_unused]] rt::SemaphorePermit permit) {  // held until the query ends
  // The task holds its own query, context and a share of the socket, so the receive loop can move
  // on or end meanwhile. On failure nothing is sent, and the client is left to its own timeout.
  auto forward = forward_bypass_query(std::move(query), ctx);
  auto reply = co_await std::move(forward);
  if (!reply) co_return;
  // A plain non-blocking sendto: the server's receive may be pending on the socket from another thread.
  (void)::sendto(socket->native_handle(), reply->data(), reply->size(), MSG_DONTWAIT, client.data(), client.size());
}

// After a failed receive or accept: whether the server goes on (after a pause when the system ran out of
// descriptors, buffers or memory, which a retry at once would not find any better).
rt::awaitable<bool> goes_on_after(boost::system::error_code ec) {
  bool pause = false;
  if (!is_transient_server_error(ec, pause)) co_return false;
  if (pause) co_await rt::sleep(kResourcePause);
  co_return true;
}

// A permit for one more query or session, once the finished ones are collected; none when all are taken.
std::optional<rt::SemaphorePermit> next_permit(rt::TaskSet<void>& running, rt::Semaphore& permits) {
  while (running.try_join_next()) {
  }
  return permits.try_acquire();
}

}  // namespace

bool is_transient_server_error(const boost::system::error_code& ec, bool& pause) {
  pause = false;
  // Only these two categories carry errno values. Asio's own errors, such as end of file, number
  // their codes separately and could otherwise be mistaken for an errno in the switch; they count
  // as fatal.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      pause = true;
      return true;
    // These concern one peer, one packet or a passing network state, and the listening socket
    // stays usable, so the loop retries without a pause.
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

rt::awaitable<void> bypass_udp_server(udp::socket socket, BypassContext ctx) {
  auto executor = co_await asio::this_coro::executor;
  // Query tasks reply through this same socket and may still be running when the loop ends, hence
  // shared ownership.
  auto shared = std::make_shared<udp::socket>(std::move(socket));
  rt::TaskSet<void> queries;
  Bytes buffer(kMaxBypassQuery);
  for (;;) {
    udp::endpoint client;
    auto into = asio::buffer(buffer);
    auto receive = shared->async_receive_from(into, client, kTuple);
    auto r = co_await std::move(receive);
    const boost::system::error_code ec = std::get<0>(r);
    rethrow_if_aborted(ec);
    if (ec) {
      auto going_on = goes_on_after(ec);
      if (!co_await std::move(going_on)) break;
      continue;
    }
    // Taken only after the receive, so an excess datagram is read off the socket and dropped
    // instead of waiting in its queue.
    auto permit = next_permit(queries, *ctx.permits);
    if (!permit) continue;  // overloaded: shed the datagram
    // Copied out at its received length because the next receive overwrites the buffer while the
    // query task is still running.
    Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::get<1>(r)));
    queries.spawn(executor, bypass_udp_query(std::move(query), client, shared, ctx, std::move(*permit)));
  }
  // Reached only by the break after a fatal error. An abort leaves the loop as an exception and so
  // skips the callback.
  if (ctx.on_fatal) ctx.on_fatal();
}

rt::awaitable<void> bypass_tcp_server(tcp::acceptor listener, BypassContext ctx) {
  auto executor = co_await asio::this_coro::executor;
  rt::TaskSet<void> sessions;
  for (;;) {
    auto accept = listener.async_accept(kTuple);
    auto r = co_await std::move(accept);
    const boost::system::error_code ec = std::get<0>(r);
    rethrow_if_aborted(ec);
    if (ec) {
      auto going_on = goes_on_after(ec);
      if (!co_await std::move(going_on)) break;
      continue;
    }
    // The permit covers the whole session, however many queries it carries. Finished sessions are
    // collected only here, when another connection arrives.
    auto permit = next_permit(sessions, *ctx.permits);
    if (!permit) continue;  // overloaded: the connection closes with the dropped socket
    sessions.spawn(executor, bypass_tcp_session(std::move(std::get<1>(r)), ctx, std::move(*permit)));
  }
  // As in the UDP server, an abort never gets this far.
  if (ctx.on_fatal) ctx.on_fatal();
}

rt::awaitable<void> bypass_tcp_session(tcp::socket stream, BypassContext ctx,
                                       [[maybe_unused]] rt::SemaphorePermit permit) {  // held until the session ends
  const auto limit = ctx.timings.client_step;
  // Strictly one query at a time: the next length is not read until the current reply is written.
  // Any break destroys the stream, which closes the connection, and gives the permit back.
  for (;;) {
    std::array<uint8_t, 2> length{};
    auto read_length = within(limit, read_exact(stream, length), "read DNS query length");
    auto got_length = co_await std::move(read_length);
    if (!got_length) break;
    const size_t size = size_t{length[0]} << 8 | length[1];
    // An empty or oversized message ends the session before anything is allocated for it.
    if (size == 0 || size > kMaxBypassQuery) break;
    Bytes query(size);
    auto read_query = within(limit, read_exact(stream, query), "read DNS query");
    auto got_query = co_await std::move(read_query);
    if (!got_query) break;
    auto forward = forward_bypass_query(std::move(query), ctx);
    auto reply = co_await std::move(forward);
    // A longer reply could not be described by the 2-byte prefix.
    if (!reply || reply->size() > 65535) break;
    auto write = within(limit, write_framed(stream, *reply), "write DNS reply");
    auto written = co_await std::move(write);
    if (!written) break;
  }
}

rt::awaitable<Result<Bytes>> forward_bypass_query(Bytes query, BypassContext ctx) {
  auto name = read_query_name(query);
  if (!name) co_return fail("invalid DNS question");
  if (!in_bypass_zone(*name)) co_return fail("unexpected bypass DNS query for {}", *name);

  std::optional<Error> last;
  for (Ipv4 upstream : ctx.upstreams) {
    auto exchanged = exchange(query, upstream, ctx);
    auto reply = co_await std::move(exchanged);
    if (!reply) {
      last = std::move(reply.error());
      continue;
    }
    // A reply that is too short or carries another ID counts as no reply, and the next upstream is
    // asked. It leaves `last` alone, so if every upstream does this the error is "no DNS server
    // replied".
    if (reply->size() < kDnsHeaderSize || dns_id(*reply) != dns_id(query)) continue;
    // With a matching ID, a malformed message is final: no further upstream is asked. The response
    // code is not examined, so a reply such as NXDOMAIN goes back to the client like any other.
    if (!dns_is_response(*reply)) co_return fail("parse bypass DNS answer");
    auto addresses = read_a_records(*reply);
    if (!addresses) co_return fail("parse bypass DNS answer");
    auto routing = route_answers(*addresses, ctx);
    co_await std::move(routing);
    co_return std::move(*reply);
  }
  // Holds the most recent transport failure, which says more than the general message below.
  if (last) co_return fail(std::move(*last));
  co_return fail("no DNS server replied");
}

void route_answers_job(const std::vector<Ipv4>& addresses, const std::string& gateway,
                       const std::optional<std::string>& interface, const std::shared_ptr<BypassRoutes>& routes,
                       CommandRunner& runner, RouteRecord& record) {
  for (Ipv4 address : addresses) {
    {
      // Checked again for each address, since the route tool takes time and the bypass may stop
      // between two of them.
      std::lock_guard lk(routes->mu);
      if (!routes->active) return;
    }
    const std::array<std::string, 3> get_args{"-n", "get", address.to_string()};
    bool routed = false;
    // If the lookup itself fails, no route is attempted: `routed` stays false and the claim is
    // released below.
    if (auto current = runner.run("route", get_args)) {
      // Either match is enough: the interface name when one is known, or the gateway address.
      const bool via_uplink = (interface && route_field(current->out, "interface:") == *interface) ||
                              route_field(current->out, "gateway:") == gateway;
      if (via_uplink) continue;  // already leaves through the physical uplink: stays claimed
      routed = bool(add_recorded_host_route(runner, record, address, gateway));
    }
    std::optional<Ipv4> evicted;
    bool stale = false;
    {
      std::lock_guard lk(routes->mu);
      if (!routed) {
        routes->claimed.erase(address);  // a later answer may try again
        continue;
      }
      // The route was added without the lock, so `active` has to be read again before the sets are
      // changed.
      if (routes->active) {
        routes->routed.insert(address);
        routes->order.push_back(address);
        // With 512 routes in place, the 513th makes the size 513 and the oldest leaves. One
        // address adds one entry, so evicting one restores the limit. Dropping its claim too lets
        // a later answer route it again.
        if (routes->order.size() > kMaxAnswerRoutes) {
          evicted = routes->order.front();
          routes->order.pop_front();
          routes->routed.erase(*evicted);
          routes->claimed.erase(*evicted);
        }
      } else {
        stale = true;  // the bypass stopped while the route was being added
      }
    }
    if (evicted) delete_recorded_host_route(runner, record, *evicted);
    // This address never entered `routed` or `order`, so the job that added the route takes it
    // back itself.
    if (stale) delete_recorded_host_route(runner, record, address);
  }
}

}  // namespace tovra::cli
