/*
 * Dials TCP over IPv4, with sockets that can be tied to one network interface or passed to a
 * platform hook. dial_tcp_host turns a name into an address and leaves the rest to dial_tcp, which
 * opens the socket, applies the caller's options, connects and then tunes the stream. The order
 * matters: hook and binding must be in place before the first packet leaves. Their failure ends
 * the dial, whereas tuning is best effort. Ordinary errors come back as a Result, but cancellation
 * is thrown as a system_error.
 */
#include "sockbind/sockbind.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sockbind/sockbind_platform.hpp"

namespace tovra {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using sockbind_platform::kBindOption;
using sockbind_platform::set_bound_interface;

// All three are seconds and go to set_tcp_timers as plain ints in this order, so the compiler
// would not notice a swap.
constexpr int kKeepAliveIdleSecs = 20;
constexpr int kKeepAliveIntervalSecs = 5;
constexpr int kRetransmitDropSecs = 20;

// set_bound_interface gives 0 on success and otherwise an errno value, which becomes the cause.
// The name serves only the message.
Status bind_to_interface(int fd, unsigned index, const std::string& name) {
  if (int err = set_bound_interface(fd, index)) {
    return fail(Error::from_errno(err).context(fmt::format("{}({}) failed", kBindOption, name)));
  }
  return {};
}

// The result is dropped on purpose: a refused option must not cost a working connection.
void set_int_option(int fd, int level, int option, int value) {
  (void)::setsockopt(fd, level, option, &value, sizeof value);
}

// Returns a view into `s`, which must outlive it. For " wg0 " the first kept index is 1 and the
// last 3, so the length is 3 - 1 + 1 = 3.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Status bind_socket_to_interface_index(int fd, unsigned index) {
  if (int err = set_bound_interface(fd, index)) {
    return fail(Error::from_errno(err).context(fmt::format("setsockopt({})", kBindOption)));
  }
  return {};
}

Status apply_socket_options(int fd, const SocketOptions& opts) {
  // The hook runs first and also when no interface is named; returning false rejects the socket.
  if (opts.protect_fd && !(*opts.protect_fd)(fd)) return fail("platform protect_fd hook rejected socket");
  if (!opts.bind_interface) return {};
  std::string name(trim_space(*opts.bind_interface));
  // A blank name means the same as none: the socket stays unbound.
  if (name.empty()) return {};
  // c_str() would end at the NUL, so the lookup would silently use a shorter name than the one
  // given.
  if (auto nul = name.find('\0'); nul != std::string::npos) {
    return fail(Error::fmt("interface name holds a NUL byte at position {}", nul).context("invalid interface name"));
  }
  // Looked up for each socket, so an interface recreated under the same name is found by its
  // current index. 0 is the call's failure value.
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return fail("network interface '{}' not found", name);
  return bind_to_interface(fd, index, name);
}

void tune_tcp_stream(tcp::socket& stream) {
  int fd = stream.native_handle();
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  sockbind_platform::set_tcp_timers(fd, kKeepAliveIdleSecs, kKeepAliveIntervalSecs, kRetransmitDropSecs);
}

asio::awaitable<Result<tcp::socket>> dial_tcp(SocketAddrV4 addr, std::chrono::nanoseconds timeout, SocketOptions opts) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return fail(Error::from_error_code(ec).context("create tcp4 socket"));
  socket.set_option(tcp::no_delay(true), ec);  // best effort
  // Must stay between open and connect, since the connect already sends packets. On failure the
  // local socket closes itself as the coroutine returns.
  TOVRA_CO_TRY(apply_socket_options(socket.native_handle(), opts));

  const tcp::endpoint endpoint(asio::ip::address_v4(addr.ip.value()), addr.port);
  const auto now = std::chrono::steady_clock::now();
  // A huge timeout such as nanoseconds::max() would overflow now + timeout, so it means no
  // deadline and no timer is started.
  const bool has_deadline = timeout < std::chrono::steady_clock::time_point::max() - now;

  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  if (has_deadline) {
    asio::steady_timer deadline(executor, now + timeout);
    // The tuple token turns errors into values, so a refused connect also counts as finishing and
    // ends the race at once. With throwing awaitables the operator would go on waiting for the
    // timer.
    auto racing = socket.async_connect(endpoint, token) || deadline.async_wait(token);
    auto first = co_await std::move(racing);
    if (first.index() == 1) {
      auto [timer_ec] = std::get<1>(first);
      // An aborted timer means that the whole dial was cancelled, not that time ran out, so it
      // must not be reported as a timeout.
      if (timer_ec == asio::error::operation_aborted) throw boost::system::system_error(timer_ec);  // cancelled
      socket.close(ec);
      co_return fail(Error::io(IoKind::timed_out, fmt::format("tcp dial {} timed out", addr.to_string())));
    }
    std::tie(ec) = std::get<0>(first);
  } else {
    auto connecting = socket.async_connect(endpoint, token);
    std::tie(ec) = co_await std::move(connecting);
  }
  // Serves both branches: an aborted connect is likewise a cancellation and not a dial failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // cancelled
  if (ec) co_return fail(Error::from_error_code(ec).context(fmt::format("tcp dial {} failed", addr.to_string())));

  tune_tcp_stream(socket);
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::socket>> dial_tcp_host(std::string host, uint16_t port, std::chrono::nanoseconds timeout,
                                                   SocketOptions opts) {
  // An address literal skips the resolver altogether.
  if (auto literal = Ipv4::parse(host)) {
    const SocketAddrV4 address{*literal, port};
    auto dialling = dial_tcp(address, timeout, std::move(opts));
    co_return co_await std::move(dialling);
  }

  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // No flags: the system resolver's own answer, in its order, whatever addresses this host has.
  const std::string service = std::to_string(port);
  // The timeout is not applied here; it starts with the dial, so lookup time comes on top.
  auto resolving = resolver.async_resolve(host, service, tcp::resolver::flags(), asio::as_tuple(asio::use_awaitable));
  auto resolved = co_await std::move(resolving);
  const boost::system::error_code ec = std::get<0>(resolved);
  const auto& results = std::get<1>(resolved);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(Error::from_error_code(ec).context(fmt::format("resolve {}:{}", host, port)));

  // Returns from inside the loop at the first IPv4 entry, whether or not that dial succeeds. This
  // is also why opts can be moved in the loop body: it is used at most once.
  for (const auto& entry : results) {
    auto address = entry.endpoint().address();
    if (!address.is_v4()) continue;
    const SocketAddrV4 v4{Ipv4(address.to_v4().to_uint()), port};
    auto dialling = dial_tcp(v4, timeout, std::move(opts));
    co_return co_await std::move(dialling);
  }
  co_return fail("no IPv4 address found for {}", host);
}

}  // namespace tovra
