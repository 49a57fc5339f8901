/*
 * Turns a configuration into a running session. connect_session checks the exit server's settings,
 * then lets attempt_edges alternate between racing the edges and running SessionBuilder on the
 * session that won. The builder starts a stack, calls open_first_stream for the key and the first
 * authenticated stream, and then wires up queues, stop signal and tasks. One KeyChoice is shared
 * by all attempts of a call, so a key registered in one is there for the next. StackExitOpener
 * carries the stack and the credentials on to the supervisor.
 */
#include "tunnel/connect.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "config/endpoints.hpp"
#include "config/text.hpp"
#include "crypto/encoding.hpp"
#include "crypto/keys.hpp"
#include "masque/https.hpp"
#include "masque/masque_stack.hpp"
#include "masque/racer.hpp"
#include "tunnel/conn_tasks.hpp"
#include "tunnel/connect_internal.hpp"

namespace tovra {

namespace asio = boost::asio;

EngineSettings EngineSettings::from(const Settings& settings) {
  return {.edge_addresses = settings.edge_addresses,
          .edge = {.snis = settings.masque_snis, .connect_ip_host = settings.connect_ip_host},
          .trace = settings.trace,
          .ca_file = settings.ca_file};
}

Error direct_address_error(const TovraConfig& config) {
  return Error::fmt("invalid direct_address: {}", config.direct_address);
}

// No name is looked up: a host that does not parse as an IPv4 address is an error. The two
// failures differ in text, the first quoting the whole setting and the second only the host.
Result<ExitAddress> parse_direct_address(const TovraConfig& config) {
  const std::optional<HostPort> host_port = split_host_port(config.direct_address);
  if (!host_port) return fail(direct_address_error(config));
  const std::optional<Ipv4> ip = Ipv4::parse(host_port->host);
  if (!ip) return fail("direct_address host '{}' must be an IPv4 address", host_port->host);
  return ExitAddress{*ip, host_port->port};
}

// The value is clamped in 64 bits before it is narrowed, so a huge count cannot wrap to a small
// one: 0 gives 1, 7 gives 2.
uint32_t stream_target(const TovraConfig& config) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(config.num_connections.value_or(2), 1, 2));
}

Result<std::string> checked_assigned_ip(std::string_view assigned) {
  const std::string_view trimmed = trim_white_space(assigned);
  if (!Ipv4::parse(trimmed)) return fail("exit server assigned an address that is not an IPv4 address");
  return std::string(trimmed);
}

StackExitOpener::StackExitOpener(std::shared_ptr<MasqueStack> stack, ExitServer exit, Bytes device_key,
                                 Bytes session_token)
    : stack_(std::move(stack)),
      exit_(std::move(exit)),
      device_key_(std::move(device_key)),
      session_token_(std::move(session_token)) {}

// Stops after the TLS connection; the caller must still call join on the stream. The measured
// round trip is not kept here, unlike for the first stream.
asio::awaitable<Result<std::shared_ptr<ExitStream>>> StackExitOpener::connect() {
  auto opening = connect_exit_tls(stack_, exit_);
  Result<ExitConnection<MasqueTcpStream>> conn = co_await std::move(opening);
  if (!conn) co_return fail(std::move(conn).error());
  co_return std::make_shared<ExitStream>(std::move(conn->stream));
}

// Authenticates with the token granted to the first stream as well as the device key, so the new
// stream belongs to the same session.
asio::awaitable<Status> StackExitOpener::join(ExitStream& stream) {
  auto joining = join_auth(stream, device_key_, session_token_);
  co_return co_await std::move(joining);
}

bool StackExitOpener::alive() const { return stack_->is_alive(); }

rt::WatchReceiver<bool> StackExitOpener::subscribe_closed() const { return stack_->subscribe_closed(); }

std::string exit_server_text(const ExitServer& exit) {
  return fmt::format("{}:{}", exit.address.to_string(), exit.port);
}

// Settles the key in a fixed order: stored, registered earlier in this call, newly registered,
// configured psk. The first source present decides, and its failure is returned without trying the
// next.
asio::awaitable<Result<Bytes>> KeyChoice::choose(std::shared_ptr<MasqueStack> stack, const ExitServer& exit) {
  if (stored) {
    // A stored key of the wrong size is an error; falling through would silently register the
    // device again or use another key.
    if (stored->size() != kDeviceKeySize) co_return fail("stored device PSK has invalid length");
    co_return *stored;
  }
  if (registered) co_return *registered;
  if (config.registration_psk) {
    auto registering = register_device(std::move(stack), exit, *config.registration_psk, device_label);
    Result<Bytes> key = co_await std::move(registering);
    if (!key) {
      co_return fail(std::move(key).error().context(
          fmt::format("register the device with the exit server {}", exit_server_text(exit))));
    }
    // Kept before the key has been used for a stream. If opening the stream then fails, the next
    // attempt takes this key at the check above instead of registering a second time.
    registered = *key;
    co_return std::move(*key);
  }
  co_return psk_from_hex(config.psk);
}

