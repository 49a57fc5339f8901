// The tovra-client binary as a user runs it: outputs and exit statuses of the commands that need no engine.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "config/config.hpp"
#include "main/args.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::HostRoot;
using testing::ProcessResult;

ProcessResult client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TOVRA_CLIENT_BIN};
  for (const std::string& a : args) argv.push_back(a);
  return testing::run_process(argv);
}

// Help is the usage text with every command after it; a usage error points to help.
TEST(Client, AnswersHelpVersionAndUsage) {
  const std::string usage = usage_text();
  const std::string help = help_text();
  const std::string hint = "Run \"tovra-client help\" for every command and its arguments.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", usage + hint},
      {{"help"}, 0, "", help},
      {{"--help", "extra"}, 0, "", help},
      {{"-h"}, 0, "", help},
      {{"version"}, 0, "tovra 1.0.0\n", ""},
      {{"-V"}, 0, "tovra 1.0.0\n", ""},
      {{"--version"}, 0, "tovra 1.0.0\n", ""},
      {{"frobnicate"}, 1, "", "Error: unknown command: frobnicate\n" + hint},
      {{"--state-dir", "/tmp/s", "prepare"}, 1, "", "Error: unknown command: --state-dir\n" + hint},
      {{"-c"}, 1, "", "Error: missing config path after -c\n" + hint},
      {{"probe", "warp.json"}, 1, "", "Error: missing target ip:port\n" + hint},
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
  ::chmod(settings.c_str(), 0644);  // as root only a file that only root can write is read at all
  ::setenv("TOVRA_SETTINGS", settings.c_str(), 1);
  auto r = client({"version"});
  ::unsetenv("TOVRA_SETTINGS");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            fmt::format("Error: invalid settings file {}\n\nCaused by:\n    `tool_dir` must be an absolute path\n",
                        settings.string()));
}

// The location file is read as root, whatever the user names with -c: a device, a FIFO, a directory, a huge
// file, a file only root may read. Each is refused with an error that says why, and no error shows the file's
// content; nothing waits, and memory does not grow (the client runs with 1 GiB of address space here, and is
// killed after a minute), nor does an exception end it. Every case fails before the client touches the host.
TEST(Client, RefusesLocationFilesThatAreNotSmallRegularFilesAndNeverShowTheirContent) {
  HostRoot root;
  const fs::path fifo = root.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = root.path() / "huge.json";  // 100 MB, sparse
  HostRoot::write(huge, "");
  fs::resize_file(huge, 100'000'000);
  const fs::path shadow = root.path() / "shadow";
  HostRoot::write(shadow, "\"root:$6$SECRETHASH:19000:0:99999:7:::\n");
  const fs::path string = root.path() / "string.json";
  HostRoot::write(string, "\"SECRET\"");
  const fs::path code = root.path() / "code.json";
  HostRoot::write(code, R"({"code": "SECRET/x", "direct_address": "198.18.5.1:8443"})");
  for (const fs::path& f : {shadow, string, code}) ::chmod(f.c_str(), 0600);

  auto read_error = [](const fs::path& path, std::string cause) {
    return fmt::format("Error: read config {}\n\nCaused by:\n    {}\n", path.string(), cause);
  };
  auto parse_error = [](const fs::path& path, std::string cause) {
    return fmt::format("Error: parse JSON config {}\n\nCaused by:\n    {}\n", path.string(), cause);
  };
  struct Case {
    fs::path path;
    std::string err;
  } cases[] = {
      {"/dev/zero", read_error("/dev/zero", "not a regular file")},
      {fifo, read_error(fifo, "not a regular file")},
      {root.path(), read_error(root.path(), "not a regular file")},
      {huge, read_error(huge, "larger than 262144 bytes")},
      {shadow, parse_error(shadow,
                           "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
                           "control character U+000A (LF) must be escaped to \\u000A or \\n")},
      {string, parse_error(string, "invalid type: string, expected struct LocationConfig")},
      {code, parse_error(code,
                         "invalid location code: it names a key file, so it may not contain \"/\" or NUL, "
                         "nor be \".\" or \"..\"")},
  };
  ::setenv("TOVRA_HOME", (root.path() / "state").c_str(), 1);
  for (const auto& c : cases) {
    auto r = testing::run_process(
        {"timeout", "-s", "KILL", "60", "prlimit", "--as=1073741824", "--", TOVRA_CLIENT_BIN, "-c", c.path.string()});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << c.path;
  }
  ::unsetenv("TOVRA_HOME");
  EXPECT_FALSE(fs::exists(root.path() / "state"));
}

// Run as root, the client refuses a settings file and a tool directory that someone else than root could
// have changed, naming them, before any command runs.
TEST(Client, AsRootRefusesSettingsAndToolsThatOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  HostRoot root;  // in /tmp, which everybody may write
  auto settings = root.path() / "settings.json";
  HostRoot::write(settings, fmt::format(R"({{"tool_dir": "{}"}})", root.path().string()));
  ::chmod(settings.c_str(), 0644);
  ::chown(settings.c_str(), 65534, 0);
  ::setenv("TOVRA_SETTINGS", settings.c_str(), 1);
  auto theirs = client({"version"});
  ::chown(settings.c_str(), 0, 0);
  auto tools = client({"version"});
  ::unsetenv("TOVRA_SETTINGS");
  EXPECT_EQ(theirs.exit_code, 1);
  EXPECT_EQ(theirs.err,
            fmt::format("Error: untrusted settings file {}\n\nCaused by:\n    it is owned by user 65534, not "
                        "root\n",
                        settings.string()));
  EXPECT_EQ(tools.exit_code, 1);
  EXPECT_EQ(tools.err, fmt::format("Error: untrusted tool directory {}\n\nCaused by:\n    {} is writable by group or "
                                   "others (mode 1777)\n",
                                   root.path().string(), root.path().parent_path().string()));
  EXPECT_EQ(tools.out, "");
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
