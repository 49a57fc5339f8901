#include "main/commands.hpp"

#include <variant>

namespace tovra::cli {
namespace {

// The commands that drive the engine come with the engine facade, enrollment and the scan.
Result<int> not_built(std::string_view command) { return fail("{} is not built yet", command); }

}  // namespace

Result<int> run_command_line(const Command& command, CommandContext& ctx) {
  return std::visit([&](const auto& c) { return run(c, ctx); }, command);
}

Result<int> run(const ConnectCommand&, CommandContext&) { return not_built("connect"); }
Result<int> run(const PrepareCommand&, CommandContext&) { return not_built("prepare"); }
Result<int> run(const PingCommand&, CommandContext&) { return not_built("ping"); }
Result<int> run(const ProbeCommand&, CommandContext&) { return not_built("probe"); }
Result<int> run(const ScanCommand&, CommandContext&) { return not_built("scan"); }
Result<int> run(const CleanupCommand&, CommandContext&) { return not_built("cleanup"); }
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
