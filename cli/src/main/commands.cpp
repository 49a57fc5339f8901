/*
 * Carries out each parsed command and turns its outcome into an exit status or an error.
 * run_command_line picks the run overload that fits the variant; the overload gathers credentials
 * and settings, does its network work through run_async or the engine, and prints what it found.
 * Connect and cleanup pass through lock_host before they touch the host's routes and DNS. A status
 * of 1 is returned directly where a command does its own reporting; other failures travel up as
 * errors.
 */
#include "main/commands.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "enroll/enrollment.hpp"
#include "enroll/flows.hpp"
#include "main/connect_loop.hpp"
#include "main/printable.hpp"
#include "main/state_files.hpp"
#include "rt/rt.hpp"
#include "ru_bypass/host_cleanup.hpp"
#include "scanner/exit_probe.hpp"
#include "scanner/scan.hpp"
#include "tun/host_lock.hpp"

namespace tovra::cli {
namespace {

// Used both for the short-lived runtimes of run_async and for the one that lasts as long as
// connect.
constexpr int kRuntimeWorkers = 3;

// How long a finished command waits for the runtime's leftovers to end (the connect loop leaves none: it waits
// for a connect it cancelled and aborts the background enrollment).
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Prepare, enroll and the connect loop's background enrollment register under this name;
// bootstrap-enroll uses the next one.
constexpr std::string_view kCliDeviceName = "TovraCLI";
constexpr std::string_view kBootstrapDeviceName = "TovraDevice";
constexpr uint64_t kScanTimeoutMs = 4500;
// The wait between connecting and reading the stats in connect-test. The heading printed there
// spells out 800ms, so both have to change together.
constexpr auto kConnectTestSettle = std::chrono::milliseconds(800);

void print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// Runs one asynchronous step of a command on a runtime of its own.
template <class T>
T run_async(rt::awaitable<T> task) {
  // The calling thread blocks until the task is done, so this belongs in ordinary code and not in
  // a coroutine, where it would hold up a worker.
  rt::Runtime runtime(kRuntimeWorkers);
  T result = runtime.block_on(std::move(task));
  (void)runtime.shutdown(kDrainLimit);
  return result;
}

// The device's own credentials: enrolled through a bootstrap MASQUE session, else directly. The error says
// why each way failed.
rt::awaitable<Result<WarpCredentials>> enroll_device(SocketOptions sockets, WarpCredentials seed,
                                                     EnrollSettings enroll_settings) {
  // The seed serves only this way and is moved; sockets and enroll_settings are needed again for
  // the direct one.
  auto tunnelled = enroll_via_masque(std::move(seed), std::string(kCliDeviceName), sockets, enroll_settings);
  Result<WarpCredentials> credentials = co_await std::move(tunnelled);
  if (credentials) co_return credentials;
  // Kept for the combined error. When the direct way succeeds, this failure is dropped without a
  // message.
  const Error through_masque = std::move(credentials.error());
  auto direct = enroll_direct(std::string(kCliDeviceName), sockets, enroll_settings);
  Result<WarpCredentials> directly = co_await std::move(direct);
  if (directly) co_return directly;
  co_return fail(Error(fmt::format("directly: {}", directly.error().one_line()))
                     .context(fmt::format("through a bootstrap MASQUE session: {}", through_masque.one_line()))
                     .context("device enrollment failed, so no warp.json was saved"));
}

// The edges ping races: the cached preferred one, then the cached list without repeats; the built-in edges
// when the cache names none.
std::vector<std::string> ping_candidates(const HelsinkiCache& cache) {
  // A preferred A with a cached list of B, A, B gives A, B.
  std::vector<std::string> candidates;
  if (cache.preferred) candidates.push_back(*cache.preferred);
  for (const std::string& endpoint : cache.endpoints) {
    if (std::ranges::find(candidates, endpoint) == candidates.end()) candidates.push_back(endpoint);
  }
  // The built-in edges are a fallback and are not mixed in: one cached address is enough to keep
  // them out.
  if (candidates.empty()) candidates = settings().edge_addresses;
  return candidates;
}

// The host lock of a command that changes the host's routes and DNS, shared with the tools it runs. Tools that
// a killed client left running are waited for (and, past their time, ended) before it is taken.
Result<std::shared_ptr<HostLock>> lock_host(CommandContext& ctx) {
  auto on_wait = [err = ctx.err](std::optional<pid_t> client) {
    std::string which = client ? fmt::format(" (pid {})", *client) : "";
    print(err, fmt::format(":: Waiting for the tools of a tovra-client that ended{}...\n", which));
  };
  std::shared_ptr<HostLock> lock = TOVRA_TRY(HostLock::acquire(ctx.host_files.lock_file, {}, on_wait));
  // The tools get their share before the first of them runs under the lock. The caller keeps the
  // returned pointer until its own work on the host is finished.
  ctx.tools->share_host_lock(lock);
  return lock;
}

}  // namespace

std::string scan_lines(const ScanOutcome& scan) {
  // The last number is the count of endpoints listed below, and the hel field of each line tells
  // which are in Helsinki. Without endpoints only this summary line remains.
  std::string out = fmt::format("Scanned {} candidates in {}ms \u2014 {} verified Helsinki (HEL), {} reachable:\n",
                                scan.candidates, scan.elapsed_ms, scan.verified, scan.endpoints.size());
  for (const HelsinkiEndpoint& e : scan.endpoints) {
    out += fmt::format("  {}  colo={}  hel={}  hs={}ms  trace={}ms  sni={}  egress={}\n", printable_line(e.ip),
                       printable_line(e.colo), e.is_helsinki, e.handshake_ms, e.trace_ms, printable_line(e.sni),
                       printable_line(e.egress_ip));
  }
  return out;
}

Result<int> run_command_line(const Command& command, CommandContext& ctx) {
  // Overload resolution ties each alternative of Command to its run function, so an alternative
  // added without one does not compile.
  return std::visit([&](const auto& c) { return run(c, ctx); }, command);
}

Result<int> run(const ConnectCommand& command, CommandContext& ctx) {
  // Both settings are parsed before the lock is asked for, so a bad one fails at once with nothing
  // done to the host.
  auto edge_prefix = Ipv4Prefix::parse(settings().edge_prefix);
  if (!edge_prefix) return fail("invalid edge prefix setting {:?}", settings().edge_prefix);
  EnrollSettings enroll_settings = TOVRA_TRY(EnrollSettings::from(settings()));
  ConnectRequest request{
      .location_file = command.location_file, .state_dir = ctx.state_dir, .bind = ctx.sockets.bind_interface};
  // Held until the function returns, which covers the session and the teardown at its end. Being
  // declared before the runtime, it is also destroyed after it.
  std::shared_ptr<HostLock> lock = TOVRA_TRY(lock_host(ctx));
  rt::Runtime runtime(kRuntimeWorkers);
  // The loop counts its waits in backoff_unit, so one second here gives waits of 1, 2, 4, 8 and
  // then 10 seconds. open_tun and enroll are functions because the loop decides when, and whether,
  // to call them.
  ConnectHost host{
      .executor = runtime.executor(),
      .tools = ctx.tools,
      .files = ctx.host_files,
      .who = ctx.who,
      .engine = ctx.engine,
      .open_tun = []() -> Result<std::shared_ptr<TunDevice>> { return TOVRA_TRY(open_utun()); },
      .enroll = [seed = WarpCredentials::bootstrap_seed(settings()),
                 enroll_settings](SocketOptions sockets) -> rt::awaitable<Result<WarpCredentials>> {
        return enroll_via_masque(seed, std::string(kCliDeviceName), std::move(sockets), enroll_settings);
      },
      .edge_prefix = *edge_prefix,
      .bypass_timings = {},
      .bypass_upstream_port = 53,
      .backoff_unit = std::chrono::seconds(1),
      .err = ctx.err,
  };
  Status status = runtime.block_on(run_connect(std::move(request), std::move(host)));
  (void)runtime.shutdown(kDrainLimit);
  // Looked at only after the runtime was shut down, so a failed session drains its leftovers just
  // as a good one does.
  TOVRA_TRY(status);
  return 0;
}

Result<int> run(const CleanupCommand&, CommandContext& ctx) {
  // While a connect session holds the lock this fails, so cleanup cannot pull the routes from
  // under a running client.
  std::shared_ptr<HostLock> lock = TOVRA_TRY(lock_host(ctx));
  std::vector<std::string> notes;
  std::vector<Error> failures = clean_up_host(*ctx.tools, ctx.host_files, &notes);
  // A failure here joins the list instead of ending the command, so the host failures found before
  // it are still printed.
  if (Status st = remove_stale_state_temps(ctx.state_dir); !st) {
    failures.push_back(std::move(st.error()).context("remove temporary state files"));
  }
  for (const std::string& note : notes) print(ctx.err, fmt::format("  !!  {}\n", printable_line(note)));
  for (const Error& failure : failures) {
    print(ctx.err, fmt::format("  !!  Cleanup failed: {}\n", printable_line(failure.one_line())));
  }
  // The failures are already printed, hence a bare status: an error would make the entry print
  // once more.
  if (!failures.empty()) return 1;
  std::fputs(":: Cleaned up Tovra routes and DNS.\n", ctx.out);
  return 0;
}

Result<int> run(const PrepareCommand&, CommandContext& ctx) {
  TOVRA_TRY(ensure_state_dir(ctx.state_dir, ctx.who));
  // The id is not used here; the call sees to it that one is stored for later runs.
  TOVRA_TRY(load_or_create_device_id(ctx.state_dir, ctx.who));
  std::optional<WarpCredentials> credentials = load_saved_warp(ctx.state_dir);
  // Starts as success and carries a failed enrollment past the scan to the end of the function.
  Status enrollment;
  if (!credentials) {
    EnrollSettings enroll_settings = TOVRA_TRY(EnrollSettings::from(settings()));
    Result<WarpCredentials> enrolled =
        run_async(enroll_device(ctx.sockets, WarpCredentials::bootstrap_seed(settings()), enroll_settings));
    if (enrolled) {
      // Unlike a failed enrollment, a failed save ends the command here, before the scan.
      TOVRA_TRY(save_warp(ctx.state_dir, *enrolled, ctx.who));
      credentials = std::move(*enrolled);
    } else {
      // The scan goes on with the bootstrap credentials, which are not the device's own: nothing is stored,
      // so the next run enrolls again, and the command fails once the scan is done.
      enrollment = fail(std::move(enrolled.error()));
      credentials = WarpCredentials::bootstrap_seed(settings());
    }
  }
  // The scan is a best effort: unusable scan settings, a failed scan or one without endpoints
  // leave the cache as it was and do not change the exit status.
  if (auto scan_settings = ScanSettings::from(settings())) {
    ScanParams params{.extra_candidates = {},
                      .clean_snis = {},
                      .random_candidates = 2,
                      .max_results = 6,
                      .timeout_ms = kScanTimeoutMs};
    Result<ScanOutcome> scan = run_async(scan_helsinki_endpoints(params, *credentials, ctx.sockets, *scan_settings));
    if (scan && !scan->endpoints.empty()) {
      // The first endpoint ranks best and becomes the preferred one. It stays in the list too, so
      // readers of the cache meet it twice, which ping_candidates allows for.
      HelsinkiCache cache{.preferred = scan->endpoints.front().ip, .endpoints = {}};
      for (const HelsinkiEndpoint& endpoint : scan->endpoints) cache.endpoints.push_back(endpoint.ip);
      (void)save_helsinki_cache(ctx.state_dir, cache, ctx.who);
    }
  }
  TOVRA_TRY(enrollment);
  return 0;
}

Result<int> run(const ScanCommand& command, CommandContext& ctx) {
  WarpCredentials credentials;
  // A file named on the command line has to load, or the command fails. Without one the saved
  // credentials are used, and the bootstrap seed when none are saved.
  if (command.credentials_file) {
    credentials = TOVRA_TRY(load_warp_credentials_file(*command.credentials_file));
  } else {
    credentials = load_saved_warp(ctx.state_dir).value_or(WarpCredentials::bootstrap_seed(settings()));
  }
  ScanSettings scan_settings = TOVRA_TRY(ScanSettings::from(settings()));
  // The limit is capped and not just cast, because 0 keeps every result: a cast would turn
  // 4294967296 into 0, while the cap gives 4294967295.
  ScanParams params{.extra_candidates = {},
                    .clean_snis = {},
                    .random_candidates = 4,
                    .max_results = static_cast<uint32_t>(std::min<uint64_t>(command.max_results, UINT32_MAX)),
                    .timeout_ms = kScanTimeoutMs};
  ScanOutcome scan = TOVRA_TRY(run_async(scan_helsinki_endpoints(params, credentials, ctx.sockets, scan_settings)));
  print(ctx.out, scan_lines(scan));
  return 0;
}

Result<int> run(const EnrollCommand& command, CommandContext& ctx) {
  EnrollSettings enroll_settings = TOVRA_TRY(EnrollSettings::from(settings()));
  // Only the direct way is tried, with no tunnelled attempt first as in prepare.
  WarpCredentials credentials =
      TOVRA_TRY(run_async(enroll_direct(std::string(kCliDeviceName), ctx.sockets, enroll_settings)));
  // An error here returns before the success line, so that line stands for a file that was
  // written.
  TOVRA_TRY(write_private_file(command.output_file, write_warp_credentials_pretty(credentials), ctx.who));
  print(ctx.out, fmt::format("Enrolled WARP key -> {} (ipv4={})\n", printable_line(command.output_file),
                             printable_line(credentials.ipv4)));
  return 0;
}

Result<int> run(const BootstrapEnrollCommand& command, CommandContext& ctx) {
  // The seed has to come from the named file. Neither the built-in seed nor direct enrollment
  // steps in when this way fails.
  WarpCredentials seed = TOVRA_TRY(load_warp_credentials_file(command.seed_file));
  EnrollSettings enroll_settings = TOVRA_TRY(EnrollSettings::from(settings()));
  WarpCredentials credentials = TOVRA_TRY(
      run_async(enroll_via_masque(std::move(seed), std::string(kBootstrapDeviceName), ctx.sockets, enroll_settings)));
  TOVRA_TRY(write_private_file(command.output_file, write_warp_credentials_pretty(credentials), ctx.who));
  print(ctx.out, fmt::format("Enrolled unique device WARP key via Helsinki MASQUE -> {} (id={})\n",
                             printable_line(command.output_file), printable_line(credentials.id)));
  return 0;
}

Result<int> run(const PingCommand& command, CommandContext& ctx) {
  // Parsed first, so a malformed target fails before any state is read or a runtime started.
  const ExitTarget target = TOVRA_TRY(parse_exit_target(command.target, "invalid target host:port"));
  ExitProbeRequest request{
      .inner_sni = command.sni,
      .candidates = ping_candidates(load_helsinki_cache(ctx.state_dir)),
      .expected_fp = command.fingerprint,
      .credentials = load_saved_warp(ctx.state_dir).value_or(WarpCredentials::bootstrap_seed(settings())),
      .sockets = ctx.sockets,
      .target_ip = target.address,
      .target_port = target.port,
  };
  const ProbeReport report = run_async(ctx.engine->probe_exit_server(std::move(request)));
  // A round trip of 0 ms counts as no measurement and ends with status 1 even if the probe says
  // ok. The output stream gets the bare number or nothing at all.
  if (report.ok && report.exit_rtt_ms != 0) {
    print(ctx.out, fmt::format("{}\n", report.exit_rtt_ms));
    return 0;
  }
  if (report.error) print(ctx.err, fmt::format("{}\n", printable_line(*report.error)));
  return 1;
}

Result<int> run(const ProbeCommand& command, CommandContext& ctx) {
  WarpCredentials credentials = TOVRA_TRY(load_warp_credentials_file(command.credentials_file));
  const ExitTarget target = TOVRA_TRY(parse_exit_target(command.target, "invalid target"));
  // Unlike ping, this takes nothing from the state directory: the credentials come from the named
  // file and the edges from the settings.
  ExitProbeRequest request{
      .inner_sni = command.sni,
      .candidates = settings().edge_addresses,
      .expected_fp = command.fingerprint,
      .credentials = std::move(credentials),
      .sockets = ctx.sockets,
      .target_ip = target.address,
      .target_port = target.port,
  };
  const ProbeReport report = run_async(ctx.engine->probe_exit_server(std::move(request)));
  // Printed for a failed probe as well; the exit status tells the two cases apart.
  print(ctx.out, printable_json(write_probe_report(report)) + "\n");
  return report.ok ? 0 : 1;
}

Result<int> run(const ConnectTestCommand& command, CommandContext& ctx) {
  WarpCredentials credentials = TOVRA_TRY(load_warp_credentials_file(command.credentials_file));
  TovraConfig config;
  config.direct_address = command.target;
  config.psk = command.psk_hex;
  config.sni = command.sni;
  config.server_fingerprint = command.fingerprint;
  config.num_connections = 2;
  config.min_live_connections = 1;
  config.tun_mtu = 1400;
  config.warp = std::move(credentials);
  config.helsinki_endpoints = settings().edge_addresses;
  config.bind_interface = ctx.sockets.bind_interface;
  const std::string json = write_tovra_config(config);

  // Carries both results out of the job, where the client itself stays behind.
  struct Outcome {
    ConnectReport report;
    TovraTelemetry stats;
  };
  // The engine calls and the sleep block their thread, so they run as a blocking job and not on a
  // runtime worker. The job owns its captures and uses nothing of this function's frame.
  auto job = rt::spawn_blocking([engine = ctx.engine, json]() -> Result<Outcome> {
    std::unique_ptr<EngineClient> client = TOVRA_TRY(engine->make_client(json, Callbacks{}));
    ConnectReport report = TOVRA_TRY(client->connect("tovra-cli-test", std::nullopt));
    std::this_thread::sleep_for(kConnectTestSettle);
    // Has to come before the disconnect, as the numbers describe the live session.
    TovraTelemetry stats = client->stats();
    client->disconnect();
    return Outcome{std::move(report), std::move(stats)};
  });
  // There are two layers of failure: the outer one says whether the job itself ran to its end, the
  // inner one whether the engine connected.
  auto joined = run_async(job.join());
  if (!joined) return fail("connect-test job failed: {}", joined.error().message);
  Outcome outcome = TOVRA_TRY(std::move(*joined));
  print(ctx.out, fmt::format("Connect response:\n{}\n", printable_json(connect_report_json(outcome.report))));
  print(ctx.out, fmt::format("Live stats after 800ms:\n{}\n", printable_json(live_stats_json(outcome.stats))));
  return 0;
}

Result<int> run(const HelpCommand&, CommandContext& ctx) {
  std::fputs(help_text().c_str(), ctx.err);
  // Help that was asked for is a success, unlike the same kind of text after a missing command,
  // where the entry returns 2.
  return 0;
}

Result<int> run(const VersionCommand&, CommandContext& ctx) {
  std::fwrite(kVersionLine.data(), 1, kVersionLine.size(), ctx.out);
  return 0;
}

}  // namespace tovra::cli
