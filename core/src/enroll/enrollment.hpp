// Enrollment: registering a device with the WARP registration API and turning the answers into
// WarpCredentials with a fresh P-256 MASQUE key. The sequence is written once over an injected transport
// (ApiSender); the direct and the tunnelled transports only carry its requests.
//
// - run_registration sends two requests over `send`, one at a time: POST registration_path() without a
//   token, then PATCH key_update_path(id) with the registration token as bearer. It stops at the first
//   failure: a registration answer that is not 200, not an account record, or without id or token sends
//   no key update. The device key exists only in the result; the random placeholder key is dropped.
// - enroll_over_hosts tries hosts in order, each attempt bounded by its own time limit (an attempt that
//   runs out is cancelled, which closes its connection). The first success wins; when every host fails,
//   the error of the last one is returned.
// - credentials_from_enrollment is pure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "crypto/keys.hpp"
#include "enroll/api.hpp"
#include "http/http1.hpp"

namespace tovra {

struct Settings;

// The outside values enrollment works with, taken from the settings by the caller.
struct EnrollSettings {
  std::string registration_api_host;             // TLS server name and Host of every request
  std::string zero_trust_api_host;               // tried first by direct enrollment
  Ipv4 registration_api_tunnel_ip;               // where requests through a MASQUE session go (port 443)
  std::string fallback_edge;                     // endpoint of credentials whose answer names none
  std::vector<std::string> bootstrap_endpoints;  // edges raced for tunnelled enrollment
  std::vector<std::string> masque_snis;          // the built-in server names: the result's sni_list
  std::string connect_ip_host;                   // of the tunnelled enrollment's MASQUE session
  std::string ca_file;                           // the public roots the registration API is checked against

  // Fails with "invalid registration API tunnel address \"{}\" in the settings" when that is not an
  // IPv4 address.
  static Result<EnrollSettings> from(const Settings& settings);
  // The hosts of direct enrollment, in order: the zero-trust API host, then the registration API host.
  std::vector<std::string> api_hosts() const;
};

// Which way the requests travel; the error texts say so.
enum class EnrollRoute { direct, tunneled };

// One request of the sequence; the transport adds the head (format_api_request_head with its host).
struct ApiRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> bearer;

  bool operator==(const ApiRequest&) const = default;
};

// Sends one request on a fresh connection and returns the answer's status and de-chunked body, whatever
// the status; transport, TLS and time-out failures are errors.
using ApiSender = std::function<boost::asio::awaitable<Result<HttpResponse>>(ApiRequest)>;

// The registration sequence over `send`. Errors (route-dependent texts in parentheses for tunneled):
//   "Cloudflare reg HTTP {status}: {body}" ("Cloudflare MASQUE-tunneled reg HTTP ...")
//   "parse Cloudflare registration JSON" over the reader's error
//   "Cloudflare registration missing id or token"
//   "Cloudflare registration token is not a valid header value" (a control character in it)
//   "Cloudflare MASQUE enroll HTTP {status}: {body}" ("Cloudflare MASQUE-tunneled PATCH HTTP ...")
//   "parse Cloudflare MASQUE enroll JSON" over the reader's error
//   "Cloudflare enroll response missing peer"
// and the sender's and the random source's errors as they come. Bodies are decoded as UTF-8 with U+FFFD
// in place of invalid sequences.
boost::asio::awaitable<Result<WarpCredentials>> run_registration(EnrollRoute route, std::string device_name,
                                                                 EnrollSettings settings, ApiSender send,
                                                                 EntropySource entropy = system_entropy());

// The time limit of one host's attempt in direct enrollment.
inline constexpr std::chrono::seconds kEnrollHostTimeout{10};

// One host's whole registration sequence.
using EnrollAttempt = std::function<boost::asio::awaitable<Result<WarpCredentials>>(std::string host)>;

// Runs `attempt` for each host in order, each bounded by `per_host`. A time-out becomes the error
// "enroll via {host} timed out"; with no hosts the error is "no Cloudflare enroll hosts available".
boost::asio::awaitable<Result<WarpCredentials>> enroll_over_hosts(std::vector<std::string> hosts, EnrollAttempt attempt,
                                                                  std::chrono::milliseconds per_host);

// The credentials from the key-update answer: the first peer's key and endpoint (the host part of its
// "address:port" v4 text; settings.fallback_edge when that text has no ":"), the answer's id and
// interface addresses (172.16.0.2 when it assigns no IPv4 address), the registration token, the private
// key text, zero_trust false and the built-in server names. Fails with "Cloudflare enroll response
// missing peer" when the answer lists no peer.
Result<WarpCredentials> credentials_from_enrollment(const CfAccountResponse& response, std::string token,
                                                    std::string private_key, const EnrollSettings& settings);

}  // namespace tovra
