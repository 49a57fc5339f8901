// The direct registration request against a loopback TLS server: the bytes on the wire, the parsed
// answer, and a clear error for each answer a client cannot use.
#include "enroll/api_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "enroll/api_transport_internal.hpp"
#include "runtime/test_runtime.hpp"
#include "tls/test_pki.hpp"
#include "tls/tls_server.hpp"

namespace tovra {
namespace {

namespace asio = boost::asio;
using tls_test::TlsServerOptions;
using tls_test::TlsTestServer;

const ApiRequest kRequest{.method = "PATCH", .path = "/v0a4471/reg/dev-1", .body = R"({"key":"k"})", .bearer = "t0k"};

struct Pki {
  tls_test::TestCert root = tls_test::make_self_signed(tls_test::ca_profile());
  tls_test::TestCert leaf =
      tls_test::make_signed_by(root, {.common_name = "127.0.0.1", .dns_names = {}, .ip_addresses = {"127.0.0.1"}});
};

// What the server answers once the request is in, and what it saw.
struct Script {
  std::string answer;
  std::string endless;  // written again and again after the answer (a body that never ends), when set
  std::mutex mutex;
  std::string received;
};

tls_test::ConnectionHandler serve(std::shared_ptr<Script> script) {
  return [script](tls_test::ServerSession& tls, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    std::string data;
    auto reading =
        asio::async_read_until(tls, asio::dynamic_buffer(data), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    const auto head = co_await std::move(reading);
    if (std::get<0>(head)) co_return;
    // The one body the tests send.
    while (data.size() < std::get<1>(head) + kRequest.body.size()) {
      char more[256];
      auto reading_body = tls.async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
      const auto got = co_await std::move(reading_body);
      if (std::get<0>(got)) break;
      data.append(more, std::get<1>(got));
    }
    {
      std::lock_guard lock(script->mutex);
      script->received = data;
    }
    auto writing = asio::async_write(tls, asio::buffer(script->answer), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(co_await std::move(writing))) co_return;
    while (!script->endless.empty()) {
      auto more = asio::async_write(tls, asio::buffer(script->endless), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(co_await std::move(more))) co_return;
    }
    auto closing = tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
    co_await std::move(closing);
  };
}

Result<HttpResponse> request_to(const TlsTestServer& server) {
  std::optional<Result<HttpResponse>> result;
  rt::testing::run_async([&](rt::Executor) -> asio::awaitable<void> {
    auto requesting = api_request_direct("127.0.0.1", kRequest, SocketOptions{}, settings().ca_file, server.port());
    result = co_await std::move(requesting);
  });
  if (!result) return fail("request did not end");
  return std::move(*result);
}

TEST(DirectApiRequest, SendsTheHeadAndBodyAndReadsTheAnswer) {
  Pki pki;
  tls_test::ScopedCaRoots roots({pki.root});
  auto script = std::make_shared<Script>();
  script->answer = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n2\r\n\"}\r\n0\r\n\r\n";
  TlsTestServer server({.cert = pki.leaf.cert_der, .key = pki.leaf.key_der, .alpn = {"http/1.1"}}, serve(script));

  auto response = request_to(server);
  ASSERT_TRUE(response.has_value()) << response.error().one_line();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "{\"a\"}");
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->received,
            format_api_request_head("PATCH", "/v0a4471/reg/dev-1", "127.0.0.1", 11, "t0k") + R"({"key":"k"})");
  auto connection = server.connection(0);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->hello.alpn, std::vector<std::string>{"http/1.1"});
}

TEST(DirectApiRequest, AnswersAClientCannotUseAreClearErrors) {
  Pki pki;
  tls_test::ScopedCaRoots roots({pki.root});
  const std::string huge_body(2 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string answer;
    std::string endless;
    std::string error;
  } cases[] = {
      {"2 MB body", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + huge_body, "",
       "registration API response larger than 1 MiB"},
      {"endless body", "HTTP/1.1 200 OK\r\n\r\n{\"id\":\"", std::string(16 * 1024, 'x'),
       "registration API response larger than 1 MiB"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2p1\r\n", "", "malformed HTTP/1.1 response"},
      {"bad status line", "HTTP/1.1 OK\r\n\r\n{}", "", "invalid HTTP status line: HTTP/1.1 OK"},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    script->answer = c.answer;
    script->endless = c.endless;
    TlsTestServer server({.cert = pki.leaf.cert_der, .key = pki.leaf.key_der}, serve(script));
    auto response = request_to(server);
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().one_line(), c.error) << c.name;
  }
}

