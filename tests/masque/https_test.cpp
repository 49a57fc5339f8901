// HTTPS GET through the stack against a TLS server on the Linux kernel's TCP: the request on the wire,
// reading until the server ends the TLS session, and a server that closes without ending it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <vector>

#include "masque/https.hpp"
#include "stack_kernel_fixture.hpp"
#include "tls/test_pki.hpp"
#include "tls/tls_server.hpp"

namespace tovra::stack_test {
namespace {

namespace asio = boost::asio;

const std::string kHost = "https.test";

// How the server ends a connection after its answer.
enum class Ending { close_notify, tcp_close };

// Request heads the server received, in order.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> requests;
};

// Reads the request's head, sends `answer`, then ends the connection as told.
tls_test::ConnectionHandler answering(std::shared_ptr<Seen> seen, std::string answer, Ending ending) {
  return [=](tls_test::ServerSession& session, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    std::string head;
    std::array<char, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto read = co_await session.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(read)) co_return;
      head.append(buf.data(), std::get<1>(read));
    }
    {
      std::lock_guard lock(seen->mutex);
      seen->requests.push_back(head);
    }
    const auto written = co_await asio::async_write(session, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(written)) co_return;
    if (ending == Ending::close_notify) {
      (void)co_await session.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
  };
}

// Reads the request's head and never answers.
tls_test::ConnectionHandler silent(std::shared_ptr<Seen> seen) {
  return [=](tls_test::ServerSession& session, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    std::string head;
    std::array<char, 4096> buf;
    for (;;) {
      const auto read = co_await session.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(read)) co_return;
      head.append(buf.data(), std::get<1>(read));
      if (head.find("\r\n\r\n") != std::string::npos) {
        std::lock_guard lock(seen->mutex);
        seen->requests.push_back(std::exchange(head, {}));
      }
    }
  };
}

class HttpsOverStack : public KernelPeerTest {
 protected:
  void SetUp() override {
    KernelPeerTest::SetUp();
    if (IsSkipped()) return;
    start();
    ca_ = tls_test::make_self_signed(tls_test::ca_profile());
    leaf_ = tls_test::make_signed_by(ca_, {.common_name = kHost, .dns_names = {kHost}});
    roots_.emplace(std::vector<tls_test::TestCert>{ca_});
  }
  void TearDown() override {
    server_.reset();
    KernelPeerTest::TearDown();
  }

  // A TLS server for kHost on the peer's address, answering every request with `answer`.
  void serve(std::string answer, Ending ending) { serve_with(answering(seen_, std::move(answer), ending)); }
  void serve_with(tls_test::ConnectionHandler handler) {
    tls_test::TlsServerOptions options{
        .cert = leaf_.cert_der, .key = leaf_.key_der, .alpn = {"http/1.1"}, .bind_address = peer().to_string()};
    server_ = bridge_->ns().run([&] { return std::make_unique<tls_test::TlsTestServer>(options, handler); });
  }

  Result<HttpResponse> get(std::string path, std::chrono::milliseconds timeout = 5s) {
    return run(https_get_over_masque(stack_, peer(), server_->port(), kHost, std::move(path), timeout, roots_->path()));
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(seen_->mutex);
    return seen_->requests;
  }

  tls_test::TestCert ca_, leaf_;
  std::optional<tls_test::ScopedCaRoots> roots_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<tls_test::TlsTestServer> server_;
};

std::string big_body() {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

struct AnswerCase {
  const char* name;
  std::string answer;
  uint16_t status;
  std::string body;
};

// The exact request goes out once per connection (with SNI and ALPN "http/1.1"), and the whole answer
// comes back once the server has ended its TLS session: chunked, larger than the first read buffer, empty.
TEST_F(HttpsOverStack, SendsTheRequestAndReadsUntilTheServerEndsTls) {
  const std::string big = big_body();
  const AnswerCase cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n", 200,
       "hello, world"},
      {"large", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big, 200, big},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer, Ending::close_notify);
    auto response = get("/where?x=1");
    ASSERT_TRUE(response) << response.error().one_line();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body.size(), c.body.size());
    EXPECT_TRUE(std::string(response->body.begin(), response->body.end()) == c.body);

    auto hello = server_->connection(0);
    ASSERT_TRUE(hello && hello->handshake_ok);
    EXPECT_EQ(hello->hello.server_name, kHost);
    EXPECT_EQ(hello->hello.alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(requests().back(),
              "GET /where?x=1 HTTP/1.1\r\nHost: https.test\r\nUser-Agent: Tovra/1.0\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(requests().size(), std::size(cases));
}

// A server that closes the connection without ending TLS may have been cut off anywhere: no response.
TEST_F(HttpsOverStack, ConnectionClosedWithoutCloseNotifyIsAnError) {
  serve("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Ending::tcp_close);
  auto response = get("/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), IoKind::unexpected_eof) << response.error().one_line();
}

// The edge goes away while the answer is awaited: the GET fails at once with the underlay's own
// error, instead of spinning on reads that seem to succeed until its time is up.
TEST_F(HttpsOverStack, EdgeGoneWhileWaitingForTheAnswerIsTheUnderlayClosing) {
  serve_with(silent(seen_));
  constexpr auto kTimeout = 30s;
  auto request = https_get_over_masque(stack_, peer(), server_->port(), kHost, "/", kTimeout, roots_->path());
  auto getting = rt::spawn(rt_.executor(), std::move(request));
  auto asked = [&] { return requests().size() == 1; };
  for (auto until = std::chrono::steady_clock::now() + 20s; !asked() && std::chrono::steady_clock::now() < until;)
    pause(5ms);
  ASSERT_TRUE(asked()) << "the request never reached the server";

  const auto closed_at = std::chrono::steady_clock::now();
  bridge_->close_underlay();
  auto response = run(getting.join());
  ASSERT_TRUE(response);
  ASSERT_FALSE(*response);
  EXPECT_EQ(response->error().one_line(), "MASQUE underlay closed");
  EXPECT_EQ(response->error().kind(), IoKind::connection_reset);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, kTimeout / 2) << "it waited for its time limit";
}

}  // namespace
}  // namespace tovra::stack_test
