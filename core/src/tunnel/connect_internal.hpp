// Internals of the connect sequence (connect.hpp): the attempts over the MASQUE edges, the device key of one
// connect call and the first exit stream. For connect.cpp and its tests; everyone else includes connect.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "rt/rt.hpp"
#include "tunnel/connect.hpp"
#include "tunnel/exit_stream.hpp"

namespace tovra {

// What one attempt over a raced edge came to. A failure that is the edge's (or may be: the exit server could
// not be reached or authenticated through it) drops the edge and lets the next attempt race the others.
template <class T>
struct AttemptOutcome {
  Result<T> result;
  bool next_edge = false;
};

// Up to kConnectAttempts attempts while candidates are left: each races the candidates left (`race`, over a
// list of edge addresses, gives a session with an `endpoint_ip`) and hands the winner to `attempt`. A race that
// fails ends it at once with the context "failed to reach any Helsinki Cloudflare WARP endpoint"; an attempt
// that succeeds, or fails for good, ends it with its result; otherwise the last attempt's error.
template <class T, class Race, class Attempt>
boost::asio::awaitable<Result<T>> attempt_edges(std::vector<std::string> candidates, Race race, Attempt attempt) {
  Error last("failed to reach exit VPS through Helsinki WARP");
  for (std::size_t n = 0; n < kConnectAttempts && !candidates.empty(); ++n) {
    auto racing = race(candidates);
    auto session = co_await std::move(racing);
    if (!session) {
      co_return fail(std::move(session).error().context("failed to reach any Helsinki Cloudflare WARP endpoint"));
    }
    const std::string edge = session->endpoint_ip.to_string();
    auto trying = attempt(std::move(*session));
    AttemptOutcome<T> outcome = co_await std::move(trying);
    if (outcome.result || !outcome.next_edge) co_return std::move(outcome.result);
    last = std::move(outcome.result).error();
    std::erase(candidates, edge);
  }
  co_return fail(std::move(last));
}

// The first exit stream of an attempt, authenticated.
struct FirstStream {
  std::shared_ptr<ExitStream> stream;
  uint32_t exit_rtt_ms = 0;
  Bytes device_key;
  Bytes session_token;
  std::string assigned_ip;
};

// The exit server as the messages of its failures name it: "198.18.5.1:8443".
std::string exit_server_text(const ExitServer& exit);

// primary_auth (exit_stream.hpp) on the first stream. An exit server that does not know the device key ends the
// stream instead of answering, so an end of the stream or a reset during the exchange comes back with the
// context "the exit server closed the connection during authentication: the device key may be wrong"; any
// other failure unchanged.
template <class Stream>
boost::asio::awaitable<Result<SessionGrant>> authenticate_first_stream(Stream& stream, ByteView device_key,
                                                                       rt::Clock::duration limit = kExitStepLimit) {
  auto authenticating = primary_auth(stream, device_key, limit);
  Result<SessionGrant> grant = co_await std::move(authenticating);
  if (grant) co_return std::move(grant);
  const IoKind kind = grant.error().kind();
  if (kind != IoKind::unexpected_eof && kind != IoKind::connection_reset) co_return std::move(grant);
  co_return fail(std::move(grant).error().context(
      "the exit server closed the connection during authentication: the device key may be wrong"));
}

// One connect call's device key: the stored one (which must be 32 bytes: "stored device PSK has invalid
// length"), the one registered earlier in this call, a new registration (its failure with the context "register
// the device with the exit server {address}:{port}"), or the configured psk.
struct KeyChoice {
  const TovraConfig& config;
  const std::optional<Bytes>& stored;
  std::string device_label;
  std::optional<Bytes> registered;

  boost::asio::awaitable<Result<Bytes>> choose(std::shared_ptr<MasqueStack> stack, const ExitServer& exit);
};

// Chooses the key, then opens the first exit stream through the stack (its failure with the contexts "connect to
// the exit server {address}:{port}" and, outside it, "failed to reach exit VPS through Helsinki WARP") and
// authenticates it (authenticate_first_stream).
boost::asio::awaitable<Result<FirstStream>> open_first_stream(std::shared_ptr<MasqueStack> stack,
                                                              const ExitServer& exit, KeyChoice& keys);

}  // namespace tovra
