/*
 * Starts programs through posix_spawnp, either to completion with both outputs captured or in the
 * background with output sent to a log. Every started child is reaped with waitpid, and the wait
 * status is reduced to an exit code or -1.
 */
#include "cli_fake/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovra::cli::testing {
namespace {

// The pointers borrow from argv, which must outlive the result. exec needs the closing null
// pointer.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Reaping matters here: until waitpid collects it, the ended child remains a zombie and keeps its
// pid.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

// Polls both pipes together, because a child blocked on a full error pipe would never finish the
// output that a one-by-one reader waits for.
void read_outputs(int out_fd, int err_fd, ProcessResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop. The caller
        // still closes the real one.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

ProcessResult run_process(const std::vector<std::string>& argv) {
  ProcessResult result;
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lack the
  // flag and survive as its outputs.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto args = c_args(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    // Reading comes before waitpid, since a child with more output than a pipe holds cannot exit
    // until someone drains it. End of file arrives only because the parent's write ends are
    // already closed.
    read_outputs(out[0], err[0], result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = exit_code_of(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1, as actions run in order and this one sends errors to the
  // same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = c_args(argv);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. A successful call reaps it, so the status is stored
  // now and reaped_ prevents a second wait on a pid that may be reused.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    exit_code_ = exit_code_of(status);
  }
  return !reaped_;
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Checked after running(), so a limit of 0 still notices a program that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_;
}

BackgroundProcess::~BackgroundProcess() {
  // A reaped pid may belong to another process by now, so it must not be signalled.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tovra::cli::testing