TEST(DirectApiRequest, AServerOutsideThePublicRootsFailsTheHandshake) {
  Pki pki;  // no ScopedCaRoots: the lab root is not trusted
  auto script = std::make_shared<Script>();
  TlsTestServer server({.cert = pki.leaf.cert_der, .key = pki.leaf.key_der}, serve(script));
  auto response = request_to(server);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().one_line().starts_with("enroll TLS handshake failed: ")) << response.error().one_line();
}

// A TLS server that answers nothing after the request; or one that answers a byte at a time without end.
tls_test::ConnectionHandler silent_after_request() {
  return [](tls_test::ServerSession& tls, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    char byte;
    for (;;) {  // until the client goes
      auto reading = tls.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(co_await std::move(reading))) co_return;
    }
  };
}
tls_test::ConnectionHandler trickling() {
  return [](tls_test::ServerSession& tls, const tls_test::ServerConnection&) -> asio::awaitable<void> {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    auto writing = asio::async_write(tls, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(co_await std::move(writing))) co_return;
    for (;;) {  // until the client goes
      asio::steady_timer pause(tls.get_executor(), std::chrono::milliseconds(20));
      auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(pausing);
      auto more = asio::async_write(tls, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(co_await std::move(more))) co_return;
    }
  };
}

// The tunnelled transport's limits: the handshake and the whole read of the answer each have their own, with
// their own texts. Here the limit a case runs into is shortened (the other one is left room for a slow
// handshake) and the streams are loopback connections; each case runs within an overall limit, so a read limit
// that does not hold fails the test instead of hanging it.
TEST(TunneledApiRequest, TheHandshakeAndTheWholeReadHaveTheirLimits) {
  EXPECT_EQ(kTunneledApiLimits.tls, std::chrono::seconds(6));
  EXPECT_EQ(kTunneledApiLimits.read, std::chrono::seconds(8));
  EXPECT_EQ(kTunneledApiConnectTimeout, std::chrono::seconds(6));
  Pki pki;
  tls_test::ScopedCaRoots roots({pki.root});
  enum class Server { never_shakes_hands, never_answers, trickles };
  struct Case {
    Server server;
    std::string error;
  } cases[] = {
      {Server::never_shakes_hands, "tunneled enroll TLS timeout"},
      {Server::never_answers, "tunneled enroll read timeout"},
      {Server::trickles, "tunneled enroll read timeout"},
  };
  const std::string host = "127.0.0.1";  // outlives the exchange, which takes it by reference
  for (const Case& c : cases) {
    ExchangeLimits limits = kTunneledApiLimits;
    const bool at_handshake = c.server == Server::never_shakes_hands;
    limits.tls = at_handshake ? std::chrono::milliseconds(300) : std::chrono::milliseconds(5000);
    limits.read = std::chrono::milliseconds(300);
    std::optional<TlsTestServer> tls_server;
    if (c.server == Server::never_answers) {
      tls_server.emplace(TlsServerOptions{.cert = pki.leaf.cert_der, .key = pki.leaf.key_der}, silent_after_request());
    } else if (c.server == Server::trickles) {
      tls_server.emplace(TlsServerOptions{.cert = pki.leaf.cert_der, .key = pki.leaf.key_der}, trickling());
    }
    std::optional<Result<HttpResponse>> result;
    rt::testing::run_async(
        [&](rt::Executor ex) -> asio::awaitable<void> {
          asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
          const uint16_t port = tls_server ? tls_server->port() : silent.local_endpoint().port();
          asio::ip::tcp::socket socket(ex);
          auto connecting =
              socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
          auto [connect_error] = co_await std::move(connecting);
          CO_ASSERT(!connect_error);
          auto exchanging = api_exchange(std::move(socket), host, kRequest, limits, settings().ca_file);
          result = co_await std::move(exchanging);
        },
        3, std::chrono::seconds(15));
    ASSERT_TRUE(result) << c.error;
    ASSERT_FALSE(result->has_value()) << c.error;
    EXPECT_EQ(result->error().one_line(), c.error);
  }
}

}  // namespace
}  // namespace tovra
