/*
 * Carries one API request over a fresh connection, either dialed directly or opened through a
 * MasqueStack. Both ways connect first, return a connect failure as it is, and otherwise hand the
 * stream to the same api_exchange with their own limits. The sender functions bind everything but
 * the request, so callers can use either way through one ApiSender.
 */
#include "enroll/api_transport.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "enroll/api_transport_internal.hpp"
#include "masque/masque_stack.hpp"
#include "masque/session.hpp"
#include "masque/tcp_stream.hpp"
#include "rt/task.hpp"

namespace tovra {

namespace asio = boost::asio;

namespace {

constexpr uint16_t kApiPort = 443;

}  // namespace

asio::awaitable<Result<HttpResponse>> api_request_direct(std::string host, ApiRequest request, SocketOptions opts,
                                                         std::string ca_file, uint16_t port) {
  auto dialing = dial_tcp_host(host, port, kDirectApiDialTimeout, std::move(opts));
  auto socket = co_await std::move(dialing);
  if (!socket) co_return fail(std::move(socket).error());
  // The host, request and CA file are parameters kept in this coroutine's frame, so they last
  // until the awaited exchange ends.
  auto exchanging = api_exchange(std::move(*socket), host, request, kDirectApiLimits, ca_file);
  co_return co_await std::move(exchanging);
}

asio::awaitable<Result<HttpResponse>> api_request_tunneled(std::shared_ptr<MasqueStack> stack, Ipv4 ip,
                                                           std::string host, ApiRequest request, std::string ca_file) {
  auto connecting = stack->connect_tcp(ip, kApiPort, kTunneledApiConnectTimeout);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return fail(std::move(stream).error());
  auto exchanging = api_exchange(std::move(*stream), host, request, kTunneledApiLimits, ca_file);
  co_return co_await std::move(exchanging);
}

ApiSender direct_api_sender(std::string host, SocketOptions opts, std::string ca_file, uint16_t port) {
  // The captures are copied, not moved, into each request, so the sender can be called again.
  return [host = std::move(host), opts = std::move(opts), ca_file = std::move(ca_file), port](ApiRequest request) {
    return api_request_direct(host, std::move(request), opts, ca_file, port);
  };
}

ApiSender tunneled_api_sender(std::shared_ptr<MasqueStack> stack, Ipv4 ip, std::string host, std::string ca_file) {
  // The sender shares ownership of the stack, and each request takes its own share, so a running
  // request keeps the stack alive even after the sender is destroyed.
  return [stack = std::move(stack), ip, host = std::move(host), ca_file = std::move(ca_file)](ApiRequest request) {
    return api_request_tunneled(stack, ip, host, std::move(request), ca_file);
  };
}

}  // namespace tovra
