/*
 * Keeps a tunnel to one exit server up until a shutdown comes, then puts the host back.
 * run_connect supplies the shutdown flag; run_connect_until prepares, repeats attempt and tears
 * down. A single Session holds what outlasts an attempt, such as the tun device, the routes, the
 * edge cache and the backoff. Each attempt connects on a blocking worker, has on_connected set up
 * the interface and, the first time, the host's routes and DNS, and then moves packets in
 * run_session. Once preparation has succeeded, the loop ends in teardown.
 */
#include "main/connect_loop.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "config/text.hpp"
#include "crypto/keys.hpp"
#include "main/args.hpp"
#include "main/location.hpp"
#include "main/printable.hpp"
#include "main/state_files.hpp"
#include "ru_bypass/host_cleanup.hpp"
#include "ru_bypass/ru_bypass.hpp"
#include "tun/host_tools.hpp"
#include "tun/route_record.hpp"
#include "tun/system_dns.hpp"
#include "tun/tun_readiness.hpp"

namespace tovra::cli {
namespace {

// In backoff units, like Session::delay.
constexpr uint32_t kMaxBackoff = 10;
// The lower bound for the MTU set on the device; the engine's configuration is not raised to it.
constexpr uint32_t kMinDeviceMtu = 576;
constexpr uint32_t kDefaultMtu = 1400;

// Everything one run keeps across its attempts.
struct Session {
  Session(ConnectHost h, ConnectRequest r, rt::WatchReceiver<bool> flag)
      : host(std::move(h)), request(std::move(r)), shutdown(std::move(flag)) {}

  ConnectHost host;
  ConnectRequest request;
  rt::WatchReceiver<bool> shutdown;

  LocationConfig location;
  Ipv4 exit_ip;
  std::string device_id;
  std::optional<SecretBytes> device_key;
  HelsinkiCache cache;
  // From the location file, the state directory or the bootstrap seed. Each attempt replaces them
  // with the saved ones when there are any.
  WarpCredentials credentials;
  // The uplink as last detected; follow_uplink compares a fresh reading with it to notice a move.
  GatewayInfo uplink;
  // The requested interface, else that of the uplink, in which case it changes along with the
  // uplink.
  std::optional<std::string> bind;
  // One device serves the whole run, so the routes through it survive from one attempt to the
  // next.
  std::shared_ptr<TunDevice> tun;
  std::vector<std::string> edge_routes;  // pinned through the physical gateway, deleted at teardown
  std::shared_ptr<RouteRecord> record;
  // Watches the descriptor of tun. It is declared after tun and therefore destroyed before it.
  std::optional<TunReadiness> readable;
  std::string label;
  std::vector<std::string> dns;

