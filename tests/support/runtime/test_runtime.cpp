/*
 * Gives a test's runtime its worker start hook, its checked shutdown and its hang report. The
 * constructor turns the options into a hook that is passed on in RuntimeOptions; the destructor
 * shuts the runtime down and fails the test if it did not drain. A hang takes another path: it
 * prints the live tasks and aborts, so no destructor runs.
 */
#include "runtime/test_runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra::rt::testing {

namespace {

RuntimeOptions runtime_options(const TestRuntimeOptions& options) {
  RuntimeOptions r{.workers = options.workers, .on_worker_start = nullptr};
  if (!options.netns.empty() || !options.hosts_file.empty()) {
    // Copies both paths, because the hook is kept in r and outlives the options it was made from.
    r.on_worker_start = [path = options.netns, hosts = options.hosts_file] {
      if (!path.empty()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
          std::fprintf(stderr, "cannot enter %s: %s\n", path.c_str(), std::strerror(errno));
          std::abort();
        }
        ::close(fd);
      }
      // Making the mounts private comes before the bind mount: with shared propagation the bind
      // would show up in the machine's own mount namespace too.
      if (!hosts.empty() &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
        std::fprintf(stderr, "cannot mount %s over /etc/hosts: %s\n", hosts.c_str(), std::strerror(errno));
        std::abort();
      }
    };
  }
  return r;
}

// 1500 ms gives "1.5 s".
std::string seconds(Clock::duration d) { return fmt::format("{:g} s", std::chrono::duration<double>(d).count()); }

}  // namespace

TestRuntime::TestRuntime(unsigned workers)
    : TestRuntime([workers] {
        TestRuntimeOptions options;
        options.workers = workers;
        return options;
      }()) {}

TestRuntime::TestRuntime(TestRuntimeOptions options)
    : drain_limit_(options.drain_limit), runtime_(runtime_options(options)) {}

TestRuntime::~TestRuntime() {
  ShutdownReport report = runtime_.shutdown(drain_limit_);
  if (!report.drained)
    ADD_FAILURE() << "the runtime did not drain within " << seconds(drain_limit_)
                  << " after the test: " << report.summary();
}

void TestRuntime::hung(Clock::duration limit) {
  std::string live;
  for (const auto& task : runtime_.live_tasks()) live += (live.empty() ? "" : ", ") + task;
  std::fprintf(stderr, "a test coroutine did not finish within %s; live tasks: %s\n", seconds(limit).c_str(),
               live.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tovra::rt::testing
