// Internals of the registration request's transports (api_transport.hpp): the exchange over a connected stream
// and the time limits of each transport. For api_transport.cpp and its tests; everyone else includes
// api_transport.hpp.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "crypto/tls_connector.hpp"
#include "crypto/tls_stream.hpp"
#include "enroll/api.hpp"
#include "enroll/api_transport.hpp"
#include "http/exchange.hpp"
#include "masque/session.hpp"
#include "rt/rt.hpp"

namespace tovra {

inline constexpr ResponseCap kApiResponseCap{.max_bytes = kMaxApiResponseBytes,
                                             .too_large = "registration API response larger than 1 MiB"};

// The time limits of one transport and the texts that name them.
struct ExchangeLimits {
  std::chrono::milliseconds tls;
  std::string_view tls_timeout;
  std::string_view tls_failed;
  std::optional<std::chrono::milliseconds> read;  // none: the caller bounds the whole request
  std::string_view read_timeout;
};

inline constexpr ExchangeLimits kDirectApiLimits{
    .tls = kDirectApiTlsTimeout, .tls_timeout = "enroll TLS timeout", .tls_failed = "enroll TLS handshake failed"};
inline constexpr ExchangeLimits kTunneledApiLimits{.tls = kTunneledApiTlsTimeout,
                                                   .tls_timeout = "tunneled enroll TLS timeout",
                                                   .tls_failed = "tunneled enroll TLS failed",
                                                   .read = kTunneledApiReadTimeout,
                                                   .read_timeout = "tunneled enroll read timeout"};

// The request over a connected stream: TLS (the public roots of `ca_file`, ALPN "http/1.1") within limits.tls,
// the request, the response to the end of the stream within limits.read when there is one. A time limit that
// runs out fails with its text alone; a failed handshake with tls_failed over its error.
template <class Next>
boost::asio::awaitable<Result<HttpResponse>> api_exchange(Next next, const std::string& host, const ApiRequest& request,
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
    auto reading = http1_read_response(tls, kApiResponseCap);
    co_return co_await std::move(reading);
  }
  auto read_response = http1_read_response(tls, kApiResponseCap);
  auto reading = rt::timeout(*limits.read, std::move(read_response));
  auto response = co_await std::move(reading);
  if (!response) co_return fail(std::string(limits.read_timeout));
  co_return std::move(*response);
}

}  // namespace tovra
