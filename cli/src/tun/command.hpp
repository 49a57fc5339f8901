// Child processes: every macOS network tool the client runs goes through a CommandRunner.
//
// Guarantees of every runner:
// - No shell: the program gets its arguments as separate items, exactly as given.
// - `program` is a bare tool name ("route", "networksetup"); the runner decides where the tool lives. The real
//   runner (tun/process_runner.hpp) starts it by absolute path from the tool directory, never through the
//   caller's PATH.
// - A start failure is an error, and so is a tool whose end the runner cannot learn; a tool that ends at all
//   (with any status, or killed by a signal or by the runner's time limit) gives a CommandOutput with its
//   captured standard output and error.
// - Runners are safe to call from several threads at once.
// - Once given the host lock, a runner that starts processes has each of them hold it while it runs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovra::cli {

class HostLock;

struct CommandOutput {
  bool success = false;  // exited with status 0
  int exit_code = -1;    // the exit status; -1 when the tool died by a signal or passed its time limit
  bool timed_out = false;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs program with args, standard input empty, both outputs captured, and waits for it to end.
  virtual Result<CommandOutput> run(std::string_view program, std::span<const std::string> args) = 0;
  // Every tool started from now on holds the host lock until it ends (tun/host_lock.hpp). A runner that
  // starts no processes has nobody to hand it to.
  virtual void share_host_lock(std::shared_ptr<HostLock> lock) { (void)lock; }
};

// "program arg1 arg2": the command line as messages name it.
std::string command_line(std::string_view program, std::span<const std::string> args);

// Runs a command whose output is not needed. A start failure comes back with the context "{program} {args}";
// an unsuccessful end is "{program} {args} failed: {standard error, trimmed, invalid UTF-8 replaced}", and a
// tool killed at its time limit "{program} {args} timed out".
Status run_command(CommandRunner& runner, std::string_view program, std::span<const std::string> args);

}  // namespace tovra::cli
