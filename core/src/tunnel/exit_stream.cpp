/*
 * Settles how the exit server's certificate will be judged, supplies the checks and reply parsers
 * that the header's exchange templates call, and runs those templates over the MASQUE stack.
 * make_exit_server picks the TLS configuration by whether a fingerprint is set, and
 * check_pinned_leaf tests the same field after the handshake, so the two must stay in step.
 */
#include "tunnel/exit_stream.hpp"

#include <algorithm>

namespace tovra {

std::optional<std::string> expected_fingerprint(const std::optional<std::string>& configured) {
  if (!configured) return std::nullopt;
  std::string normal = normalize_fingerprint(*configured);
  if (normal.empty()) return std::nullopt;
  return normal;
}

Result<ExitServer> make_exit_server(Ipv4 address, uint16_t port, std::string server_name,
                                    const std::optional<std::string>& configured_fingerprint,
                                    const std::string& ca_file) {
  ExitServer exit{address,       port, nullptr, std::move(server_name), expected_fingerprint(configured_fingerprint),
                  kExitStepLimit};
  // The pinning configuration accepts any chain, so check_pinned_leaf is then the deciding
  // certificate test and ca_file goes unused.
  if (exit.fingerprint) {
    exit.tls = build_pinning_tls_connector();
  } else {
    exit.tls = TOVRA_TRY(build_pinning_tls_connector_public_roots(ca_file));
  }
  return exit;
}

namespace detail {

Error timeout_error() { return Error::io(IoKind::timed_out, "deadline has elapsed"); }

Status check_exit_sni(const std::string& server_name) {
  if (valid_server_name(server_name)) return {};
  return fail(Error::fmt("invalid DNS name or IP address \"{}\"", server_name).context("invalid exit SNI"));
}

Status check_pinned_leaf(const ExitServer& exit, const Bytes& leaf_der) {
  if (!exit.fingerprint) return {};
  if (leaf_der.empty()) return fail("exit server presented no certificate");
  // The comparison is exact text, so a mistyped fingerprint ends in a mismatch and does not fall
  // back to the public roots.
  if (cert_sha256_hex(leaf_der) != *exit.fingerprint) return fail("exit server TLS fingerprint mismatch");
  return {};
}

uint32_t rtt_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Whole milliseconds are truncated, then raised to at least 1: 0.4 ms gives 1 and 12.9 ms gives
  // 12.
  return std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(std::max<int64_t>(ms, 0))));
}

Result<Bytes> registered_key(const ControlFrame& reply) {
  // The key must be followed by at least one more byte, which is ignored: a payload of exactly 32
  // bytes is refused, and 33 bytes yield the first 32.
  if (reply.kind != static_cast<uint8_t>(ControlKind::Registered) || reply.payload.size() <= kDeviceKeySize) {
    return fail("device registration failed: invalid response");
  }
  return Bytes(reply.payload.begin(), reply.payload.begin() + kDeviceKeySize);
}

Result<SessionGrant> read_challenge(const ControlFrame& reply, Bytes& challenge) {
  // The challenge fills bytes 0 to 31, the token 32 to 47, and the address text runs from 48 to
  // the end. A 59-byte payload thus carries an 11-character address, and a 48-byte one is refused
  // for having none.
  constexpr size_t kAddressAt = kChallengeSize + kSessionTokenSize;
  if (reply.kind != static_cast<uint8_t>(ControlKind::AuthChallenge) || reply.payload.size() <= kAddressAt) {
    return fail("invalid primary auth response");
  }
  const ByteView payload = reply.payload;
  const ByteView address = payload.subspan(kAddressAt);
  if (auto fault = find_utf8_fault(address)) return fail(Error(fault->describe()).context("invalid assigned IP"));
  // Written only once every check has passed, so a failed reply leaves the caller's challenge
  // untouched.
  challenge.assign(payload.begin(), payload.begin() + kChallengeSize);
  return SessionGrant{Bytes(payload.begin() + kChallengeSize, payload.begin() + kAddressAt),
                      std::string(address.begin(), address.end())};
}

}  // namespace detail

namespace {

// TCP through the stack's connect_tcp.
struct StackDialer {
  std::shared_ptr<MasqueStack> stack;
  boost::asio::awaitable<Result<MasqueTcpStream>> operator()(Ipv4 address, uint16_t port,
                                                             std::chrono::milliseconds limit) {
    return stack->connect_tcp(address, port, limit);
  }
};

}  // namespace

boost::asio::awaitable<Result<ExitConnection<MasqueTcpStream>>> connect_exit_tls(std::shared_ptr<MasqueStack> stack,
                                                                                 ExitServer exit) {
  // The template takes the dialer by reference, so this coroutine must own it and await the result
  // here; handing back the inner awaitable would leave that reference dangling.
  StackDialer dial{std::move(stack)};
  auto opening = connect_exit_tls_with(dial, exit);
  co_return co_await std::move(opening);
}

boost::asio::awaitable<Result<Bytes>> register_device(std::shared_ptr<MasqueStack> stack, ExitServer exit,
                                                      std::string registration_psk_hex, std::string device_label) {
  StackDialer dial{std::move(stack)};
  auto registering = register_device_with(dial, exit, registration_psk_hex, device_label);
  co_return co_await std::move(registering);
}

}  // namespace tovra
