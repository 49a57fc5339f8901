/*
 * Checks how host tools are looked up and run: ToolPaths turns a tool name into a path, and
 * ProcessRunner starts that path, hands over the arguments and collects the exit status and both
 * output streams. The ToolDir fixture writes shell scripts under the names of host tools and runs
 * them as real child processes, so a script itself reports what it was given. A failed start or
 * wait comes back as an error, while a non-zero exit, a signal or a timeout comes back as a
 * CommandOutput. Tests that change this process's signal actions or PATH put them back before a
 * check can end the test early.
 */
#include "tun/process_runner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "root/needs_root.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of small shell scripts standing in for the host tools.
class ToolDir : public ::testing::Test {
 protected:
  // The mode is replaced outright, 0700 or 0600, so the umask has no say in whether the script can
  // be executed.
  fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body, bool exec = true) {
    fs::path path = dir / name;
    testing::HostRoot::write(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  void tool(const std::string& name, const std::string& body, bool exec = true) {
    write_script(dir_, name, body, exec);
  }
  ProcessRunner runner(std::chrono::milliseconds limit = ProcessRunner::kDefaultTimeLimit) {
    return ProcessRunner(ToolPaths::in_directory(dir_.string()).value(), limit);
  }
  // For tests where the tool must start. An error is recorded as a test failure and an empty
  // CommandOutput returned, so the caller's comparisons still run; tests that expect an error call
  // the runner directly.
  CommandOutput run(std::string_view program, std::vector<std::string> args = {}) {
    auto r = runner();
    auto out = r.run(program, args);
    EXPECT_TRUE(out) << out.error().one_line();
    return out.value_or(CommandOutput{});
  }

  // Must stay declared before dir_, whose initializer reads its path.
  testing::HostRoot root_;
  fs::path dir_ = root_.path();
};

TEST(ToolPaths, KnowsTheMacosLocationsAndOnlyTheHostTools) {
  auto macos = ToolPaths::macos();
  struct Case {
    const char* tool;
    const char* path;
  } cases[] = {{"route", "/sbin/route"},         {"ifconfig", "/sbin/ifconfig"},
               {"netstat", "/usr/sbin/netstat"}, {"networksetup", "/usr/sbin/networksetup"},
               {"scutil", "/usr/sbin/scutil"},   {"dscacheutil", "/usr/bin/dscacheutil"},
               {"killall", "/usr/bin/killall"}};
  for (const auto& c : cases) EXPECT_EQ(macos.path_of(c.tool), c.path);
  EXPECT_EQ(macos.path_of("sh"), std::nullopt);
  // Names are matched whole against the known tools, so a name holding a path cannot climb out of
  // the directory.
  EXPECT_EQ(macos.path_of("../bin/sh"), std::nullopt);

  // The trailing slash of the setting is not doubled in the result.
  EXPECT_EQ(ToolPaths::in_directory("/run/lab/bin/")->path_of("route"), "/run/lab/bin/route");
  EXPECT_EQ(ToolPaths::from_setting("")->path_of("scutil"), "/usr/sbin/scutil");
  EXPECT_EQ(ToolPaths::from_setting("/opt/t")->path_of("scutil"), "/opt/t/scutil");
  EXPECT_EQ(ToolPaths::from_setting("lab/tools").error().one_line(),
            "tool directory lab/tools is not an absolute path");
}

// As root, a tool directory is taken only when nobody but root can change what runs from it: the directory,
// every directory on the way to it and to each tool, the tools, and what their symlinks lead to.
TEST(ToolPaths, AsRootTakeOnlyADirectoryThatNobodyButRootCanChange) {
  TOVRA_NEEDS_ROOT("directories that only root can change");
  // /run is root's and not writable by others (/tmp is, and is refused below).
  std::string pattern = "/run/tovra-tools-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so the pattern holds the real name
  // afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path top = pattern;
  // Sets the mode with chmod because the umask would strip bits such as the group write of 0775 at
  // creation. Returns the path as the string that the expected messages are built from.
  auto dir = [](const fs::path& p, mode_t mode, uid_t owner = 0) {
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    return p.string();
  };
  auto file = [](const fs::path& p, mode_t mode) {
    testing::HostRoot::write(p, "#!/bin/sh\n");
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // A good directory: one tool a relative symlink through "..", one a file, the others missing.
  const std::string good = dir(top / "good/tools", 0755);
  dir(top / "bin", 0755);
  file(top / "bin/route", 0755);
  fs::create_symlink("../../bin/route", top / "good/tools/route");
  file(top / "good/tools/ifconfig", 0755);
  const std::string group = dir(top / "group/tools", 0775);
  const std::string user = dir(top / "user/tools", 0755, 65534);
  dir(top / "open", 0777);
  // The directory itself is in order here; only its parent, mode 0777, makes it unacceptable.
  const std::string in_open = dir(top / "open/tools", 0755);
  const std::string tool = dir(top / "tool/tools", 0755);
  file(top / "tool/tools/netstat", 0757);
  const std::string linked = dir(top / "linked/tools", 0755);
  dir(top / "theirs", 0755, 65534);
  // The target does not exist. The link is refused for the directory it leads into, whose owner
  // could put a scutil there at any time.
  fs::create_symlink(top / "theirs/scutil", top / "linked/tools/scutil");
  // A setting that passes through this link must be judged by where it leads, so the expected
  // message names "open" and not "through".
  fs::create_symlink(top / "open", top / "through");
  // The sticky bit of /tmp does not excuse its being writable by others: mode 1777 is refused like
  // 0777.
  testing::HostRoot tmp;  // in /tmp

  struct Case {
    std::string dir;
    std::string why;  // empty: taken
  } cases[] = {
      {good, ""},
      {(top / "none/tools").string(), ""},  // only root can make it
      {group, group + " is writable by group or others (mode 0775)"},
      {user, user + " is owned by user 65534, not root"},
      {in_open, (top / "open").string() + " is writable by group or others (mode 0777)"},
      {(top / "through/tools").string(), (top / "open").string() + " is writable by group or others (mode 0777)"},
      {tool, tool + "/netstat is writable by group or others (mode 0757)"},
      {linked, (top / "theirs").string() + " is owned by user 65534, not root"},
      {tmp.path().string(), fs::temp_directory_path().string() + " is writable by group or others (mode 1777)"},
  };
  for (const auto& c : cases) {
    auto tools = ToolPaths::from_setting(c.dir, SettingsTrust::root_only);
    if (c.why.empty()) {
      ASSERT_TRUE(tools) << c.dir << ": " << tools.error().one_line();
      EXPECT_EQ(tools->path_of("route"), c.dir + "/route");
    } else {
      ASSERT_FALSE(tools) << c.dir;
      EXPECT_EQ(tools.error().one_line(), "untrusted tool directory " + c.dir + ": " + c.why);
    }
    // Not as root, any directory as before.
    EXPECT_TRUE(ToolPaths::from_setting(c.dir, SettingsTrust::any_owner)) << c.dir;
  }
  fs::remove_all(top);
}

TEST_F(ToolDir, ArgumentsArriveExactlyWithoutAShell) {
  // Brackets each argument so that empty ones and their borders stay visible, and sends the path
  // the script was started by to the other stream.
  tool("route", R"(for a in "$@"; do printf '[%s]' "$a"; done; printf '%s' "$0" >&2)");
  // Each of these would change if a shell parsed the command line: "a b" would split, "" vanish,
  // $HOME and * expand, and ;echo x run as a second command.
  auto out = run("route", {"-n", "a b", "", "$HOME", "*", ";echo x", "'q'", "\n"});
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "[-n][a b][][$HOME][*][;echo x]['q'][\n]");
  EXPECT_EQ(out.err, (dir_ / "route").string());
}

TEST_F(ToolDir, StandardInputIsEmpty) {
  // cat ends only at end of file, so a standard input left open would hold the tool until the time
  // limit.
  tool("scutil", "cat; echo end");
  EXPECT_EQ(run("scutil", {"--dns"}).out, "end\n");
}

TEST_F(ToolDir, LargeOutputOnBothStreamsIsReadWithoutBlocking) {
  // Two megabytes on standard error before anything on standard output: a runner that reads one pipe at a time
  // would wait for standard output while the tool waits for room on standard error.
  tool("netstat", "head -c 2097152 /dev/zero >&2; head -c 3145728 /dev/zero; echo tail >&2");
  auto out = run("netstat", {"-rn"});
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.out.size(), 3145728u);
  // The 5 extra bytes are "tail" and its newline, written after standard output was filled, so
  // standard error must still be read to its end.
  EXPECT_EQ(out.err.size(), 2097152u + 5);
}

