// HTTPS through the tunnel, end to end in the lab: the client (in the "host" namespace) races the fake
// edges, runs its userspace stack over the winning session, and reaches nginx in the "warp" namespace
// through the edge's NAT.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "lab_fixture.hpp"
#include "masque/https.hpp"
#include "masque/masque_stack.hpp"
#include "masque/racer.hpp"
#include "masque/tcp_stream.hpp"
#include "rt/task.hpp"
#include "runtime/test_runtime.hpp"
#include "sockbind/sockbind.hpp"

namespace tovra::lab_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const Ipv4 kServiceIp(198, 18, 4, 1);
const std::string kTraceHost = "trace.lab.test";

class LabHttps : public LabTest {};

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The trace page of the settings in force, through the stack.
asio::awaitable<Result<TraceInfo>> fetch_trace(std::shared_ptr<MasqueStack> stack) {
  const Settings& s = settings();
  auto fetching = fetch_trace_over_masque(4s, std::move(stack), s.trace, s.ca_file);
  co_return co_await std::move(fetching);
}

// A page through the stack, its server checked against the roots of the settings in force.
asio::awaitable<Result<HttpResponse>> https_get(std::shared_ptr<MasqueStack> stack, Ipv4 ip, uint16_t port,
                                                std::string host, std::string path, std::chrono::milliseconds timeout) {
  auto getting =
      https_get_over_masque(std::move(stack), ip, port, std::move(host), std::move(path), timeout, settings().ca_file);
  co_return co_await std::move(getting);
}

// Every healthy edge lands its sessions in its own range of the service network, and the trace page
// seen through it names the edge's location. A race over all edges gives the page of the winner.
TEST_F(LabHttps, TracePageNamesTheEdgesLocation) {
  for (const EdgeRow& row : lab_->edges()) {
    if (!row.healthy) continue;
    // (Expectations name the edge themselves: the coroutine runs on the runtime's threads, which do not
    // see a SCOPED_TRACE of this one.)
    with_stack(
        [&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
          EXPECT_EQ(stack->endpoint_ip().to_string(), row.address);
          auto trace = co_await fetch_trace(stack);
          if (!trace) {
            ADD_FAILURE() << row.address << ": " << trace.error().one_line();
            co_return;
          }
          EXPECT_EQ(trace->colo, row.colo) << row.address;
          EXPECT_EQ(trace->loc, row.loc) << row.address;
          EXPECT_EQ(trace->warp, "on") << row.address;
          auto ip = Ipv4::parse(trace->ip);
          EXPECT_TRUE(ip && lab_->edge_of_session(*ip) == &row)
              << row.address << ": " << trace->ip << " is not in the edge's session range";
        },
        {row.address});
  }

  with_stack([&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
    const EdgeRow* winner = lab_->edge(stack->endpoint_ip().to_string());
    EXPECT_NE(winner, nullptr);
    EXPECT_TRUE(std::ranges::count(lab_->settings().masque_snis, stack->sni()) == 1) << stack->sni();
    auto trace = co_await fetch_trace(stack);
    if (!trace) {
      ADD_FAILURE() << trace.error().one_line();
      co_return;
    }
    EXPECT_TRUE(winner == nullptr || trace->colo == winner->colo) << trace->colo;
    auto ip = Ipv4::parse(trace->ip);
    EXPECT_TRUE(ip && lab_->edge_of_session(*ip) == winner) << trace->ip;

    // Two fetches at once over the same stack, each on its own connection.
    const rt::Executor ex = co_await asio::this_coro::executor;
    auto first = rt::spawn(ex, fetch_trace(stack));
    auto second = rt::spawn(ex, fetch_trace(stack));
    auto first_trace = co_await first.join();
    auto second_trace = co_await second.join();
    EXPECT_TRUE(first_trace && *first_trace && **first_trace == *trace);
    EXPECT_TRUE(second_trace && *second_trace && **second_trace == *trace);
  });
}

