// Real programs for the tests (dig, dnsmasq): started without a shell, in the network namespace of the
// calling thread (call from inside NetNs::run to place them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovra::cli::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it could not start or died by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (found through PATH) with the rest as arguments and waits for it; both outputs captured.
ProcessResult run_process(const std::vector<std::string>& argv);

// Reads the two pipes of a child's standard output and error to their end into result.out and result.err.
void read_outputs(int out_fd, int err_fd, ProcessResult& result);

// The pid of a process that has just ended and been reaped: no process has it (until the system reuses it).
pid_t dead_pid();

// A program that runs in the background until this object is destroyed (SIGTERM, then waited for); its
// output goes to log_file.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_file);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }
  // Whether the program is still running (false once it has exited).
  bool running();
  // Waits up to `limit` for the program to end: its exit status (-1 when a signal ended it), none when it
  // still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace tovra::cli::testing
