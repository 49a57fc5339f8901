// The MASQUE endpoint race: every (server name, endpoint) pair as one connect_masque attempt, started one
// stagger apart; the first session that stands wins and the others are cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "masque/session.hpp"

namespace tovra {

// Attempts in server-name-major order (every endpoint for the first name, then for the second, ...),
// port 443, each asking for CONNECT-IP at `connect_ip_host`. Endpoints are trimmed and must be bare dotted
// IPv4 addresses; others are skipped silently.
Result<std::vector<MasqueAttempt>> build_masque_attempts(std::span<const std::string> snis,
                                                         std::span<const std::string> endpoints,
                                                         const std::string& connect_ip_host);

// stagger × index, saturating at the largest duration.
Duration attempt_delay(Duration stagger, size_t index);

// One attempt: sleeps for the delay, then connect_masque with the budget counted from then.
boost::asio::awaitable<Result<MasqueSession>> masque_attempt_task(MasqueAttempt attempt, TlsConnectorPtr connector,
                                                                  SocketOptions options, Duration delay,
                                                                  Duration budget, Ipv4 local_ipv4);

// The first session that stands, or the error of the attempt that ended last. The server names are
// credentials.effective_snis(clean_snis, edge.snis).
boost::asio::awaitable<Result<MasqueSession>> race_masque_endpoints(Duration stagger, Duration budget,
                                                                    WarpCredentials credentials,
                                                                    std::vector<std::string> endpoints,
                                                                    std::vector<std::string> clean_snis,
                                                                    SocketOptions options, EdgeNames edge);

}  // namespace tovra