  uint32_t delay = 1;
  // Failed attempts since the last successful connect. A session that connected and then dropped
  // does not count.
  uint32_t failures = 0;
  // Set by the first pass through install_host_config and not cleared again.
  bool installed = false;
  // The last address ifconfig accepted; empty until then.
  std::string last_address;
  std::optional<RuBypassGuard> bypass;
};

void print(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  // Pushes each status line out at once, even when the stream is a buffered pipe.
  std::fflush(err);
}

Status run_tool(Session& s, std::string_view program, std::span<const std::string> args) {
  return run_command(*s.host.tools, program, args);
}

// The edge routes, each on the route record while it may exist.
void pin_edge_routes(Session& s) {
  auto cidrs = edge_route_cidrs(s.cache.endpoints, s.host.edge_prefix);
  // Without a gateway there is nothing to pin the edges through, so the record and edge_routes
  // stay as they are.
  if (!s.uplink.gateway) return;
  // Entered before the kernel gets the routes, so that a client killed in between still leaves a
  // trace for the next cleanup. Entries whose route did not end up in edge_routes are erased
  // afterwards: with a and b wanted and only a pinned, the record keeps a.
  for (const std::string& cidr : cidrs) (void)s.record->enter(RecordedRoute::net(cidr));
  pin_endpoint_routes(*s.host.tools, s.uplink, s.cache.endpoints, s.host.edge_prefix, s.edge_routes);
  for (const std::string& cidr : cidrs) {
    if (std::find(s.edge_routes.begin(), s.edge_routes.end(), cidr) == s.edge_routes.end()) {
      (void)s.record->erase(RecordedRoute::net(cidr));
    }
  }
}

Result<RuBypassGuard> start_bypass(Session& s) {
  RuBypassParams params{
      .interface = s.bind, .gateway = s.uplink.gateway.value_or(""), .tunnel_dns = {}, .exit_ip = s.exit_ip};
  for (const std::string& server : s.dns) {
    if (auto address = Ipv4::parse(server)) params.tunnel_dns.push_back(*address);
  }
  RuBypassHost host{.runner = s.host.tools,
                    .record = s.record,
                    .files = s.host.files,
                    .timings = s.host.bypass_timings,
                    .upstream_port = s.host.bypass_upstream_port};
  return setup_ru_bypass(s.host.executor, params, host);
}

// Preparation: nothing on the host changes before the location, the state directory and the uplink are
// known to be usable.
Status prepare(Session& s) {
  const std::string& path = s.request.location_file;
  std::string text =
      TOVRA_TRY(with_context(read_text_file(path, kLocationFileLimit), fmt::format("read config {}", path)));
  s.location = TOVRA_TRY(with_context(parse_location_config(text), fmt::format("parse JSON config {}", path)));
  // Parsed here for the address, which the bypass needs as exit_ip. The engine gets the original
  // text.
  ExitTarget exit = TOVRA_TRY(parse_exit_target(s.location.direct_address, "invalid direct_address in config",
                                                "direct_address must use an IPv4 address"));
  s.exit_ip = exit.address;
  const std::string& dir = s.request.state_dir;
  // Loaded before the check, because check_location has to be told whether a device key exists.
  s.device_key = load_location_psk(dir, s.location);
  TOVRA_TRY(with_context(check_location(s.location, s.device_key.has_value()),
                         fmt::format("invalid location file {}", path)));

  // The state directory is touched only now that the location has proved valid.
  TOVRA_TRY(ensure_state_dir(dir, s.host.who));
  (void)remove_stale_state_temps(dir);
  s.device_id = TOVRA_TRY(load_or_create_device_id(dir, s.host.who));
  s.cache = load_helsinki_cache(dir);
  // An empty preferred entry counts as absent and leaves the cached one in place.
  if (s.location.preferred_helsinki && !s.location.preferred_helsinki->empty()) {
    s.cache.preferred = s.location.preferred_helsinki;
  }
  // The location's endpoints go behind the cached ones: A, B in the cache and B, C in the location
  // give A, B, C. The merged list reaches the disk when on_connected saves the cache.
  for (const std::string& endpoint : s.location.helsinki_endpoints) {
    if (std::find(s.cache.endpoints.begin(), s.cache.endpoints.end(), endpoint) == s.cache.endpoints.end()) {
      s.cache.endpoints.push_back(endpoint);
    }
  }

  std::vector<std::string> notes;
  (void)clean_up_host(*s.host.tools, s.host.files, &notes);  // whatever an earlier run left behind
  for (const std::string& note : notes) print(s.host.err, fmt::format("  !!  {}\n", printable_line(note)));
  // Uses the same files as the cleanup above, which therefore has to deal with the old entries
  // first.
  s.record = std::make_shared<RouteRecord>(s.host.files.route_record);

  s.uplink = TOVRA_TRY(with_context(detect_physical_gateway(*s.host.tools), "detect active physical network uplink"));
  s.bind = s.request.bind ? s.request.bind : s.uplink.interface;

  s.tun = TOVRA_TRY(s.host.open_tun());
  auto readable = register_tun_fd(s.host.executor, s.tun->fd());
  if (!readable) {
    // An error from here skips teardown, so the device is released on the spot.
    s.tun.reset();
    return fail(std::move(readable.error()));
  }
  s.readable.emplace(std::move(*readable));
  pin_edge_routes(s);  // last: nothing after it fails, so preparation never leaves a route behind

  s.label = printable_line(s.location.label());
  s.dns = s.location.dns.empty() ? default_dns_servers() : s.location.dns;
  return {};
}

std::string engine_config_json(const Session& s) {
  const LocationConfig& loc = s.location;
  TovraConfig config;
  config.direct_address = loc.direct_address;
  config.psk = loc.psk;
  config.registration_psk = loc.registration_psk;
  config.sni = loc.sni;
  config.server_fingerprint = loc.server_fingerprint;
  config.clean_snis = loc.clean_snis;
  // Unset gives 2 streams, 0 gives 1, and anything above 2 gives 2.
  uint64_t streams = loc.num_connections.value_or(2);
  config.num_connections = streams == 0 ? 1 : std::min<uint64_t>(streams, 2);
  config.min_live_connections = loc.min_live_connections.value_or(1);
  // Held to the read slot, so that a packet of full size fits the piece of buffer forward_batch
  // reads it into.
  config.tun_mtu = std::min<uint32_t>(loc.tun_mtu.value_or(kDefaultMtu), kTunReadSlot);
  config.warp = s.credentials;
  config.helsinki_endpoints = s.cache.endpoints;
  // After a failed attempt the preferred edge is left out, so the engine is not pointed at it
  // again until a connect has succeeded and reset the count.
  if (s.failures == 0) config.preferred_helsinki = s.cache.preferred;
  config.bind_interface = s.bind;
  return write_tovra_config(config);
}

// The location's DNS servers in place of the system's.
void override_system_dns(Session& s) {
  if (s.dns.empty()) return;
  // The restore file named here is what follow_uplink and teardown later undo the override from. A
  // failure is printed and does not end the session.
  auto dns = apply_system_dns(*s.host.tools, s.dns, s.host.files.restore_file);
  if (!dns) {
    print(s.host.err, fmt::format("  !!  Failed to configure DNS: {}\n", printable_line(dns.error().one_line())));
  }
}

// After a drop or failed attempt, and on every attempt once installed: follows a change of uplink, and puts
// the edge routes back in any case. An uplink whose link went down and came back reads the same as before,
// but the kernel took the routes through it away with the link.
void follow_uplink(Session& s) {
  auto fresh = detect_physical_gateway(*s.host.tools);
  // With no uplink to be found everything stays as it was, and a later attempt looks again.
  if (!fresh) return;
  // Has to be worked out before the next line overwrites the old uplink.
  const bool moved = *fresh != s.uplink;
  s.uplink = std::move(*fresh);
  s.bind = s.request.bind ? s.request.bind : s.uplink.interface;
  pin_edge_routes(s);
  if (moved && s.installed && s.location.ru_bypass) {
    // The old bypass was built for the old interface and gateway, so it ends before a new one
    // starts. If the new one fails to start, the session goes on without a bypass.
    s.bypass.reset();
    // The bypass asks the name servers that the system shows, and while our override stands those are the
    // tunnel's: the new network's own show only with the override lifted. So the override is lifted for
    // the start and put back after it (the tunnel is down while the loop is here).
    if (!s.dns.empty()) (void)restore_system_dns(*s.host.tools, s.host.files.restore_file);
    auto guard = start_bypass(s);
    if (guard) s.bypass.emplace(std::move(*guard));
    override_system_dns(s);
  }
}

void install_host_config(Session& s) {
  std::FILE* err = s.host.err;
  // Comes before the DNS override at the end, because the bypass asks the name servers the system
  // shows, and after the override those would be the tunnel's.
  if (s.location.ru_bypass) {
    auto guard = start_bypass(s);
    if (guard) {
      s.bypass.reset();
      s.bypass.emplace(std::move(*guard));
    } else {
      print(err, fmt::format("  !!  macOS .ru bypass skipped: {}\n", printable_line(guard.error().one_line())));
    }
  }
  const std::string& utun = s.tun->name();
  // The two halves cover every IPv4 address between them and, being more specific than the default
  // route, win over it without replacing it. Leftovers are deleted first because they would get in
  // the way of the add; a delete that finds nothing is fine, so its result is ignored.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    const std::array<std::string, 4> stale{"-n", "delete", "-net", half};
    (void)run_tool(s, "route", stale);
  }
  Status routes;
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    const std::array<std::string, 6> add{"-n", "add", "-net", half, "-interface", utun};
    routes = run_tool(s, "route", add);
    // Stopping here keeps the first failure in routes; a second half that succeeded would
    // overwrite it.
    if (!routes) break;
  }
  if (!routes) {
    print(err, fmt::format("  !!  Failed to install tunnel routes: {}\n", printable_line(routes.error().one_line())));
  }
  override_system_dns(s);
  // Set whatever the steps above reported, so later connects do not repeat them. From here on
  // follow_uplink runs before each attempt.
  s.installed = true;
}

