// The demo's client side: races the MASQUE edges of the settings in force (TOVRA_SETTINGS), runs the
// userspace stack over the session that wins, fetches the trace page through it and prints what the
// page says about the edge. scripts/demo starts it inside the lab's "host" namespace.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "masque/https.hpp"
#include "masque/masque_stack.hpp"
#include "masque/racer.hpp"
#include "rt/runtime.hpp"
#include "sockbind/sockbind.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The engine's race parameters.
constexpr auto kStagger = 120ms;
constexpr auto kBudget = 4s;
constexpr auto kTraceTimeout = 4s;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

asio::awaitable<tovra::Status> run() {
  const tovra::Settings& s = tovra::settings();
  const auto credentials = tovra::WarpCredentials::bootstrap_seed(s);
  const auto names = credentials.effective_snis({}, s.masque_snis);
  fmt::print("race   {} edges x {} server names, {} ms apart\n", s.edge_addresses.size(), names.size(),
             kStagger.count());
  std::fflush(stdout);  // shown while the race runs, also through a pipe

  const auto race_start = Clock::now();
  const std::vector<std::string> no_clean_snis;
  const tovra::SocketOptions options;
  const tovra::EdgeNames edge{s.masque_snis, s.connect_ip_host};
  auto racing =
      tovra::race_masque_endpoints(kStagger, kBudget, credentials, s.edge_addresses, no_clean_snis, options, edge);
  auto session = co_await std::move(racing);
  if (!session) co_return tovra::fail(std::move(session).error().context("no MASQUE edge answered"));
  fmt::print("edge   {}:{} (sni={}) won in {} ms; its session stood after {} ms\n", session->endpoint_ip.to_string(),
             session->endpoint_port, session->sni, ms_since(race_start), session->connect_ms);

  const tovra::rt::Executor ex = co_await asio::this_coro::executor;
  auto stack = tovra::MasqueStack::start(ex, std::move(*session));
  if (!stack) co_return tovra::fail(std::move(stack).error());

  const auto trace_start = Clock::now();
  auto fetching = tovra::fetch_trace_over_masque(kTraceTimeout, *stack, s.trace, s.ca_file);
  auto trace = co_await std::move(fetching);
  if (!trace) co_return tovra::fail(std::move(trace).error().context("trace page through the tunnel"));
  fmt::print("trace  https://{}{} through the tunnel in {} ms\n", s.trace.host, s.trace.path, ms_since(trace_start));
  fmt::print("       location {} ({}), egress address {}, warp={}\n", trace->colo.empty() ? "?" : trace->colo,
             trace->loc.empty() ? "?" : trace->loc, trace->ip.empty() ? "?" : trace->ip, trace->warp);
  co_return tovra::Status{};
}

}  // namespace

int main() {
  if (auto st = tovra::init_settings(); !st) {
    std::fprintf(stderr, "%s\n", st.error().report().c_str());
    return 1;
  }
  tovra::rt::Runtime runtime(3);
  const tovra::Status outcome = runtime.block_on(run());
  // The stack and the session went with run(); their aborted tasks wind down on their own. A task still there
  // after a while is not waited for.
  runtime.shutdown(5s);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().report().c_str());
    return 1;
  }
  return 0;
}
