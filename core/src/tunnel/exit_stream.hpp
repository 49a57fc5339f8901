// Opening an exit stream and the three exchanges that may run on a fresh one.
//
// An exit stream is TLS over a TCP connection through the userspace stack of a live MASQUE session to the
// user's exit server. On a fresh stream:
//   register_device  trades the registration key and a device label for a new 32-byte device key (on a
//                    stream of its own, closed afterwards);
//   primary_auth     proves the device key on a session's first stream and receives the session token and
//                    the address the exit server assigns;
//   join_auth        attaches a further stream to the session with the token.
// After primary_auth or join_auth the stream carries only data frames (conn_tasks.hpp).
//
//   ExitServer exit = TOVRA_TRY(make_exit_server(address, port, sni, configured_fingerprint, ca_file));
//   auto opening = connect_exit_tls(stack, exit);
//   Result<ExitConnection<MasqueTcpStream>> conn = co_await std::move(opening);
//
// Guarantees:
// - Every step has its limit of 6 seconds (ExitServer::step_limit): the TCP connect (its error comes back
//   unchanged), the TLS handshake ("exit TLS handshake timeout"), the registration reply ("device registration
//   timeout") and the whole primary authentication ("exit primary auth timeout"). join_auth has none of its
//   own: its caller bounds it.
// - With an expected fingerprint the server's certificate is judged by the SHA-256 of its leaf alone (the
//   TLS configuration then accepts any chain); without one the chain must verify against the public roots
//   for the server name. exit_rtt_ms is the TCP connect time alone, at least 1.
// - The device key travels only inside a TLS connection whose server passed that check, and is never
//   logged or put into an error.
// - The opening routines are written over a dialer (the stack's connect_tcp in the engine, a kernel socket
//   in tests) and the exchanges over any Asio stream. Failures leave the stream's place in the frame
//   sequence undefined: callers drop the stream. Nothing retries.
// - As with any coroutine here, what is passed by reference or view (the stream, keys, the dialer) must
//   outlive the awaiting of the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/text.hpp"
#include "crypto/keys.hpp"
#include "crypto/tls_connector.hpp"
#include "crypto/tls_stream.hpp"
#include "masque/masque_stack.hpp"
#include "masque/session.hpp"
#include "masque/tcp_stream.hpp"
#include "rt/rt.hpp"
#include "tunnel/frame_io.hpp"

namespace tovra {

// The limit of each step of opening a stream and of the registration and primary exchanges.
inline constexpr std::chrono::seconds kExitStepLimit{6};

inline constexpr size_t kDeviceKeySize = 32;
inline constexpr size_t kSessionTokenSize = 16;
inline constexpr size_t kChallengeSize = 32;

// The user's exit server as every stream of a session reaches it (chosen once per connect).
struct ExitServer {
  Ipv4 address;
  uint16_t port = 443;
  // The pinning configuration with an expected fingerprint, else its variant that verifies against the
  // public roots.
  TlsConnectorPtr tls;
  // The inner TLS server name.
  std::string server_name;
  // The configured fingerprint, normalised: 64 upper-case hex digits (or whatever the user wrote, upper-cased
  // and without separators). None when nothing or only separators were configured.
  std::optional<std::string> fingerprint;
  // The limit of the TCP connect, of the TLS handshake and of the registration reply.
  rt::Clock::duration step_limit = kExitStepLimit;
};

// The configured fingerprint, normalised; none when absent or empty after normalising.
std::optional<std::string> expected_fingerprint(const std::optional<std::string>& configured);
// The exit server with the TLS configuration its fingerprint calls for; without one, its certificate is
// checked against the public roots of `ca_file` (a setting).
Result<ExitServer> make_exit_server(Ipv4 address, uint16_t port, std::string server_name,
                                    const std::optional<std::string>& configured_fingerprint,
                                    const std::string& ca_file);

template <class Tcp>
struct ExitConnection {
  TlsStream<Tcp> stream;
  uint32_t exit_rtt_ms = 0;
};

// The stream type of the engine's exit streams.
using ExitStream = TlsStream<MasqueTcpStream>;

// What primary_auth receives.
struct SessionGrant {
  Bytes session_token;      // 16 bytes
  std::string assigned_ip;  // the address text as sent, not trimmed or parsed
};

namespace detail {
// The Tcp of a dialer: dial(address, port, limit) -> awaitable<Result<Tcp>>.
template <class Dial>
using dialed_t =
    typename std::invoke_result_t<Dial&, Ipv4, uint16_t, std::chrono::milliseconds>::value_type::value_type;

Error timeout_error();
// The fingerprint test after the handshake.
Status check_pinned_leaf(const ExitServer& exit, const Bytes& leaf_der);
Status check_exit_sni(const std::string& server_name);
uint32_t rtt_ms(std::chrono::steady_clock::duration elapsed);
Result<Bytes> registered_key(const ControlFrame& reply);
Result<SessionGrant> read_challenge(const ControlFrame& reply, Bytes& challenge);
}  // namespace detail

// TCP through `dial` (6 s), then the TLS handshake (6 s) and the certificate check.
template <class Dial>
boost::asio::awaitable<Result<ExitConnection<detail::dialed_t<Dial>>>> connect_exit_tls_with(Dial& dial,
                                                                                             ExitServer exit) {
  using Tcp = detail::dialed_t<Dial>;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(exit.step_limit);
  auto dialing = dial(exit.address, exit.port, limit);
  Result<Tcp> tcp = co_await std::move(dialing);
  if (!tcp) co_return fail(std::move(tcp).error());
  const uint32_t rtt = detail::rtt_ms(std::chrono::steady_clock::now() - start);

  if (Status sni = detail::check_exit_sni(exit.server_name); !sni) co_return fail(std::move(sni).error());
  TlsStream<Tcp> tls(std::move(*tcp), exit.tls);
  auto handshake = rt::timeout(exit.step_limit, tls.handshake(exit.server_name));
  auto shook = co_await std::move(handshake);
  if (!shook) co_return fail(detail::timeout_error().context("exit TLS handshake timeout"));
  if (!*shook) co_return fail(std::move(*shook).error().context("exit TLS handshake failed"));
  if (Status pinned = detail::check_pinned_leaf(exit, tls.peer_certificate_der()); !pinned) {
    co_return fail(std::move(pinned).error());
  }
  co_return ExitConnection<Tcp>{std::move(tls), rtt};
}

// The registration exchange on a fresh stream: Register with the key and the label, then the reply, read
// within `reply_limit`.
template <class Stream>
boost::asio::awaitable<Result<Bytes>> register_exchange(Stream& stream, ByteView registration_key,
                                                        std::string_view device_label,
                                                        rt::Clock::duration reply_limit = kExitStepLimit) {
  Bytes payload(registration_key.begin(), registration_key.end());
  payload.insert(payload.end(), device_label.begin(), device_label.end());
  auto sending = write_control_frame(stream, ControlKind::Register, payload);
  Status sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent).error());
  auto reading = rt::timeout(reply_limit, read_control_frame(stream));
  auto reply = co_await std::move(reading);
  if (!reply) co_return fail(detail::timeout_error().context("device registration timeout"));
  if (!*reply) co_return fail(std::move(*reply).error());
  co_return detail::registered_key(**reply);
}