void on_connected(Session& s, const ConnectReport& report, Ipv4 address) {
  std::FILE* err = s.host.err;
  // A connect that worked starts the backoff over: after a drop the wait is one unit again, and
  // the preferred edge is offered again.
  s.delay = 1;
  s.failures = 0;

  if (report.registered_psk_hex) {
    std::string hex(trim_white_space(*report.registered_psk_hex));
    // Text that is not a valid key is passed over. A valid one enters the session before it is
    // saved, so later attempts use it even if the file could not be written.
    if (auto key = psk_from_hex(hex)) {
      s.device_key = SecretBytes(std::move(*key));
      auto name = psk_file_name(s.location);
      Status saved = name ? write_state_file(state_path(s.request.state_dir, *name), hex + "\n", s.host.who)
                          : Status(fail(std::move(name.error())));
      if (!saved) {
        print(err, fmt::format("  !!  Failed to save the device key: {}\n", printable_line(saved.error().one_line())));
      }
    }
  }

  // A changed edge becomes the preferred one and, if new, heads the list: preferred A with A, B
  // and a report of C give preferred C with C, A, B. An unchanged edge causes no write.
  if (!report.helsinki_ip.empty() && s.cache.preferred != report.helsinki_ip) {
    s.cache.preferred = report.helsinki_ip;
    auto& endpoints = s.cache.endpoints;
    if (std::find(endpoints.begin(), endpoints.end(), report.helsinki_ip) == endpoints.end()) {
      endpoints.insert(endpoints.begin(), report.helsinki_ip);
    }
    (void)save_helsinki_cache(s.request.state_dir, s.cache, s.host.who);
  }

  const std::string& utun = s.tun->name();
  std::string assigned = address.to_string();
  // The device keeps its address across reconnects, so it is configured again only when the server
  // assigns another. A failed ifconfig leaves last_address alone, and the next connect tries
  // again.
  if (assigned != s.last_address) {
    const std::array<std::string, 4> up{utun, assigned, tunnel_peer(address).to_string(), "up"};
    if (Status st = run_tool(s, "ifconfig", up); !st) {
      print(err,
            fmt::format("  !!  Failed to configure TUN IP {}: {}\n", assigned, printable_line(st.error().one_line())));
    } else {
      s.last_address = assigned;
    }
    // A location value of 200 becomes 576, an unset one starts from 1400, and neither may exceed
    // the read slot.
    uint32_t mtu = std::clamp<uint32_t>(std::min<uint32_t>(s.location.tun_mtu.value_or(kDefaultMtu), kTunReadSlot),
                                        kMinDeviceMtu, kTunReadSlot);
    const std::array<std::string, 3> set_mtu{utun, "mtu", std::to_string(mtu)};
    (void)run_tool(s, "ifconfig", set_mtu);
  }

  // Comes after the interface was given its address, since the routes installed here lead into it.
  if (!s.installed) install_host_config(s);

  print(err,
        fmt::format("  OK  Connected  {}  ({} \u00b7 {} ms \u00b7 {})\n", s.label, assigned, report.exit_rtt_ms, utun));
  print(err, fmt::format("TOVRA_EVENT phase=connected ip={} iface={} rtt={} helsinki={} colo={}\n", assigned, utun,
                         report.exit_rtt_ms, printable_line(report.helsinki_ip), printable_line(report.helsinki_colo)));
  print(err, ":: Press Ctrl-C to disconnect.\n");
}