TEST_F(ToolDir, ReportsExitStatusAndDeathBySignal) {
  tool("route", "echo 'route: writing to routing socket: not in table' >&2; exit 3");
  auto failed = run("route", {"-n", "delete", "-host", "1.2.3.4"});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.timed_out);
  EXPECT_EQ(failed.err, "route: writing to routing socket: not in table\n");

  // $$ is the script's own shell, so the tool dies by signal after its output is already in the
  // pipe.
  tool("killall", "echo partial; kill -9 $$");
  auto killed = run("killall", {"-HUP", "mDNSResponder"});
  EXPECT_FALSE(killed.success);
  // There is no exit code after a signal. A timeout gives -1 as well, so timed_out is what tells
  // the two apart.
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_FALSE(killed.timed_out);
  EXPECT_EQ(killed.out, "partial\n");
}

TEST_F(ToolDir, StartFailuresAreErrors) {
  auto r = runner();
  const std::vector<std::string> no_args;
  EXPECT_EQ(r.run("ifconfig", no_args).error().one_line(), "No such file or directory (os error 2)");
  // The same runner now finds a file without any execute bit, which even root cannot execute, so
  // the error changes from 2 to 13.
  tool("ifconfig", "exit 0", /*exec=*/false);
  EXPECT_EQ(r.run("ifconfig", no_args).error().one_line(), "Permission denied (os error 13)");
  EXPECT_EQ(r.run("sh", no_args).error().one_line(), "unknown host tool sh");
}

