// The direct registration request against a loopback TLS server: the bytes on the wire, the parsed
// answer, and a clear error for each answer a client cannot use.
#include "enroll/api_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/test_runtime.hpp"
#include "tls/test_pki.hpp"
#include "tls/tls_server.hpp"

namespace tovra {
namespace {

namespace asio = boost::asio;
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

}  // namespace
}  // namespace tovra