// Reads up to a batch of packets from the utun device into the engine. An error only for a failed first
// read (would_block aside).
Status forward_batch(Session& s, EngineClient& client, std::vector<uint8_t>& buffer) {
  std::array<ByteView, kTunReadBatch> packets;
  size_t taken = 0;
  bool first = true;
  // A full batch ends the loop with the readiness still set, so run_session returns here for the
  // rest after looking for a shutdown or a drop.
  while (taken < kTunReadBatch) {
    // The slot follows the packets kept, not the reads made: a read that yields no packet leaves
    // taken alone, and the next read uses the same slot.
    std::span<uint8_t> slot(buffer.data() + taken * kTunReadSlot, kTunReadSlot);
    auto read = read_ipv4_packet(*s.tun, slot);
    if (!read) {
      if (read.error().kind() == IoKind::would_block) {
        // The device is drained. Without this, on_readable would keep reporting it ready and the
        // session would spin.
        s.readable->clear();
      } else if (first) {
        return fail("TUN read error: {}", read.error().message());
      }
      // A failure after the first read ends the batch without an error, so the packets already
      // read still go out. If it lasts, the next call meets it on its first read.
      break;
    }
    first = false;
    if (*read) {
      packets[taken] = ByteView(slot.data(), **read);
      ++taken;
    }
  }
  // The views point into buffer, which the next batch overwrites.
  if (taken > 0) client.write_packets(std::span<const ByteView>(packets.data(), taken));
  return {};
}