// A new device key from the exit server, on a stream of its own that is closed afterwards.
template <class Dial>
boost::asio::awaitable<Result<Bytes>> register_device_with(Dial& dial, ExitServer exit,
                                                           std::string registration_psk_hex, std::string device_label) {
  Result<Bytes> key = psk_from_hex(registration_psk_hex);
  if (!key) co_return fail(std::move(key).error());
  auto opening = connect_exit_tls_with(dial, exit);
  auto conn = co_await std::move(opening);
  if (!conn) co_return fail(std::move(conn).error());
  auto exchange = register_exchange(conn->stream, *key, device_label, exit.step_limit);
  co_return co_await std::move(exchange);
}

namespace detail {
template <class Stream>
boost::asio::awaitable<Result<SessionGrant>> primary_exchange(Stream& stream, Bytes device_key) {
  auto sending_key = write_control_frame(stream, ControlKind::Auth, device_key);
  Status sent = co_await std::move(sending_key);
  if (!sent) co_return fail(std::move(sent).error());
  auto reading = read_control_frame(stream);
  Result<ControlFrame> reply = co_await std::move(reading);
  if (!reply) co_return fail(std::move(reply).error());
  Bytes challenge;
  Result<SessionGrant> grant = read_challenge(*reply, challenge);
  if (!grant) co_return grant;
  const Bytes tag = hmac_sign(device_key, challenge);
  auto sending_tag = write_control_frame(stream, ControlKind::Auth, tag);
  Status proved = co_await std::move(sending_tag);
  if (!proved) co_return fail(std::move(proved).error());
  co_return grant;
}
}  // namespace detail

// The first stream's authentication, within `limit` as a whole: Auth with the device key, the
// AuthChallenge, Auth with the HMAC of the challenge. No reply to the proof is awaited.
template <class Stream>
boost::asio::awaitable<Result<SessionGrant>> primary_auth(Stream& stream, ByteView device_key,
                                                          rt::Clock::duration limit = kExitStepLimit) {
  Bytes key(device_key.begin(), device_key.end());
  auto exchange = rt::timeout(limit, detail::primary_exchange(stream, std::move(key)));
  auto done = co_await std::move(exchange);
  if (!done) co_return fail(detail::timeout_error().context("exit primary auth timeout"));
  co_return std::move(*done);
}

// A further stream joins the session: Join with the token and its HMAC, then JoinAccepted.
template <class Stream>
boost::asio::awaitable<Status> join_auth(Stream& stream, ByteView device_key, ByteView session_token) {
  Bytes payload(session_token.begin(), session_token.end());
  const Bytes tag = hmac_sign(device_key, session_token);
  payload.insert(payload.end(), tag.begin(), tag.end());
  auto sending = write_control_frame(stream, ControlKind::Join, payload);
  Status sent = co_await std::move(sending);
  if (!sent) co_return sent;
  auto reading = read_control_frame(stream);
  Result<ControlFrame> reply = co_await std::move(reading);
  if (!reply) co_return fail(std::move(reply).error());
  if (reply->kind != static_cast<uint8_t>(ControlKind::JoinAccepted)) co_return fail("unexpected join response");
  co_return Status{};
}

// The engine's forms: TCP through the MASQUE session's stack.
boost::asio::awaitable<Result<ExitConnection<MasqueTcpStream>>> connect_exit_tls(std::shared_ptr<MasqueStack> stack,
                                                                                 ExitServer exit);
boost::asio::awaitable<Result<Bytes>> register_device(std::shared_ptr<MasqueStack> stack, ExitServer exit,
                                                      std::string registration_psk_hex, std::string device_label);

}  // namespace tovra
