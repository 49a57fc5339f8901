// The tovra-client binary as a user runs it: outputs and exit statuses of the commands that need no engine.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "config/config.hpp"
#include "main/args.hpp"

namespace tovra::cli {
namespace {

using testing::HostRoot;
using testing::ProcessResult;

ProcessResult client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TOVRA_CLIENT_BIN};
  for (const std::string& a : args) argv.push_back(a);
  return testing::run_process(argv);
}

TEST(Client, AnswersHelpVersionAndUsage) {
  const std::string usage = usage_text();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, "", usage},
      {{"--help", "extra"}, 0, "", usage},
      {{"-h"}, 0, "", usage},
      {{"version"}, 0, "tovra 1.0.0\n", ""},
      {{"-V"}, 0, "tovra 1.0.0\n", ""},
      {{"--version"}, 0, "tovra 1.0.0\n", ""},
      {{"frobnicate"}, 1, "", "Error: unknown command: frobnicate\n"},
      {{"--state-dir", "/tmp/s", "prepare"}, 1, "", "Error: unknown command: --state-dir\n"},
      {{"-c"}, 1, "", "Error: missing config path after -c\n"},
      {{"probe", "warp.json"}, 1, "", "Error: missing target ip:port\n"},
  };
  for (const auto& c : cases) {
    auto r = client(c.args);
    std::string name = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.exit_code, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(Client, ABadSettingsFileIsReportedWithStatusOne) {
  HostRoot root;
  auto settings = root.path() / "settings.json";
  HostRoot::write(settings, R"({"tool_dir": "relative/tools"})");
  ::setenv("TOVRA_SETTINGS", settings.c_str(), 1);
  auto r = client({"version"});
  ::unsetenv("TOVRA_SETTINGS");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            fmt::format("Error: invalid settings file {}\n\nCaused by:\n    `tool_dir` must be an absolute path\n",
                        settings.string()));
}

// A reader of the client's output that goes away must not kill the client by SIGPIPE.
TEST(Client, IgnoresSigpipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(TOVRA_CLIENT_BIN, TOVRA_CLIENT_BIN, "version", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace
}  // namespace tovra::cli