// Runs key, TLS connection, authentication and address check in that order, and returns at the
// first failure. Its locals release what was opened, while a newly registered key survives in
// keys.
asio::awaitable<Result<FirstStream>> open_first_stream(std::shared_ptr<MasqueStack> stack, const ExitServer& exit,
                                                       KeyChoice& keys) {
  auto choosing = keys.choose(stack, exit);
  Result<Bytes> key = co_await std::move(choosing);
  if (!key) co_return fail(std::move(key).error());

  auto opening = connect_exit_tls(stack, exit);
  Result<ExitConnection<MasqueTcpStream>> conn = co_await std::move(opening);
  if (!conn) {
    co_return fail(std::move(conn)
                       .error()
                       .context(fmt::format("connect to the exit server {}", exit_server_text(exit)))
                       .context("failed to reach exit VPS through Helsinki WARP"));
  }
  auto stream = std::make_shared<ExitStream>(std::move(conn->stream));

  auto authenticating = authenticate_first_stream(*stream, *key);
  Result<SessionGrant> grant = co_await std::move(authenticating);
  if (!grant) co_return fail(std::move(grant).error());
  Result<std::string> assigned = checked_assigned_ip(grant->assigned_ip);
  if (!assigned) co_return fail(std::move(assigned).error());
  // Only the stream was moved out of conn above, so its round trip time can still be read here.
  co_return FirstStream{std::move(stream), conn->exit_rtt_ms, std::move(*key), std::move(grant->session_token),
                        std::move(*assigned)};
}

namespace {

// The cast drops fractions, so 0.4 ms would count as 0; the result is raised to 1 and a finished
// connect never reports zero.
uint32_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<uint32_t>(std::max<int64_t>(ms.count(), 1));
}

// One attempt over the edge a race picked: the stack on its session, the first exit stream, and the session
// built on them.
struct SessionBuilder {
  // These references point into connect_session's coroutine frame. They hold while it awaits the
  // attempts, but a task spawned for the session must be given copies.
  ConnectContext& client;
  const ExitServer& exit;
  KeyChoice& keys;
  rt::Executor ex;
  std::chrono::steady_clock::time_point started;

  asio::awaitable<AttemptOutcome<ConnectedSession>> operator()(MasqueSession session) {
    using Outcome = AttemptOutcome<ConnectedSession>;
    const TovraConfig& config = client.config;
    // The endpoint's details are copied now because the session is moved into the stack just
    // below.
    const std::string helsinki_ip = session.endpoint_ip.to_string();
    const std::string helsinki_sni = session.sni;
    const uint32_t masque_rtt_ms = session.connect_ms;
    Result<std::shared_ptr<MasqueStack>> started_stack = MasqueStack::start(ex, std::move(session));
    if (!started_stack) {
      // The flag is false here and true when the first stream fails, which is the case where the
      // endpoint is dropped and the others are raced again.
      Outcome failed{fail(std::move(started_stack).error()), false};
      co_return failed;
    }
    std::shared_ptr<MasqueStack> stack = std::move(*started_stack);

    auto opening = open_first_stream(stack, exit, keys);
    Result<FirstStream> first = co_await std::move(opening);
    if (!first) {
      // The stack goes with this attempt, closing the MASQUE session.
      Outcome failed{fail(std::move(first).error()), true};
      co_return failed;
    }

    // The session, built without waiting from here on.
    auto registry = std::make_shared<ConnRegistry>();
    auto stop = rt::watch_channel<bool>(false);
    // A reference, not a second sender. It is moved from when the ActiveSession is built at the
    // end, so every subscribe and copy has to come before that.
    rt::WatchSender<bool>& stop_tx = stop.first;
    auto inbound = rt::channel<Packet>(kInboundQueueCapacity);
    // Filled in before any task starts, so the tasks find the session's values in place. The count
    // of 1 stands for the first stream, already authenticated.
    client.telemetry->update([&](TovraTelemetry& t) {
      t.connected = true;
      t.assigned_ip = first->assigned_ip;
      t.helsinki_ip = helsinki_ip;
      t.helsinki_sni = helsinki_sni;
      t.helsinki_colo = std::string(kHelsinkiColo);
      t.masque_rtt_ms = masque_rtt_ms;
      t.exit_rtt_ms = first->exit_rtt_ms;
      t.live_streams = 1;
    });

    std::vector<rt::JoinHandle<void>> tasks;
    // Captures copies and a shared stack, because the probe can still be running after
    // connect_session has returned and client is gone.
    TraceFetch fetch = [stack, trace = client.settings.trace, ca_file = client.settings.ca_file] {
      return fetch_trace_over_masque(kTraceProbeLimit, stack, trace, ca_file);
    };
    tasks.push_back(rt::spawn(ex, trace_probe_task(stop_tx.subscribe(), std::move(fetch), client.telemetry)));
    tasks.push_back(rt::spawn(ex, packet_emitter_task(stop_tx.subscribe(), client.callbacks, std::move(inbound.second),
                                                      client.counters, registry->packet_pool())));
    tasks.push_back(rt::spawn(ex, keepalive_task(stop_tx.subscribe(), registry, client.timings.keepalive)));
    tasks.push_back(rt::spawn(
        ex, underlay_watch_task(stop_tx.subscribe(), stack->subscribe_closed(), client.callbacks, client.counters)));

    auto closed = rt::unbounded_channel<uint32_t>();
    auto conn_tasks = std::make_shared<ConnTaskList>();
    // The first stream takes slot 0. Its reader gets a copy of the inbound sender and it gets a
    // copy of the closed-slot sender; both originals are moved into the supervision below, so this
    // call must come first.
    conn_tasks->append(spawn_connection(ex, 0, first->stream, inbound.first, registry, stop.second, closed.first));

    // Holds copies of the key and token, since later streams are opened long after first is gone.
    auto opener = std::make_shared<StackExitOpener>(stack, exit, first->device_key, first->session_token);
    Supervision<StackExitOpener> supervision{
        std::move(opener),
        SessionLinks{stop_tx, std::move(inbound.first), registry, std::move(closed.first), conn_tasks},
        std::move(closed.second),
        client.counters,
        client.callbacks,
        stream_target(config),
        client.timings.supervisor};
    // Spawned last, when conn_tasks already holds the first stream's writer and reader.
    tasks.push_back(rt::spawn(ex, supervisor_task(std::move(supervision))));

    // Built before the moves below. The key is reported whenever this call registered one, even if
    // that happened in an earlier attempt that failed afterwards.
    ConnectReport report{first->assigned_ip,
                         keys.registered ? std::optional(hex_encode(*keys.registered)) : std::nullopt,
                         helsinki_ip,
                         helsinki_sni,
                         std::string(kHelsinkiColo),
                         masque_rtt_ms,
                         first->exit_rtt_ms,
                         elapsed_ms(started)};
    // Ownership passes to the caller here: the task handles, registry, stack, stop sender and
    // stream tasks all move into the ActiveSession.
    Outcome connected{ConnectedSession{ActiveSession(std::move(tasks), std::move(registry), std::move(stack),
                                                     std::move(stop_tx), std::move(conn_tasks)),
                                       std::move(report)}};
    co_return connected;
  }
};

}  // namespace