// The connected session until a shutdown (none) or a drop (its reason).
rt::awaitable<std::optional<std::string>> run_session(Session& s, EngineClient& client,
                                                      rt::Receiver<std::string>& disconnects) {
  std::vector<uint8_t> buffer(kTunReadBatch * kTunReadSlot);
  for (;;) {
    // The order is the priority: shutdown first, then a drop, then packets, so steady traffic
    // cannot hold back the other two.
    auto waiting = rt::select_biased(rt::on_changed(s.shutdown), rt::on_recv(disconnects), s.readable->on_readable());
    auto event = co_await std::move(waiting);
    if (event.index() == 0) co_return std::nullopt;
    if (event.index() == 1) {
      auto& reason = std::get<1>(event);
      // A receive without a value means the sending side is gone, which counts as a drop too.
      co_return reason ? *reason : std::string("disconnected");
    }
    if (Status st = forward_batch(s, client, buffer); !st) co_return st.error().message();
  }
}

rt::awaitable<void> disconnect_on_pool(std::shared_ptr<EngineClient> client) {
  // The disconnect runs as a blocking job to keep the runtime's workers free. It is awaited so
  // that the caller can release the callback context afterwards.
  auto job = rt::spawn_blocking([client = std::move(client)]() mutable { disconnect_job(std::move(client)); });
  auto joining = job.join();
  (void)co_await std::move(joining);
}

// Puts the host back. The half-default routes go with the utun device whatever their delete did. Everything
// else the run changed is on file (the route record with the edge routes, the restore file, the resolver
// files), so the host's cleanup, the one the `cleanup` command runs, undoes it and says what it could not.
Status teardown(Session& s) {
  s.bypass.reset();
  // Ends the watch on the descriptor before the device it belongs to is released below.
  s.readable.reset();
  const std::string& utun = s.tun->name();
  // Has to run while the device is still held, as the command names it.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    const std::array<std::string, 6> remove{"-n", "delete", "-net", half, "-interface", utun};
    (void)run_tool(s, "route", remove);
  }
  std::vector<std::string> notes;
  std::vector<Error> failures = clean_up_host(*s.host.tools, s.host.files, &notes);
  s.edge_routes.clear();
  s.tun.reset();
  print(s.host.err, "TOVRA_EVENT phase=disconnected\n");
  for (const std::string& note : notes) print(s.host.err, fmt::format("  !!  {}\n", printable_line(note)));
  if (failures.empty()) {
    print(s.host.err, ":: Disconnected. Routes and DNS restored.\n");
    return {};
  }
  for (const Error& failure : failures) {
    print(s.host.err, fmt::format("  !!  Not restored: {}\n", printable_line(failure.one_line())));
  }
  // Becomes the command's error, so even a session ended on request exits with status 1 when the
  // host is not fully restored.
  return fail("disconnected, but routes and DNS were not all restored: `sudo tovra-client cleanup` retries");
}

