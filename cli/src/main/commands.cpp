#include "main/commands.hpp"

#include <chrono>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "main/connect_loop.hpp"
#include "ru_bypass/host_cleanup.hpp"
#include "rt/rt.hpp"

namespace tovra::cli {
namespace {

constexpr int kRuntimeWorkers = 3;

// The commands that drive the engine come with the engine facade, enrollment and the scan.
Result<int> not_built(std::string_view command) { return fail("{} is not built yet", command); }

// How long a finished command waits for the runtime's leftovers (a late connect being reaped) to end.
constexpr auto kDrainLimit = std::chrono::seconds(2);

}  // namespace

Result<int> run_command_line(const Command& command, CommandContext& ctx) {
  return std::visit([&](const auto& c) { return run(c, ctx); }, command);
}

Result<int> run(const ConnectCommand& command, CommandContext& ctx) {
  auto edge_prefix = Ipv4Prefix::parse(settings().edge_prefix);
  if (!edge_prefix) return fail("invalid edge prefix setting {:?}", settings().edge_prefix);
  ConnectRequest request{.location_file = command.location_file, .state_dir = ctx.state_dir,
                         .bind = ctx.sockets.bind_interface};
  rt::Runtime runtime(kRuntimeWorkers);
  ConnectHost host{
        .executor = runtime.executor(),
        .tools = ctx.tools,
        .files = ctx.host_files,
        .who = ctx.who,
        .engine = ctx.engine,
        .open_tun = []() -> Result<std::shared_ptr<TunDevice>> { return TOVRA_TRY(open_utun()); },
        .enroll = nullptr,
        .edge_prefix = *edge_prefix,
        .bypass_timings = {},
        .bypass_upstream_port = 53,
        .backoff_unit = std::chrono::seconds(1),
        .err = ctx.err,
  };
  Status status = runtime.block_on(run_connect(std::move(request), std::move(host)));
  (void)runtime.shutdown(kDrainLimit);
  TOVRA_TRY(status);
  return 0;
}

Result<int> run(const CleanupCommand&, CommandContext& ctx) {
  std::vector<Error> failures = clean_up_host(*ctx.tools, ctx.host_files);
  for (const Error& failure : failures) std::fprintf(ctx.err, "  !!  Cleanup failed: %s\n", failure.one_line().c_str());
  if (!failures.empty()) return 1;
  std::fputs(":: Cleaned up Tovra routes and DNS.\n", ctx.out);
  return 0;
}

Result<int> run(const PrepareCommand&, CommandContext&) { return not_built("prepare"); }
Result<int> run(const PingCommand&, CommandContext&) { return not_built("ping"); }
Result<int> run(const ProbeCommand&, CommandContext&) { return not_built("probe"); }
Result<int> run(const ScanCommand&, CommandContext&) { return not_built("scan"); }
Result<int> run(const EnrollCommand&, CommandContext&) { return not_built("enroll"); }
Result<int> run(const BootstrapEnrollCommand&, CommandContext&) { return not_built("bootstrap-enroll"); }
Result<int> run(const ConnectTestCommand&, CommandContext&) { return not_built("connect-test"); }

Result<int> run(const HelpCommand&, CommandContext& ctx) {
  std::fputs(usage_text().c_str(), ctx.err);
  return 0;
}

Result<int> run(const VersionCommand&, CommandContext& ctx) {
  std::fwrite(kVersionLine.data(), 1, kVersionLine.size(), ctx.out);
  return 0;
}

}  // namespace tovra::cli
