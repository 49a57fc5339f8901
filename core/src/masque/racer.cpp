/*
 * Dials every pairing of SNI and endpoint in parallel, with staggered starts, and returns the
 * first session that succeeds. race_masque_endpoints builds the TLS connector and the attempt
 * list, spawns one masque_attempt_task per attempt, then takes results in the order they finish. A
 * failure is only remembered, and it is reported if no attempt succeeds.
 */
#include "masque/racer.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "crypto/encoding.hpp"
#include "crypto/masque_tls.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace tovra {

// Order matters, since an attempt's index sets its delay: all endpoints are tried with the first
// SNI before the second SNI's turn. With two SNIs and three valid endpoints, index 3 is the second
// SNI on the first endpoint. Endpoints that do not parse as IPv4 are skipped, and it is an error
// only if none remain.
Result<std::vector<MasqueAttempt>> build_masque_attempts(std::span<const std::string> snis,
                                                         std::span<const std::string> endpoints,
                                                         const std::string& connect_ip_host) {
  if (snis.empty()) return fail("no clean SNIs configured");
  std::vector<MasqueAttempt> attempts;
  for (const auto& sni : snis) {
    for (const auto& endpoint : endpoints) {
      if (auto ip = Ipv4::parse(trim_space(endpoint))) {
        attempts.push_back(MasqueAttempt{.sni = sni, .ip = *ip, .port = 443, .connect_ip_host = connect_ip_host});
      }
    }
  }
  if (attempts.empty()) return fail("no valid Helsinki MASQUE endpoints to dial");
  return attempts;
}

// A stagger of 250 ms gives index 3 a delay of 750 ms; a zero or negative stagger starts
// everything at once.
Duration attempt_delay(Duration stagger, size_t index) {
  if (stagger <= Duration::zero() || index == 0) return Duration::zero();
  // The largest index whose product still fits; beyond it the delay saturates instead of
  // overflowing.
  const auto limit = static_cast<size_t>(Duration::max().count() / stagger.count());
  if (index > limit) return Duration::max();
  return stagger * static_cast<Duration::rep>(index);
}

// Takes its arguments by value, so the coroutine owns them for as long as it runs.
boost::asio::awaitable<Result<MasqueSession>> masque_attempt_task(MasqueAttempt attempt, TlsConnectorPtr connector,
                                                                  SocketOptions options, Duration delay,
                                                                  Duration budget, Ipv4 local_ipv4) {
  // The budget is handed on only after this wait, so a late start does not shorten an attempt's
  // time.
  if (delay > Duration::zero()) co_await rt::sleep(delay);
  co_return co_await connect_masque(std::move(attempt), std::move(connector), std::move(options), budget, local_ipv4);
}

boost::asio::awaitable<Result<MasqueSession>> race_masque_endpoints(Duration stagger, Duration budget,
                                                                    WarpCredentials credentials,
                                                                    std::vector<std::string> endpoints,
                                                                    std::vector<std::string> clean_snis,
                                                                    SocketOptions options, EdgeNames edge) {
  auto connector = build_masque_tls_connector(credentials.private_key, credentials.endpoint_pub_key);
  if (!connector) co_return fail(std::move(connector).error());
  const Ipv4 local = credentials.local_ipv4();
  const std::vector<std::string> snis = credentials.effective_snis(clean_snis, edge.snis);
  auto attempts = build_masque_attempts(snis, endpoints, edge.connect_ip_host);
  if (!attempts) co_return fail(std::move(attempts).error());

  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  // Destroying the set cancels what still runs; a session that an attempt produced after losing is
  // destroyed with its result, which shuts it down.
  rt::TaskSet<Result<MasqueSession>> running;
  // Delays are fixed at spawn, so an early failure does not bring the next attempt forward.
  for (size_t i = 0; i < attempts->size(); ++i) {
    running.spawn(ex,
                  masque_attempt_task((*attempts)[i], *connector, options, attempt_delay(stagger, i), budget, local));
  }

  Error last("all MASQUE endpoints failed");
  while (auto finished = co_await running.join_next()) {
    rt::JoinResult<Result<MasqueSession>>& outcome = *finished;
    // Two layers of result: the outer one fails when the task itself did not complete, the inner
    // one when the connection failed.
    if (!outcome) {
      last = Error::fmt("masque racer join error: {}", outcome.error().message);
    } else if (*outcome) {
      // Cancels the losers at once, those still waiting out their delay included.
      running.abort_all();
      co_return std::move(**outcome);
    } else {
      // Overwritten by each failure, so the caller sees the error of the attempt that finished
      // last.
      last = std::move(*outcome).error();
    }
  }
  co_return fail(std::move(last));
}

}  // namespace tovra
