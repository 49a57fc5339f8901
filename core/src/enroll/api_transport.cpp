#include "enroll/api_transport.hpp"

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "crypto/tls_connector.hpp"
#include "crypto/tls_stream.hpp"
#include "masque/masque_stack.hpp"
#include "masque/session.hpp"
#include "masque/tcp_stream.hpp"
#include "rt/task.hpp"

namespace tovra {

namespace asio = boost::asio;

namespace {

constexpr size_t kInitialReadCapacity = 4096;
constexpr uint16_t kApiPort = 443;

// A failed read or write as an Error; the stack's own stream failures keep their text and kind.
Error stream_error(const boost::system::error_code& ec) {
  if (ec.category() == masque_stream_category()) return Error::from_error_code(ec);
  return tls_io_error(ec);
}

// Writes the head and the body, then pushes them out.
template <class Next>
asio::awaitable<Status> send_request(TlsStream<Next>& tls, const std::string& host, const ApiRequest& request) {
  std::string bytes =
      format_api_request_head(request.method, request.path, host, request.body.size(), request.bearer);
  bytes += request.body;
  auto writing = asio::async_write(tls, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  const auto written = co_await std::move(writing);
  if (std::get<0>(written)) co_return fail(stream_error(std::get<0>(written)));
  if constexpr (requires { tls.next_layer().flush(); }) tls.next_layer().flush();
  co_return Status{};
}

// Everything the server sends until it ends the TLS session, at most kMaxApiResponseBytes. A connection
// that closes without the server's close_notify is an error: the answer may have been cut anywhere.
template <class Next>
asio::awaitable<Result<Bytes>> read_response(TlsStream<Next>& tls) {
  Bytes bytes;
  bytes.reserve(kInitialReadCapacity);
  for (;;) {
    if (bytes.size() == bytes.capacity()) bytes.reserve(std::min(bytes.capacity() * 2, kMaxApiResponseBytes + 1));
    const size_t used = bytes.size();
    bytes.resize(bytes.capacity());
    auto reading = tls.async_read_some(asio::buffer(bytes.data() + used, bytes.size() - used),
                                       asio::as_tuple(asio::use_awaitable));
    const auto read = co_await std::move(reading);
    const boost::system::error_code ec = std::get<0>(read);
    bytes.resize(used + std::get<1>(read));
    if (bytes.size() > kMaxApiResponseBytes) co_return fail("registration API response larger than 1 MiB");
    if (ec == asio::error::eof) co_return bytes;
    if (ec) co_return fail(stream_error(ec));
  }
}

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
                                               const ExchangeLimits& limits) {
  auto connector = build_webpki_tls_connector();
  if (!connector) co_return fail(std::move(connector).error());
  if (!valid_server_name(host)) co_return fail("invalid API host SNI");
  TlsStream<Next> tls(std::move(next), std::move(*connector));
  auto handshake = rt::timeout(limits.tls, tls.handshake(host));
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return fail(std::string(limits.tls_timeout));
  if (!*shaken) co_return fail(std::move(shaken->error()).context(std::string(limits.tls_failed)));

  auto sending = send_request(tls, host, request);
  if (auto sent = co_await std::move(sending); !sent) co_return fail(std::move(sent).error());

  Result<Bytes> response = Bytes{};
  if (limits.read) {
    auto reading = rt::timeout(*limits.read, read_response(tls));
    auto read = co_await std::move(reading);
    if (!read) co_return fail(std::string(limits.read_timeout));
    response = std::move(*read);
  } else {
    auto reading = read_response(tls);
    response = co_await std::move(reading);
  }
  if (!response) co_return fail(std::move(response).error());
  co_return parse_http1_response(*response);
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
                                                         uint16_t port) {
  auto dialing = dial_tcp_host(host, port, kDirectApiDialTimeout, std::move(opts));
  auto socket = co_await std::move(dialing);
  if (!socket) co_return fail(std::move(socket).error());
  auto exchanging = exchange(std::move(*socket), host, request, kDirectLimits);
  co_return co_await std::move(exchanging);
}

asio::awaitable<Result<HttpResponse>> api_request_tunneled(std::shared_ptr<MasqueStack> stack, Ipv4 ip,
                                                           std::string host, ApiRequest request) {
  auto connecting = stack->connect_tcp(ip, kApiPort, kTunneledApiConnectTimeout);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return fail(std::move(stream).error());
  auto exchanging = exchange(std::move(*stream), host, request, kTunneledLimits);
  co_return co_await std::move(exchanging);
}

ApiSender direct_api_sender(std::string host, SocketOptions opts, uint16_t port) {
  return [host = std::move(host), opts = std::move(opts), port](ApiRequest request) {
    return api_request_direct(host, std::move(request), opts, port);
  };
}

ApiSender tunneled_api_sender(std::shared_ptr<MasqueStack> stack, Ipv4 ip, std::string host) {
  return [stack = std::move(stack), ip, host = std::move(host)](ApiRequest request) {
    return api_request_tunneled(stack, ip, host, std::move(request));
  };
}

}  // namespace tovra