// One attempt; true when the loop is to end (a shutdown came).
rt::awaitable<bool> attempt(Session& s) {
  std::FILE* err = s.host.err;
  // Read anew each time, so credentials saved while the loop is running are taken up by the next
  // attempt.
  if (auto saved = load_saved_warp(s.request.state_dir)) s.credentials = std::move(*saved);
  // Has to precede the configuration, which takes the interface to bind from s.bind.
  if (s.installed || s.failures > 0) follow_uplink(s);

  std::string config = engine_config_json(s);
  // Each attempt has its own queue, so a late message from an earlier client cannot end this
  // session.
  auto queue = rt::unbounded_channel<std::string>();
  rt::Receiver<std::string> disconnects = std::move(queue.second);
  auto context =
      std::make_shared<CallbackContext>(CallbackContext{.disconnect_tx = std::move(queue.first), .tun = s.tun});
  // The callbacks get a bare pointer, so the context has to outlive the engine's use of it. Each
  // path below lets go of it only after the connect has ended or the client was disconnected.
  Callbacks callbacks = callbacks_for(context.get());
  auto pending = std::make_shared<PendingConnect>();
  // The job works on copies and shared pointers and not on the Session, so the loop can turn to
  // cancelling while the connect is still under way.
  auto job = rt::spawn_blocking([engine = s.host.engine, config = std::move(config), callbacks, id = s.device_id,
                                 key = s.device_key,
                                 pending] { return connect_job(*engine, config, callbacks, id, key, *pending); });
  auto racing = rt::select_biased(rt::on_changed(s.shutdown), rt::on_join(job));
  auto outcome = co_await std::move(racing);
  if (outcome.index() == 0) {
    // The teardown waits until the engine can no longer call into this attempt's context.
    auto cancelling = cancel_connect(std::move(job), std::move(pending), std::move(context));
    co_await std::move(cancelling);
    co_return true;
  }

  // The outer result says whether the worker itself ended normally, the inner one whether the
  // connect succeeded.
  auto& joined = std::get<1>(outcome);
  std::optional<std::string> failure;
  if (!joined) {
    context.reset();
    // Stays at the maximum instead of wrapping, since a count back at 0 would pass for no failure
    // at all.
    s.failures = s.failures == UINT32_MAX ? s.failures : s.failures + 1;
    print(err, fmt::format("  !!  Connect worker error: {}\n", printable_line(joined.error().message)));
  } else if (!*joined) {
    failure = joined->error().one_line();
  } else {
    std::shared_ptr<EngineClient> client = std::move((*joined)->client);
    ConnectReport report = std::move((*joined)->report);
    auto address = Ipv4::parse(trim_white_space(report.assigned_ip));
    // The engine is already connected here, so an unusable address calls for a full disconnect
    // before it is treated as a failed attempt.
    if (!address) {
      auto leaving = disconnect_on_pool(std::move(client));
      co_await std::move(leaving);
      failure = fmt::format("the exit server assigned an address that is not IPv4: {:?}", report.assigned_ip);
    } else {
      on_connected(s, report, *address);
      auto running = run_session(s, *client, disconnects);
      std::optional<std::string> reason = co_await std::move(running);
      auto leaving = disconnect_on_pool(std::move(client));
      co_await std::move(leaving);
      context.reset();
      // Asks the flag and not the reason, because a shutdown can also arrive while a dropped
      // session is being disconnected.
      if (s.shutdown.borrow()) co_return true;
      if (reason) {
        std::string text = printable_line(*reason);
        print(err, fmt::format("  !!  Connection dropped ({}). Reconnecting...\n", text));
        print(err, fmt::format("TOVRA_EVENT phase=reconnecting error={}\n", text));
      }
    }
  }
  if (failure) {
    context.reset();
    s.failures = s.failures == UINT32_MAX ? s.failures : s.failures + 1;
    std::string text = printable_line(*failure);
    print(err, fmt::format("  !!  Connect failed: {}\n", text));
    print(err, fmt::format("TOVRA_EVENT phase=reconnecting error={}\n", text));
  }

  auto sleeping = sleep_or_shutdown(s.shutdown, s.delay * s.host.backoff_unit);
  if (co_await std::move(sleeping)) co_return true;
  // Doubles up to the cap: 1, 2, 4, 8, and then 10 because 16 is cut down.
  s.delay = std::min(s.delay * 2, kMaxBackoff);
  co_return false;
}

}  // namespace

