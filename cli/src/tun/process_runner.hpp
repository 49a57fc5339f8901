// The real CommandRunner: starts the host's network tools as child processes.
//
// - Only the known tools run (route, ifconfig, netstat, networksetup, scutil, dscacheutil, killall), each from
//   the absolute path that ToolPaths gives it. The caller's PATH is never searched, and the child gets the
//   fixed PATH /usr/bin:/bin:/usr/sbin:/sbin in place of the caller's; the rest of the environment is inherited.
// - No shell. Standard input is /dev/null; standard output and error are read concurrently while the child
//   runs, so a tool that writes much to both never blocks on a full pipe.
// - The child runs in a process group of its own with SIGPIPE at its default action. When it has not ended
//   (and closed both outputs) within the time limit, the whole group is killed with SIGKILL and the output
//   comes back with `timed_out` set.
// - Given the host lock, every child inherits its descriptor and has its process group on the lock's record
//   until it is gone, so that tools a killed client left running keep the next client waiting.
// - Safe to call from several threads at once; each call blocks its thread until the child is gone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "tun/command.hpp"

namespace tovra::cli {

// Where each host tool lives. One directory override rather than a path per tool: the lab and the tests point
// every tool at one directory of stand-ins, and a settings file can name no binary other than those names.
class ToolPaths {
 public:
  // The macOS locations: /sbin/route, /sbin/ifconfig, /usr/sbin/netstat, /usr/sbin/networksetup,
  // /usr/sbin/scutil, /usr/bin/dscacheutil, /usr/bin/killall.
  static ToolPaths macos();
  // Every tool as "{directory}/{name}"; the directory must be an absolute path.
  static Result<ToolPaths> in_directory(std::string_view directory);
  // The `tool_dir` setting: empty gives the macOS locations, anything else in_directory. With root_only (the
  // client runs as root) a directory is taken only when nobody but root can change the directory or any tool
  // in it (tun/root_only_path.hpp); else the error "untrusted tool directory {dir}" over the reason.
  static Result<ToolPaths> from_setting(std::string_view tool_dir, SettingsTrust trust = SettingsTrust::any_owner);

  // The absolute path of a known tool; none for any other name.
  std::optional<std::string> path_of(std::string_view tool) const;

 private:
  std::map<std::string, std::string, std::less<>> paths_;
};

class ProcessRunner final : public CommandRunner {
 public:
  // Long enough for networksetup on a busy Mac, short enough that a teardown with a hung tool still ends.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{10'000};

  explicit ProcessRunner(ToolPaths tools, std::chrono::milliseconds time_limit = kDefaultTimeLimit);

  // A tool name that ToolPaths does not know is an error "unknown host tool {}"; a start failure (a missing
  // or non-executable file) is the operating-system error of the start. A wait that cannot learn how the tool
  // ended (with SIGCHLD ignored the kernel reaps it first) is the error "wait for {tool}" over the system's,
  // never a made-up exit status.
  Result<CommandOutput> run(std::string_view program, std::span<const std::string> args) override;
  void share_host_lock(std::shared_ptr<HostLock> lock) override;

 private:
  ToolPaths tools_;
  std::chrono::milliseconds time_limit_;
  std::mutex mu_;
  std::shared_ptr<HostLock> lock_;
};

}  // namespace tovra::cli
