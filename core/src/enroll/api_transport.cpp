#include "enroll/api_transport.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "crypto/tls_connector.hpp"
#include "crypto/tls_stream.hpp"
#include "http/exchange.hpp"
#include "masque/masque_stack.hpp"
#include "masque/session.hpp"
#include "masque/tcp_stream.hpp"
#include "rt/task.hpp"

namespace tovra {

namespace asio = boost::asio;

namespace {

constexpr uint16_t kApiPort = 443;
constexpr ResponseCap kResponseCap{.max_bytes = kMaxApiResponseBytes,
                                   .too_large = "registration API response larger than 1 MiB"};

// The time limits of one transport and the texts that name them.
struct ExchangeLimits {
  std::chrono::seconds tls;
  std::string_view tls_timeout;
  std::string_view tls_failed;
  std::optional<std::chrono::seconds> read;  // none: the caller bounds the whole request
  std::string_view read_timeout;
};

// The request over a connected stream: TLS, the request, the response to the end of the stream.
template <class Next>
asio::awaitable<Result<HttpResponse>> exchange(Next next, const std::string& host, const ApiRequest& request,
                                               const ExchangeLimits& limits, const std::string& ca_file) {
  auto connector = build_webpki_tls_connector(ca_file);
  if (!connector) co_return fail(std::move(connector).error());
  if (!valid_server_name(host)) co_return fail("invalid API host SNI");
  TlsStream<Next> tls(std::move(next), std::move(*connector));
  auto shaking = tls.handshake(host);
  auto handshake = rt::timeout(limits.tls, std::move(shaking));
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return fail(std::string(limits.tls_timeout));
  if (!*shaken) co_return fail(std::move(shaken->error()).context(std::string(limits.tls_failed)));

  std::string bytes = format_api_request_head(request.method, request.path, host, request.body.size(), request.bearer);
  bytes += request.body;
  auto sending = http1_write_request(tls, std::move(bytes));
  if (auto sent = co_await std::move(sending); !sent) co_return fail(std::move(sent).error());

  if (!limits.read) {
    auto reading = http1_read_response(tls, kResponseCap);
    co_return co_await std::move(reading);
  }
  auto read_response = http1_read_response(tls, kResponseCap);
  auto reading = rt::timeout(*limits.read, std::move(read_response));
  auto response = co_await std::move(reading);
  if (!response) co_return fail(std::string(limits.read_timeout));
  co_return std::move(*response);
}

constexpr ExchangeLimits kDirectLimits{
    .tls = kDirectApiTlsTimeout, .tls_timeout = "enroll TLS timeout", .tls_failed = "enroll TLS handshake failed"};
constexpr ExchangeLimits kTunneledLimits{.tls = kTunneledApiTlsTimeout,
                                         .tls_timeout = "tunneled enroll TLS timeout",
                                         .tls_failed = "tunneled enroll TLS failed",
                                         .read = kTunneledApiReadTimeout,
                                         .read_timeout = "tunneled enroll read timeout"};

}  // namespace

asio::awaitable<Result<HttpResponse>> api_request_direct(std::string host, ApiRequest request, SocketOptions opts,
                                                         std::string ca_file, uint16_t port) {
  auto dialing = dial_tcp_host(host, port, kDirectApiDialTimeout, std::move(opts));
  auto socket = co_await std::move(dialing);
  if (!socket) co_return fail(std::move(socket).error());
  auto exchanging = exchange(std::move(*socket), host, request, kDirectLimits, ca_file);
  co_return co_await std::move(exchanging);
}

asio::awaitable<Result<HttpResponse>> api_request_tunneled(std::shared_ptr<MasqueStack> stack, Ipv4 ip,
                                                           std::string host, ApiRequest request, std::string ca_file) {
  auto connecting = stack->connect_tcp(ip, kApiPort, kTunneledApiConnectTimeout);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return fail(std::move(stream).error());
  auto exchanging = exchange(std::move(*stream), host, request, kTunneledLimits, ca_file);
  co_return co_await std::move(exchanging);
}

ApiSender direct_api_sender(std::string host, SocketOptions opts, std::string ca_file, uint16_t port) {
  return [host = std::move(host), opts = std::move(opts), ca_file = std::move(ca_file), port](ApiRequest request) {
    return api_request_direct(host, std::move(request), opts, ca_file, port);
  };
}

ApiSender tunneled_api_sender(std::shared_ptr<MasqueStack> stack, Ipv4 ip, std::string host, std::string ca_file) {
  return [stack = std::move(stack), ip, host = std::move(host), ca_file = std::move(ca_file)](ApiRequest request) {
    return api_request_tunneled(stack, ip, host, std::move(request), ca_file);
  };
}

}  // namespace tovra
