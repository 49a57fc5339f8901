// One HTTP/1.1 exchange over any Asio byte stream (a TlsStream over a kernel socket or over a MasqueTcpStream, a
// plain socket, a test's in-memory stream), the way Beast's http::async_write and http::async_read do it: write
// the request, read the response until the server ends the stream, parse it (http1.hpp).
//
//   constexpr ResponseCap kCap{.max_bytes = 1 << 20, .too_large = "registration API response larger than 1 MiB"};
//   auto exchanging = http1_exchange(tls, std::move(request), kCap);      // no time limit of its own
//   Result<HttpResponse> response = co_await std::move(exchanging);
//
//   auto writing = http1_write_request(tls, std::move(request));          // or step by step, to bound a step
//   auto reading = rt::timeout(8s, http1_read_response(tls, kCap));       // with a limit of its own
//
// Guarantees:
// - Read and write failures are Error::from_error_code's (base/error.hpp) with their IoKind. The response ends
//   at the stream's end (asio::error::eof); a TLS stream that ends without the server's close_notify fails with
//   IoKind::unexpected_eof, since the response may have been cut anywhere.
// - At most cap.max_bytes of the response are held: as soon as more have arrived the read fails with
//   cap.too_large, so that an oversized or endless answer cannot grow memory.
// - A response that is not HTTP/1.1 as parse_http1_response expects fails with the parser's error.
// - The steps neither close nor shut down the stream (its owner does), and take no time limit: bound them with
//   rt::timeout. Run one exchange on a stream at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "http/http1.hpp"

namespace tovra {

// The most bytes a response may take, head and framing included, and the message when more arrive.
struct ResponseCap {
  size_t max_bytes = 0;
  std::string_view too_large;  // a literal: "... response larger than ..."
};

// Writes the whole request (head and body).
template <class Stream>
boost::asio::awaitable<Status> http1_write_request(Stream& stream, std::string request) {
  namespace asio = boost::asio;
  auto writing = asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  const auto written = co_await std::move(writing);
  if (const boost::system::error_code ec = std::get<0>(written)) co_return fail(Error::from_error_code(ec));
  co_return Status{};
}

// Everything the server sends until it ends the stream, at most cap.max_bytes.
template <class Stream>
boost::asio::awaitable<Result<Bytes>> http1_read_to_end(Stream& stream, ResponseCap cap) {
  namespace asio = boost::asio;
  constexpr size_t kInitialCapacity = 4096;
  Bytes bytes;
  bytes.reserve(std::min(kInitialCapacity, cap.max_bytes + 1));
  for (;;) {
    if (bytes.size() == bytes.capacity()) bytes.reserve(std::min(bytes.capacity() * 2, cap.max_bytes + 1));
    const size_t used = bytes.size();
    bytes.resize(bytes.capacity());
    auto reading = stream.async_read_some(asio::buffer(bytes.data() + used, bytes.size() - used),
                                          asio::as_tuple(asio::use_awaitable));
    const auto read = co_await std::move(reading);
    const boost::system::error_code ec = std::get<0>(read);
    bytes.resize(used + std::get<1>(read));
    if (bytes.size() > cap.max_bytes) co_return fail(std::string(cap.too_large));
    if (ec == asio::error::eof) co_return bytes;
    if (ec) co_return fail(Error::from_error_code(ec));
  }
}

// The response, read to the end of the stream and parsed.
template <class Stream>
boost::asio::awaitable<Result<HttpResponse>> http1_read_response(Stream& stream, ResponseCap cap) {
  auto reading = http1_read_to_end(stream, cap);
  Result<Bytes> bytes = co_await std::move(reading);
  if (!bytes) co_return fail(std::move(bytes).error());
  co_return parse_http1_response(*bytes);
}

// Writes the request, then reads and parses the response.
template <class Stream>
boost::asio::awaitable<Result<HttpResponse>> http1_exchange(Stream& stream, std::string request, ResponseCap cap) {
  auto writing = http1_write_request(stream, std::move(request));
  Status written = co_await std::move(writing);
  if (!written) co_return fail(std::move(written).error());
  auto reading = http1_read_response(stream, cap);
  co_return co_await std::move(reading);
}

}  // namespace tovra
