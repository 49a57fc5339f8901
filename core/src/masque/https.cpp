#include "masque/https.hpp"

#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/settings.hpp"
#include "crypto/tls_connector.hpp"
#include "crypto/tls_stream.hpp"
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
constexpr size_t kInitialReadCapacity = 4096;

using HttpsStream = TlsStream<MasqueTcpStream>;

// A failed read or write as an Error; the stack's own stream failures keep their text and kind.
Error stream_error(const boost::system::error_code& ec) {
  if (ec.category() == masque_stream_category()) return Error::from_error_code(ec);
  return tls_io_error(ec);
}

// Everything the server sends until it ends the TLS session. A connection that closes without the
// server's close_notify is an error: the response may have been cut anywhere.
asio::awaitable<Result<std::vector<uint8_t>>> read_to_end(HttpsStream& tls) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kInitialReadCapacity);
  for (;;) {
    if (bytes.size() == bytes.capacity()) bytes.reserve(bytes.capacity() * 2);
    const size_t used = bytes.size();
    bytes.resize(bytes.capacity());
    const auto read = co_await tls.async_read_some(asio::buffer(bytes.data() + used, bytes.size() - used),
                                                   asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(read);
    bytes.resize(used + std::get<1>(read));
    if (ec == asio::error::eof) co_return bytes;
    if (ec) co_return fail(stream_error(ec));
  }
}

}  // namespace

asio::awaitable<Result<HttpResponse>> https_get_over_masque(std::shared_ptr<MasqueStack> stack, Ipv4 ip,
                                                            uint16_t port, std::string host, std::string path,
                                                            std::chrono::milliseconds timeout) {
  const auto t0 = std::chrono::steady_clock::now();
  auto step_limit = [&] { return remaining_or_floor(timeout, std::chrono::steady_clock::now() - t0, kStepFloor); };

  auto tcp = co_await stack->connect_tcp(ip, port, timeout);
  if (!tcp) co_return fail(std::move(tcp).error());
  Duration limit = step_limit();

  auto connector = build_webpki_tls_connector();
  if (!connector) co_return fail(std::move(connector).error());
  if (!valid_server_name(host)) co_return fail("invalid HTTPS host SNI");
  HttpsStream tls(std::move(*tcp), std::move(*connector));
  auto handshake = co_await rt::timeout(limit, tls.handshake(host));
  if (!handshake) co_return fail("HTTPS over MASQUE TLS timeout");
  if (!*handshake) co_return fail(std::move(handshake->error()).context("HTTPS over MASQUE TLS failed"));

  const std::string request = http1_get_request(host, path);
  const auto written = co_await asio::async_write(tls, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(written)) co_return fail(stream_error(std::get<0>(written)));
  tls.next_layer().flush();

  limit = step_limit();
  auto response = co_await rt::timeout(limit, read_to_end(tls));
  if (!response) co_return fail("HTTPS over MASQUE read timeout");
  if (!*response) co_return fail(std::move(response->error()));
  // The streams go with this frame, without a close_notify: the server has closed already.
  co_return parse_http1_response(**response);
}

asio::awaitable<Result<TraceInfo>> fetch_trace_over_masque(std::chrono::milliseconds timeout,
                                                           std::shared_ptr<MasqueStack> stack) {
  const TraceSettings target = settings().trace;
  const auto ip = Ipv4::parse(target.ip);
  if (!ip) co_return fail("invalid trace address \"{}\" in the settings", target.ip);
  auto response = co_await https_get_over_masque(std::move(stack), *ip, target.port, target.host, target.path, timeout);
  if (!response) co_return fail(std::move(response).error());
  co_return trace_from_response(*response);
}

}  // namespace tovra
