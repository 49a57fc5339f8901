#include "tun/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tun/host_lock.hpp"
#include "tun/root_only_path.hpp"
#include "tun/spawn_platform.hpp"
#include "tun/unique_fd.hpp"

extern char** environ;

namespace tovra::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct ToolLocation {
  std::string_view name;
  std::string_view macos_path;
};

constexpr std::array<ToolLocation, 7> kHostTools = {{
    {"route", "/sbin/route"},
    {"ifconfig", "/sbin/ifconfig"},
    {"netstat", "/usr/sbin/netstat"},
    {"networksetup", "/usr/sbin/networksetup"},
    {"scutil", "/usr/sbin/scutil"},
    {"dscacheutil", "/usr/bin/dscacheutil"},
    {"killall", "/usr/bin/killall"},
}};

constexpr const char* kChildPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// A pipe whose both ends are closed on exec; the spawn's dup2 makes the child's copy inheritable.
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (int err = make_cloexec_pipe(fds)) return fail(Error::from_errno(err));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// The caller's environment with PATH replaced.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(kChildPath));
  env.push_back(nullptr);
  return env;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // Standard input from /dev/null, output and error into the pipes, the host lock's descriptor when there is
  // one; own process group, no blocked signals, SIGPIPE at its default action (this process ignores it, and
  // an ignored action survives exec).
  int prepare(int out_fd, int err_fd, int lock_fd) {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    if (rc == 0 && lock_fd >= 0) rc = spawn_inherit_fd(&actions_, lock_fd);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | platform_spawn_flags();
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes until both are closed or the deadline passes; false when the deadline passed.
bool drain_until(Clock::time_point deadline, UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  std::array<char, 65536> buffer;
  while (out_fd || err_fd) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return false;
    std::array<std::pair<UniqueFd*, std::string*>, 2> streams{{{&out_fd, &out}, {&err_fd, &err}}};
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        streams[i].second->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[i].first->reset();
      }
    }
  }
  return true;
}

// How waiting for a child ended.
enum class Reaped { ended, running, failed };

// Waits for the child until the deadline: ended (with its status), still running then, or failed (errno in
// err). A child that closed its outputs ends almost always at once, so short naps cost nothing. Only a status
// that waitpid returned counts: a failed wait (ECHILD when the kernel reaped the child because SIGCHLD is
// ignored) says nothing of how the tool ended.
Reaped reap_until(Clock::time_point deadline, pid_t pid, int& status, int& err) {
  auto nap = std::chrono::microseconds(200);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Reaped::ended;
    if (r < 0 && errno != EINTR) {
      err = errno;
      return Reaped::failed;
    }
    if (Clock::now() >= deadline) return Reaped::running;
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - Clock::now()));
    nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(20));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the whole group: a tool's own children may hold the pipes open
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<CommandOutput> spawn_and_capture(const std::string& path, std::string_view program,
                                        std::span<const std::string> args, std::chrono::milliseconds limit,
                                        HostLock* lock) {
  UniqueFd out_read, out_write, err_read, err_write;
  TOVRA_TRY(make_pipe(out_read, out_write));
  TOVRA_TRY(make_pipe(err_read, err_write));
  SpawnSetup setup;
  if (int rc = setup.prepare(out_write.get(), err_write.get(), lock ? lock->fd() : -1); rc != 0) {
    return fail(Error::from_errno(rc));
  }

  std::string argv0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = child_environment();

  const auto deadline = Clock::now() + limit;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), env.data());
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(Error::from_errno(rc));
  HostLock::ToolEntry on_record;  // off the record only once the child is gone
  if (lock) on_record = lock->enter_tool(pid);

  CommandOutput result;
  int status = 0;
  int wait_error = 0;
  Reaped reaped = Reaped::running;
  if (drain_until(deadline, out_read, err_read, result.out, result.err)) {
    reaped = reap_until(deadline, pid, status, wait_error);
  }
  if (reaped == Reaped::failed) {
    return fail(Error::from_errno(wait_error).context(fmt::format("wait for {}", program)));
  }
  if (reaped == Reaped::running) {
    kill_and_reap(pid);
    result.timed_out = true;
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.success = result.exit_code == 0;
  }
  return result;
}

}  // namespace

ToolPaths ToolPaths::macos() {
  ToolPaths tools;
  for (const auto& t : kHostTools) tools.paths_.emplace(t.name, t.macos_path);
  return tools;
}

Result<ToolPaths> ToolPaths::in_directory(std::string_view directory) {
  if (!directory.starts_with('/')) return fail("tool directory {} is not an absolute path", directory);
  while (directory.size() > 1 && directory.ends_with('/')) directory.remove_suffix(1);
  ToolPaths tools;
  for (const auto& t : kHostTools) {
    tools.paths_.emplace(t.name, fmt::format("{}{}{}", directory, directory == "/" ? "" : "/", t.name));
  }
  return tools;
}

Result<ToolPaths> ToolPaths::from_setting(std::string_view tool_dir, SettingsTrust trust) {
  if (tool_dir.empty()) return macos();
  ToolPaths tools = TOVRA_TRY(in_directory(tool_dir));
  if (trust == SettingsTrust::root_only) {
    // The directory first, so that its own fault is named even when no tool is there.
    Status checked = check_root_only_path(tool_dir);
    for (auto it = tools.paths_.begin(); checked && it != tools.paths_.end(); ++it) {
      checked = check_root_only_path(it->second);
    }
    if (!checked) return fail(std::move(checked.error()).context(fmt::format("untrusted tool directory {}", tool_dir)));
  }
  return tools;
}

std::optional<std::string> ToolPaths::path_of(std::string_view tool) const {
  auto it = paths_.find(tool);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

ProcessRunner::ProcessRunner(ToolPaths tools, std::chrono::milliseconds time_limit)
    : tools_(std::move(tools)), time_limit_(time_limit) {}

Result<CommandOutput> ProcessRunner::run(std::string_view program, std::span<const std::string> args) {
  auto path = tools_.path_of(program);
  if (!path) return fail("unknown host tool {}", program);
  std::shared_ptr<HostLock> lock;
  {
    std::lock_guard lk(mu_);
    lock = lock_;
  }
  return spawn_and_capture(*path, program, args, time_limit_, lock.get());
}

void ProcessRunner::share_host_lock(std::shared_ptr<HostLock> lock) {
  std::lock_guard lk(mu_);
  lock_ = std::move(lock);
}

}  // namespace tovra::cli