// What the server saw of the request, a body in chunked transfer coding over many TLS records, and
// status codes other than 200 (which the trace fetch turns into an error).
TEST_F(LabHttps, GetReturnsStatusAndWholeBody) {
  std::string chunked_page;
  for (int i = 1; i <= 3000; ++i) chunked_page += fmt::format("line {:04} of the chunked page\n", i);
  Settings s = lab_->settings();
  s.trace.path = "/missing";
  replace_settings(s);  // before any task runs

  with_stack([&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
    const std::string trace_path = "/cdn-cgi/trace", chunked_path = "/chunked", missing_path = "/missing";
    auto page = co_await https_get(stack, kServiceIp, 443, kTraceHost, trace_path, 5s);
    EXPECT_TRUE(page && page->status == 200) << (page ? "" : page.error().one_line());
    if (page) {
      const std::string body = text(page->body);
      for (const char* line : {"h=trace.lab.test\n", "uag=Tovra/1.0\n", "http=HTTP/1.1\n", "sni=plaintext\n"}) {
        EXPECT_NE(body.find(line), std::string::npos) << line << " not in\n" << body;
      }
    }

    auto chunked = co_await https_get(stack, kServiceIp, 443, kTraceHost, chunked_path, 5s);
    EXPECT_TRUE(chunked && chunked->status == 200) << (chunked ? "" : chunked.error().one_line());
    if (chunked) {
      EXPECT_EQ(chunked->body.size(), chunked_page.size());
      EXPECT_TRUE(text(chunked->body) == chunked_page);
    }

    auto missing = co_await https_get(stack, kServiceIp, 443, kTraceHost, missing_path, 5s);
    EXPECT_TRUE(missing && missing->status == 404 && text(missing->body).find("404") != std::string::npos);
    auto trace = co_await fetch_trace(stack);
    EXPECT_EQ(trace ? "no error" : trace.error().message(), "trace HTTP 404");
  });
}

struct FailureCase {
  const char* name;
  uint16_t port;
  std::string host;
  std::string path;
  std::chrono::milliseconds timeout;
  const char* message;
  const char* cause;  // the error's causes hold this text; nullptr: the error has no cause
};

// Each way the request can fail, with its exact message. The TCP peer's sink (port 9) accepts and never
// speaks; /stall is proxied to that sink, so its answer never comes; port 4443 shows a certificate
// for another name; nothing listens on port 8.
TEST_F(LabHttps, FailuresHaveTheirMessages) {
  const FailureCase cases[] = {
      {"certificate for another name", 4443, kTraceHost, "/cdn-cgi/trace", 5s, "HTTPS over MASQUE TLS failed",
       "hostname mismatch"},
      {"server that never speaks TLS", 9, kTraceHost, "/", 1s, "HTTPS over MASQUE TLS timeout", nullptr},
      {"answer that never finishes", 443, kTraceHost, "/stall", 1s, "HTTPS over MASQUE read timeout", nullptr},
      {"host that is no server name", 443, "trace lab test", "/", 5s, "invalid HTTPS host SNI", nullptr},
      {"empty host", 443, "", "/", 5s, "invalid HTTPS host SNI", nullptr},
  };
  with_stack([&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
    for (const FailureCase& c : cases) {
      const std::string host = c.host, path = c.path;
      auto response = co_await https_get(stack, kServiceIp, c.port, host, path, c.timeout);
      EXPECT_FALSE(response) << c.name;
      if (response) continue;
      EXPECT_EQ(response.error().message(), c.message) << c.name << ": " << response.error().one_line();
      const auto& causes = response.error().causes();
      if (c.cause == nullptr) {
        EXPECT_TRUE(causes.empty()) << c.name << ": " << response.error().one_line();
      } else {
        EXPECT_TRUE(std::ranges::any_of(causes, [&](const std::string& t) { return t.find(c.cause) != t.npos; }))
            << c.name << ": " << response.error().one_line();
      }
    }
    // A refused connection is reported as the stack reports it, not wrapped.
    auto direct = co_await stack->connect_tcp(kServiceIp, 8, 2s);
    const std::string root = "/";
    auto refused = co_await https_get(stack, kServiceIp, 8, kTraceHost, root, 2s);
    EXPECT_TRUE(!direct && !refused);
    if (!direct && !refused) {
      EXPECT_EQ(refused.error(), direct.error());
    }

    // The stack still carries requests after all that.
    auto trace = co_await fetch_trace(stack);
    EXPECT_TRUE(trace) << (trace ? "" : trace.error().one_line());
  });
}

}  // namespace
}  // namespace tovra::lab_test