// The context is taken by value so that it lives in this coroutine's frame, which config, keys,
// race and build all refer to. The address and the exit server's settings are checked before any
// race, so a bad configuration fails without touching an edge.
asio::awaitable<Result<ConnectedSession>> connect_session(ConnectContext client, std::string device_label,
                                                          std::optional<Bytes> stored_device_key) {
  // Taken once, ahead of all attempts, so total_connect_ms includes the time spent on attempts
  // that failed.
  const auto started = std::chrono::steady_clock::now();
  const TovraConfig& config = client.config;
  const ExitAddress address = TOVRA_CO_TRY(parse_direct_address(config));
  const SocketOptions socket_options{config.bind_interface, client.protect_fd};
  std::vector<std::string> candidates = config.ordered_helsinki_candidates(client.settings.edge_addresses);
  const ExitServer exit = TOVRA_CO_TRY(
      make_exit_server(address.ip, address.port, config.sni, config.server_fingerprint, client.settings.ca_file));
  KeyChoice keys{config, stored_device_key, std::move(device_label), std::nullopt};
  const rt::Executor ex = co_await asio::this_coro::executor;

  // Receives the candidates still left, so a new race does not include an endpoint dropped
  // earlier.
  auto race = [&](const std::vector<std::string>& left) {
    return race_masque_endpoints(client.timings.race_stagger, client.timings.race_budget, config.warp, left,
                                 config.clean_snis, socket_options, client.settings.edge);
  };
  // Passed by reference below, so the attempts use this one builder along with its keys and start
  // time.
  SessionBuilder build{client, exit, keys, ex, started};
  auto attempts = attempt_edges<ConnectedSession>(std::move(candidates), race, std::ref(build));
  co_return co_await std::move(attempts);
}

asio::awaitable<Result<ConnectedSession>> connect_or_cancel(rt::WatchReceiver<uint64_t> epoch,
                                                            asio::awaitable<Result<ConnectedSession>> connecting) {
  auto connect = rt::on_op(std::move(connecting));
  // The epoch comes first, so a disconnect wins when both are ready; the finished session is then
  // dropped and the caller gets the cancel error.
  auto waiting = rt::select_biased(rt::on_changed(epoch), std::move(connect));
  auto done = co_await std::move(waiting);
  if (done.index() == 0) co_return fail("connect cancelled");
  co_return std::move(std::get<1>(done));
}

}  // namespace tovra