Ipv4 tunnel_peer(Ipv4 assigned) {
  auto o = assigned.octets();
  return Ipv4(o[0], o[1], o[2], static_cast<uint8_t>(o[3] + 1));
}

rt::awaitable<bool> sleep_or_shutdown(rt::WatchReceiver<bool>& shutdown, rt::Clock::duration wait) {
  auto waiting = rt::select_biased(rt::on_changed(shutdown), rt::on_sleep(wait));
  auto event = co_await std::move(waiting);
  // True means a shutdown ended the wait; false means the full time has passed.
  co_return event.index() == 0;
}

rt::awaitable<Status> run_connect_until(ConnectRequest request, ConnectHost host, rt::WatchReceiver<bool> shutdown) {
  auto s = std::make_unique<Session>(std::move(host), std::move(request), std::move(shutdown));
  // Returns without a teardown, which relies on prepare leaving no route behind when it fails.
  if (Status st = prepare(*s); !st) co_return st;

  // Decides only whether to enroll: credentials from the location or the state directory make it
  // unnecessary, the bootstrap seed does not.
  bool have_device_key = s->location.warp.has_value();
  if (s->location.warp) {
    s->credentials = *s->location.warp;
  } else if (auto saved = load_saved_warp(s->request.state_dir)) {
    s->credentials = std::move(*saved);
    have_device_key = true;
  } else {
    s->credentials = WarpCredentials::bootstrap_seed(settings());
  }
  rt::JoinHandle<void> enrolling;
  // Runs beside the loop, so the first connect goes out with the seed and does not wait for the
  // enrollment.
  if (!have_device_key && s->host.enroll) {
    enrolling =
        rt::spawn(s->host.executor, background_enroll(s->host.enroll, s->request.state_dir, s->host.who, s->bind));
  }

  print(s->host.err, fmt::format(":: Connecting to {}...\n", s->label));
  print(s->host.err, "TOVRA_EVENT phase=connecting\n");
  for (;;) {
    // Catches a shutdown that came during preparation, before an attempt is started for nothing.
    if (s->shutdown.borrow()) break;
    auto trying = attempt(*s);
    if (co_await std::move(trying)) break;
  }
  Status done = teardown(*s);
  enrolling.abort();  // not waited for: the next run enrolls again
  co_return done;
}

rt::awaitable<Status> run_connect(ConnectRequest request, ConnectHost host) {
  auto flag = rt::watch_channel<bool>(false);
  rt::WatchReceiver<bool> shutdown = std::move(flag.second);
  // Has to stand before the line that moves host away, as it still needs the executor. The watcher
  // runs during preparation too.
  rt::JoinHandle<void> signals = rt::spawn(host.executor, shutdown_on_signal(std::move(flag.first)));
  auto running = run_connect_until(std::move(request), std::move(host), std::move(shutdown));
  Status status = co_await std::move(running);
  // The session is over and nobody reads the flag any more, so the watcher must not linger on the
  // runtime.
  signals.abort();
  co_return status;
}

}  // namespace tovra::cli
