// The HTTP/1.1 exchange over an in-memory stream: what goes out, what comes back, the response cap, and the
// stream's failures as Errors.
#include "http/exchange.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/system/errc.hpp>

#include "duplex/duplex_stream.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra {
namespace {

namespace asio = boost::asio;
using duplex_test::DuplexStream;
using duplex_test::make_duplex;
using rt::testing::run_async;

// The cap counts the head and the body together, and a response of exactly 64 bytes still fits.
constexpr ResponseCap kCap{.max_bytes = 64, .too_large = "test response larger than 64 bytes"};
const std::string kRequest = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// Writes `bytes` at the server's end, then ends its side of the stream when `close` says so.
asio::awaitable<void> answer(DuplexStream& server, std::string bytes, bool close) {
  // The bytes are a by-value parameter, so they live in the coroutine frame for as long as the
  // write needs its buffer.
  auto writing = asio::async_write(server, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  const auto written = co_await std::move(writing);
  // EXPECT, because gtest's ASSERT macros expand to a plain return, which a coroutine may not
  // contain.
  EXPECT_FALSE(std::get<0>(written));
  if (close) server.close_write();
}

TEST(Http1Exchange, WritesTheRequestAndReadsTheResponseToTheEnd) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto ends = make_duplex(ex);
    auto answering =
        answer(ends.second, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true);
    // The answer is written in full before the client starts; the duplex stream holds it until it
    // is read.
    co_await std::move(answering);

    auto exchanging = http1_exchange(ends.first, kRequest, kCap);
    const Result<HttpResponse> response = co_await std::move(exchanging);
    CO_ASSERT(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "abcd");

    // async_read returns once the buffer is full, so sizing it to the request lets the read end
    // while the client's side is still open.
    std::string seen(kRequest.size(), '\0');
    auto reading = asio::async_read(ends.second, asio::buffer(seen), asio::as_tuple(asio::use_awaitable));
    const auto read = co_await std::move(reading);
    EXPECT_FALSE(std::get<0>(read));
    EXPECT_EQ(seen, kRequest);
  });
}

struct CapCase {
  std::string name;
  size_t size;  // bytes the server sends: a head and a body of 'x'
  bool close;   // whether it ends the stream afterwards
  bool fits;
};

TEST(Http1Exchange, HoldsNoMoreThanTheCap) {
  // The sizes are 64, 65 and 192 bytes. In the last case the server never ends its stream, so the
  // error has to come from the count alone: a reader that waited for the end would hang.
  const std::vector<CapCase> cases = {
      {"exactly the cap", kCap.max_bytes, true, true},
      {"one byte over, then the end", kCap.max_bytes + 1, true, false},
      {"over the cap, the stream still open", kCap.max_bytes * 3, false, false},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&](rt::Executor ex) -> asio::awaitable<void> {
      auto ends = make_duplex(ex);
      std::string bytes = "HTTP/1.1 200 OK\r\n\r\n";
      // Pads the 19-byte head with body bytes up to the total size, so 64 bytes leave a body of
      // 45.
      bytes.resize(c.size, 'x');
      auto answering = answer(ends.second, bytes, c.close);
      co_await std::move(answering);

      auto reading = http1_read_response(ends.first, kCap);
      const Result<HttpResponse> response = co_await std::move(reading);
      if (c.fits) {
        CO_ASSERT(response.has_value());
        EXPECT_EQ(response->body.size(), c.size - 19);
      } else {
        CO_ASSERT(!response.has_value());
        EXPECT_EQ(response.error().one_line(), "test response larger than 64 bytes");
      }
    });
  }
}

TEST(Http1Exchange, StreamFailuresAreErrorsWithTheirKind) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto ends = make_duplex(ex);
    // The failure is set on the server's outgoing direction, which is the one the client reads
    // from.
    ends.second.outgoing().fail(boost::system::errc::make_error_code(boost::system::errc::connection_reset));
    auto reading = http1_read_response(ends.first, kCap);
    const Result<HttpResponse> response = co_await std::move(reading);
    CO_ASSERT(!response.has_value());
    // 104 is ECONNRESET on Linux, so this text is tied to that platform.
    EXPECT_EQ(response.error().one_line(), "Connection reset by peer (os error 104)");
    EXPECT_EQ(response.error().kind(), IoKind::connection_reset);

    // With the reading end of the client's outgoing direction closed, its next write fails as a
    // broken pipe.
    ends.first.outgoing().close_read();
    auto writing = http1_write_request(ends.first, kRequest);
    const Status written = co_await std::move(writing);
    CO_ASSERT(!written.has_value());
    EXPECT_EQ(written.error().kind(), IoKind::broken_pipe);
  });
}

TEST(Http1Exchange, ParserErrorsPassThrough) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto ends = make_duplex(ex);
    // The stream ends after the status line, without the blank line that closes a head. The
    // parser's message must arrive with nothing put before it.
    auto answering = answer(ends.second, "HTTP/1.1 200 OK\r\n", true);
    co_await std::move(answering);
    auto exchanging = http1_exchange(ends.first, kRequest, kCap);
    const Result<HttpResponse> response = co_await std::move(exchanging);
    CO_ASSERT(!response.has_value());
    EXPECT_EQ(response.error().one_line(), "malformed HTTP/1.1 response");
  });
}

}  // namespace
}  // namespace tovra
