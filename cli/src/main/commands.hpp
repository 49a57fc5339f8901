// The commands behind the command line, one function each. A command returns its exit status, or an error
// that the entry reports with status 1. The commands that change the host's routes and DNS, connect (for its
// whole life) and cleanup, first take the host lock (tun/host_lock.hpp) and hand it to their tools; a second
// one meanwhile fails with "another tovra-client is running (pid N)".
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "main/args.hpp"
#include "main/engine.hpp"
#include "main/state_dir.hpp"
#include "scanner/scan.hpp"
#include "sockbind/sockbind.hpp"
#include "tun/command.hpp"
#include "tun/host_state_files.hpp"

namespace tovra::cli {

// What every command gets besides its own arguments.
struct CommandContext {
  std::string state_dir;  // resolved, not created
  SocketOptions sockets;  // --bind, no socket hook
  ProcessIdentity who;
  std::shared_ptr<CommandRunner> tools;  // the host's network tools
  HostStateFiles host_files;             // what the client must undo on the host
  std::shared_ptr<Engine> engine;
  std::FILE* out;
  std::FILE* err;
};

Result<int> run_command_line(const Command& command, CommandContext& ctx);

// What `scan` prints: the summary line, then one line per endpoint in rank order.
std::string scan_lines(const ScanOutcome& scan);

Result<int> run(const ConnectCommand& command, CommandContext& ctx);
Result<int> run(const PrepareCommand& command, CommandContext& ctx);
Result<int> run(const PingCommand& command, CommandContext& ctx);
Result<int> run(const ProbeCommand& command, CommandContext& ctx);
Result<int> run(const ScanCommand& command, CommandContext& ctx);
Result<int> run(const CleanupCommand& command, CommandContext& ctx);
Result<int> run(const EnrollCommand& command, CommandContext& ctx);
Result<int> run(const BootstrapEnrollCommand& command, CommandContext& ctx);
Result<int> run(const ConnectTestCommand& command, CommandContext& ctx);
Result<int> run(const HelpCommand& command, CommandContext& ctx);
Result<int> run(const VersionCommand& command, CommandContext& ctx);

}  // namespace tovra::cli
