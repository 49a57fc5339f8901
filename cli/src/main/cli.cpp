#include "main/cli.hpp"

#include <signal.h>

#include <exception>
#include <vector>

#include "config/settings.hpp"
#include "main/commands.hpp"
#include "main/printable.hpp"
#include "tun/process_runner.hpp"

namespace tovra::cli {
namespace {

int report(const Error& error, std::FILE* err) {
  std::fprintf(err, "%s\n", printable_error(error).report().c_str());
  return 1;
}

}  // namespace

int run_cli(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  if (auto st = init_settings(); !st) return report(st.error(), err);
  auto parsed = parse_command_line(args);
  if (!parsed) {
    report(parsed.error(), err);
    std::fwrite(kHelpHint.data(), 1, kHelpHint.size(), err);
    return 1;
  }
  if (!*parsed) {
    std::fputs((usage_text() + std::string(kHelpHint)).c_str(), err);
    return 2;
  }
  const CommandLine& line = **parsed;
  if (binds_sockets(line.command)) {
    if (auto st = check_bind_interface(line.bind); !st) return report(st.error(), err);
  }
  ProcessIdentity who = ProcessIdentity::current();
  auto tool_paths =
      ToolPaths::from_setting(settings().tool_dir, who.euid == 0 ? SettingsTrust::root_only : SettingsTrust::any_owner);
  if (!tool_paths) return report(tool_paths.error(), err);
  auto tools = std::make_shared<ProcessRunner>(std::move(*tool_paths));
  CommandContext ctx{
      .state_dir = resolve_state_dir(args, who),
      .sockets = {.bind_interface = line.bind, .protect_fd = nullptr},
      .who = std::move(who),
      .tools = std::move(tools),
      .host_files = {},
      .engine = make_real_engine(),
      .out = out,
      .err = err,
  };
  auto status = run_command_line(line.command, ctx);
  std::fflush(out);
  if (!status) return report(status.error(), err);
  return *status;
}

int cli_main(int argc, char** argv) {
  // Before any thread exists. A SIGCHLD ignored by whoever started us (sudo passes it on) would let the
  // kernel reap every tool before we learn how it ended.
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  // Errors are values; an exception here (an allocation that failed) is reported like one, not left to abort.
  try {
    std::vector<std::string> args(argv, argv + argc);
    return run_cli(args, stdout, stderr);
  } catch (const std::exception& e) {
    return report(Error(e.what()), stderr);
  } catch (...) {
    return report(Error("unknown exception"), stderr);
  }
}

}  // namespace tovra::cli
