// The tovra-client binary as a user runs it: outputs and exit statuses of the commands that need no engine,
// the cleanup on a host of the test's own and a prepare that can reach nothing.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "config/config.hpp"
#include "main/args.hpp"
#include "netns/netns.hpp"
#include "root/needs_root.hpp"

extern char** environ;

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
  TOVRA_NEEDS_ROOT("connect takes root's host lock before it reads the location file");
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
  // An address-space limit makes a reader that swallows /dev/zero fail at once rather than fill the machine.
  // AddressSanitizer reserves more address space than any such limit for its shadow memory: its build goes
  // without one and relies on the timeout.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<std::string> limit;
#else
  const std::vector<std::string> limit = {"prlimit", "--as=1073741824", "--"};
#endif
  for (const auto& c : cases) {
    std::vector<std::string> command = {"timeout", "-s", "KILL", "60"};
    command.insert(command.end(), limit.begin(), limit.end());
    command.insert(command.end(), {TOVRA_CLIENT_BIN, "-c", c.path.string()});
    auto r = testing::run_process(command);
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
  TOVRA_NEEDS_ROOT("files owned by another user");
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

// The client on a host of the test's own: in a mount namespace whose /var is root's (so the restore file and
// the route record are root's), with TOVRA_SETTINGS naming `settings`, and with SIGCHLD ignored when asked,
// as a parent such as sudo may pass it on.
ProcessResult client_on_host(const HostRoot& root, const fs::path& settings, std::vector<std::string> args,
                             bool ignore_sigchld) {
  std::vector<std::string> argv_text = {TOVRA_CLIENT_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string settings_var = "TOVRA_SETTINGS=" + settings.string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TOVRA_SETTINGS=")) continue;
    envp.push_back(*e);
  }
  envp.push_back(settings_var.data());
  envp.push_back(nullptr);
  const std::string var = (root.path() / "var").string();

  ProcessResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    if (::mount(var.c_str(), "/var", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
    if (ignore_sigchld) ::signal(SIGCHLD, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  testing::read_outputs(out[0], err[0], result);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A tool directory of shell scripts.
void write_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  HostRoot::write(dir / name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(dir / name, fs::perms::owner_all);
}

// cleanup says what it could not restore and keeps it for the next try, also when SIGCHLD was ignored by
// whoever started it (every failed tool read as a success then); a restore entry of a service that no longer
// exists is dropped, said so, and does not fail cleanup for ever.
TEST(Client, CleanupTellsTheTruthAlsoWithSigchldIgnored) {
  TOVRA_NEEDS_ROOT("a private mount");
  for (bool ignore_sigchld : {false, true}) {
    SCOPED_TRACE(ignore_sigchld ? "SIGCHLD ignored" : "SIGCHLD default");
    HostRoot root;
    // As root the client takes tools and settings only from where nobody but root can write: not under /tmp.
    std::string own_pattern = (fs::current_path() / "cleanup-tools-XXXXXX").string();
    ASSERT_NE(::mkdtemp(own_pattern.data()), nullptr);
    const fs::path own = own_pattern;
    struct Remove {
      fs::path dir;
      ~Remove() { fs::remove_all(dir); }
    } remove_own{own};
    const fs::path tools = own / "tools";
    for (const char* tool : {"route", "ifconfig", "netstat", "scutil", "dscacheutil", "killall"}) {
      write_tool(tools, tool, "exit 0");
    }
    const std::string list = "printf 'An asterisk (*) denotes that a network service is disabled.\\nWi-Fi\\n'";
    write_tool(tools, "networksetup",
               "case \"$1\" in\n"
               "  -listallnetworkservices) " +
                   list +
                   " ;;\n"
                   "  -setdnsservers) echo '** Error: The parameters were not valid.' >&2; exit 4 ;;\n"
                   "esac");
    const fs::path settings = own / "settings.json";
    HostRoot::write(settings, fmt::format(R"({{"tool_dir": "{}"}})", tools.string()));
    const fs::path restore = root.files().restore_file;
    HostRoot::write(restore, R"([{"service":"Wi-Fi","dns":["198.18.2.53"],"ipv6":"Automatic"},)"
                             R"({"service":"Gone","dns":[],"ipv6":""}])");

    auto failed = client_on_host(root, settings, {"cleanup"}, ignore_sigchld);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err,
              "  !!  network service \"Gone\" no longer exists: its saved DNS settings were dropped\n"
              "  !!  Cleanup failed: restore system DNS: could not restore the network settings of Wi-Fi: "
              "networksetup -setdnsservers Wi-Fi 198.18.2.53 failed: ** Error: The parameters were not valid.\n");
    EXPECT_EQ(HostRoot::read(restore), R"([{"service":"Wi-Fi","dns":["198.18.2.53"],"ipv6":"Automatic"}])");

    // The tool works again: the next cleanup finishes the job.
    write_tool(tools, "networksetup", "exit 0");
    auto cleaned = client_on_host(root, settings, {"cleanup"}, ignore_sigchld);
    EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, ":: Cleaned up Tovra routes and DNS.\n");
    EXPECT_EQ(cleaned.err, "");
    EXPECT_FALSE(HostRoot::read(restore));
  }
}

// Settings whose edges and registration API are addresses of the test's range, which nothing in a namespace
// of the test's own (only a loopback) can reach.
fs::path unreachable_settings(const HostRoot& root) {
  const fs::path settings = root.path() / "settings.json";
  HostRoot::write(settings, R"({"edge_addresses": ["198.18.1.2"], "edge_prefix": "198.18.1.0/24",)"
                            R"( "registration_api_host": "198.18.3.1", "zero_trust_api_host": "198.18.3.2",)"
                            R"( "registration_api_tunnel_ip": "198.18.3.3"})");
  return settings;
}

// prepare that could enroll nothing, or whose --bind names no interface, fails and says why. It runs in a
// namespace of its own with only a loopback, and its edges and registration API are addresses of the test's
// range: nothing it tries can leave the namespace.
TEST(Client, PrepareThatEnrolledNothingSaysWhyAndFails) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = netns::NetNs::create("prepare");
  ASSERT_TRUE(ns) << ns.error().one_line();
  HostRoot root;
  const fs::path settings = unreachable_settings(root);
  ::setenv("TOVRA_SETTINGS", settings.c_str(), 1);
  const fs::path state = root.path() / "state";
  auto prepared = ns->run([&] {
    return testing::run_process({TOVRA_CLIENT_BIN, "prepare", "--state-dir", state.string()});
  });
  const fs::path unbound = root.path() / "unbound";
  auto bad_bind = ns->run([&] {
    return testing::run_process({TOVRA_CLIENT_BIN, "prepare", "--bind", "nosuch0", "--state-dir", unbound.string()});
  });
  ::unsetenv("TOVRA_SETTINGS");

  EXPECT_EQ(prepared.exit_code, 1);
  EXPECT_EQ(prepared.out, "");
  EXPECT_THAT(prepared.err, ::testing::StartsWith("Error: device enrollment failed, so no warp.json was saved\n\n"
                                                  "Caused by:\n    0: through a bootstrap MASQUE session: "));
  EXPECT_THAT(prepared.err, ::testing::HasSubstr("\n    1: directly: "));
  EXPECT_FALSE(fs::exists(state / "warp.json"));
  EXPECT_TRUE(fs::exists(state / "device_id"));  // what it managed stays done

  EXPECT_EQ(bad_bind.exit_code, 1);
  EXPECT_EQ(bad_bind.out, "");
  EXPECT_EQ(bad_bind.err, "Error: --bind \"nosuch0\" names no network interface\n");
  EXPECT_FALSE(fs::exists(unbound));
}

// prepare with a warp.json in the state directory keeps it: it enrolls nothing (which here would fail), leaves the
// file as it was and succeeds even though the scan reaches nothing.
TEST(Client, PrepareKeepsAStoredWarpJson) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = netns::NetNs::create("prepare-kept");
  ASSERT_TRUE(ns) << ns.error().one_line();
  HostRoot root;
  const fs::path settings = unreachable_settings(root);
  const fs::path state = root.path() / "state";
  const std::string stored = R"({ "private_key": "c3RvcmVk",  "endpoint_pub_key": "cHVi", "id": "t-stored" })";
  HostRoot::write(state / "warp.json", stored);
  ::setenv("TOVRA_SETTINGS", settings.c_str(), 1);
  auto prepared = ns->run([&] {
    return testing::run_process({TOVRA_CLIENT_BIN, "prepare", "--state-dir", state.string()});
  });
  ::unsetenv("TOVRA_SETTINGS");

  EXPECT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_EQ(prepared.out, "");
  EXPECT_EQ(prepared.err, "");
  EXPECT_EQ(HostRoot::read(state / "warp.json"), stored);
  EXPECT_TRUE(fs::exists(state / "device_id"));
}

}  // namespace
}  // namespace tovra::cli
