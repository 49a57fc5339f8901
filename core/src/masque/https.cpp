/*
 * Fetches a page over HTTPS through a MASQUE session's userspace stack and can read the trace
 * page's record from it. One request is one coroutine: TCP connect, TLS handshake, request write
 * and response read, each begun only after the step before it succeeded. The streams live in the
 * coroutine's frame, and the first failure ends the request with an error. The trace fetch wraps
 * such a request, checking the address before it and the status after it.
 */
#include "masque/https.hpp"

#include <utility>

#include "crypto/tls_connector.hpp"
#include "crypto/tls_stream.hpp"
#include "http/exchange.hpp"
#include "masque/masque_stack.hpp"
#include "masque/session.hpp"
#include "masque/tcp_stream.hpp"
#include "rt/task.hpp"

namespace tovra {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A step that starts after the budget is spent still gets this long.
constexpr Duration kStepFloor = 500ms;
constexpr ResponseCap kResponseCap{.max_bytes = size_t{1} << 20,
                                   .too_large = "HTTPS over MASQUE response larger than 1 MiB"};

}  // namespace

asio::awaitable<Result<HttpResponse>> https_get_over_masque(std::shared_ptr<MasqueStack> stack, Ipv4 ip, uint16_t port,
                                                            std::string host, std::string path,
                                                            std::chrono::milliseconds timeout, std::string ca_file) {
  const auto t0 = std::chrono::steady_clock::now();
  // Measured from t0, so the time earlier steps used comes off the later ones: with a timeout of 5
  // s and 2 s gone, the next step gets 3 s; with 6 s gone, it gets the 500 ms floor.
  auto step_limit = [&] { return remaining_or_floor(timeout, std::chrono::steady_clock::now() - t0, kStepFloor); };

  auto connecting = stack->connect_tcp(ip, port, timeout);
  auto tcp = co_await std::move(connecting);
  if (!tcp) co_return fail(std::move(tcp).error());
  Duration limit = step_limit();

  auto connector = build_webpki_tls_connector(ca_file);
  if (!connector) co_return fail(std::move(connector).error());
  if (!valid_server_name(host)) co_return fail("invalid HTTPS host SNI");
  TlsStream<MasqueTcpStream> tls(std::move(*tcp), std::move(*connector));
  auto shaking = tls.handshake(host);
  auto handshaking = rt::timeout(limit, std::move(shaking));
  auto handshake = co_await std::move(handshaking);
  // Failure has two layers here: the outer result is empty when the time ran out, the inner one
  // carries the error of the handshake itself.
  if (!handshake) co_return fail("HTTPS over MASQUE TLS timeout");
  if (!*handshake) co_return fail(std::move(handshake->error()).context("HTTPS over MASQUE TLS failed"));

  std::string request = http1_get_request(host, path);
  auto writing = http1_write_request(tls, std::move(request));
  const Status written = co_await std::move(writing);
  if (!written) co_return fail(written.error());

  // Taken again because the earlier limit does not count the time spent on the handshake and the
  // write.
  limit = step_limit();
  auto read_response = http1_read_response(tls, kResponseCap);
  auto reading = rt::timeout(limit, std::move(read_response));
  auto response = co_await std::move(reading);
  if (!response) co_return fail("HTTPS over MASQUE read timeout");
  // The streams go with this frame, without a close_notify: the server has closed already.
  co_return std::move(*response);
}

asio::awaitable<Result<TraceInfo>> fetch_trace_over_masque(std::chrono::milliseconds timeout,
                                                           std::shared_ptr<MasqueStack> stack, TraceSettings target,
                                                           std::string ca_file) {
  // A malformed address ends the fetch here, before any connection is tried.
  const auto ip = Ipv4::parse(target.ip);
  if (!ip) co_return fail("invalid trace address \"{}\" in the settings", target.ip);
  auto fetching = https_get_over_masque(std::move(stack), *ip, target.port, std::move(target.host),
                                        std::move(target.path), timeout, std::move(ca_file));
  auto response = co_await std::move(fetching);
  if (!response) co_return fail(std::move(response).error());
  co_return trace_from_response(*response);
}

}  // namespace tovra