// With SIGCHLD ignored the kernel reaps the tool itself and waitpid fails: a tool that failed must not read as
// one that exited with 0.
TEST_F(ToolDir, AWaitThatCannotLearnTheStatusIsAnError) {
  tool("networksetup", "echo '** Error: The parameters were not valid.' >&2; exit 4");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ::sigaction(SIGCHLD, &ignore, &saved);
  auto r = runner();
  const std::vector<std::string> args = {"-setdnsservers", "Wi-Fi", "Empty"};
  auto out = r.run("networksetup", args);
  // run_command puts the whole command line in front of the runner's error, as the second message
  // below shows.
  auto st = run_command(r, "networksetup", args);
  ::sigaction(SIGCHLD, &saved, nullptr);
  ASSERT_FALSE(out) << "exit " << out->exit_code;
  EXPECT_EQ(out.error().one_line(), "wait for networksetup: No child processes (os error 10)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().one_line(),
            "networksetup -setdnsservers Wi-Fi Empty: wait for networksetup: No child processes (os error 10)");
}

// A stand-in "route" placed first on the caller's PATH must never run; the child gets a fixed PATH.
TEST_F(ToolDir, TheCallersPathIsNeverSearchedNorPassedOn) {
  fs::path decoy_dir = dir_ / "decoy";
  fs::create_directories(decoy_dir);
  fs::path marker = dir_ / "decoy-ran";
  write_script(decoy_dir, "route", fmt::format("touch '{}'; echo decoy", marker.string()));
  fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  // The tool calls route by its bare name, which would reach the decoy if the caller's PATH were
  // passed on. The closing exit 0 keeps the outcome of that inner call out of the result.
  write_script(tools, "route", R"(echo "real $PATH"; route -n get default 2>/dev/null; exit 0)");

  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (decoy_dir.string() + ":" + saved_path).c_str(), 1);
  ProcessRunner r(ToolPaths::in_directory(tools.string()).value(), 5s);
  const std::vector<std::string> args = {"-n", "get", "default"};
  auto out = r.run("route", args);
  ::setenv("PATH", saved_path.c_str(), 1);

  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_EQ(out->out, "real /usr/bin:/bin:/usr/sbin:/sbin\n");
  EXPECT_FALSE(fs::exists(marker));
}

// Whether a process is gone (or a zombie nobody reaps, as under a container's init).
bool process_ended(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line reads like "1234 (sleep) S 1 ...", with the state two characters after the
  // parenthesis that closes the name. The search runs from the end because a name may itself
  // contain ")".
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(ToolDir, AHungToolIsKilledWithItsChildrenAtTheTimeLimit) {
  fs::path pid_file = dir_ / "sleeper.pid";
  // The tool's own child keeps the output pipes open after the tool itself is killed.
  tool("networksetup", fmt::format("echo started; sleep 60 & echo $! > '{}'; wait", pid_file.string()));
  auto r = runner(1s);
  auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> args = {"-listnetworkserviceorder"};
  auto out = r.run("networksetup", args);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->out, "started\n");
  // Well under the child's 60 seconds: a runner that killed only the shell and then waited for the
  // pipes to close would take the full minute.
  EXPECT_LT(took, 10s);

  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The kill takes effect asynchronously and the orphan is reaped by another process, so its end
  // is polled for rather than expected at once.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!process_ended(sleeper) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(sleeper));
}

TEST_F(ToolDir, AToolThatClosesItsOutputsAndHangsIsKilledToo) {
  // Both pipes reach end of file at once while the process lives on, so the time limit has to
  // cover the wait for exit and not just the reading.
  tool("scutil", "exec >&- 2>&-; sleep 60");
  auto r = runner(300ms);
  const std::vector<std::string> args = {"--dns"};
  auto out = r.run("scutil", args);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_TRUE(out->timed_out);
}

TEST_F(ToolDir, ChildrenGetSigpipeAtItsDefaultAction) {
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, unlike a handler, so the child would inherit this
  // unless the runner resets it.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ::sigaction(SIGPIPE, &ignore, &saved);
  tool("dscacheutil", "grep SigIgn /proc/$$/status");
  auto out = run("dscacheutil", {"-flushcache"});
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(out.out.starts_with("SigIgn:")) << out.out;
  // Skips the 7 characters of "SigIgn:"; stoull passes over the tab and reads the hexadecimal
  // mask.
  uint64_t ignored = std::stoull(out.out.substr(7), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the bit tested is 0x1000.
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << out.out;
}

TEST_F(ToolDir, ServesSeveralThreadsAtOnce) {
  // The pause makes the eight runs overlap, and echoing the third argument shows whether one
  // thread received another's output.
  tool("route", R"(sleep 0.05; echo "$3")");
  auto r = runner();
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the strings are read after all have joined.
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const std::vector<std::string> args = {"-n", "get", fmt::format("10.0.0.{}", i)};
      auto out = r.run("route", args);
      outs[i] = out ? out->out : out.error().one_line();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], fmt::format("10.0.0.{}\n", i));
}

}  // namespace
}  // namespace tovra::cli
