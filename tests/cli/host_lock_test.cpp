// The host lock: one client at a time, a lock that dies with its holder, a lock file that cannot be steered,
// and the tools a killed client left running, which hold the lock until they end or are ended.
#include "tun/host_lock.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/host_root.hpp"
#include "main/commands.hpp"
#include "tun/process_runner.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostRoot;

// A client of its own process: it takes the lock, says so through a pipe, runs `then` and waits to be killed.
class Holder {
 public:
  // The fork gives the lock a holder with a pid of its own. The constructor returns only once the
  // child has written its byte or ended, so taken() is settled by then. A child that fails to
  // acquire exits, the read sees the end of the pipe instead of a byte, and taken() is false.
  Holder(const fs::path& file, std::function<void(const std::shared_ptr<HostLock>&)> then = nullptr) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto lock = HostLock::acquire(file);
      // _exit skips the destructors and exit handlers that the child inherited from the test
      // process through the fork.
      if (!lock) ::_exit(2);
      (void)::write(ready[1], "x", 1);
      // The byte is already sent, so the parent runs on while `then` is still at work. A test that
      // needs an effect of `then` has to wait for it.
      if (then) then(*lock);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    // The read can end on a failed child only because the parent closed its own copy of the write
    // end first; with that copy open it would block for good.
    taken_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() { kill(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  bool taken() const { return taken_; }
  // May be called twice: a test kills early and the destructor calls again. The guard matters
  // because ::kill with -1 signals every process it may reach. Waiting for the child means it is
  // gone, and its descriptors closed, when this returns.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool taken_ = false;
};

// Checks first and sleeps after, so a condition that already holds costs no delay. False comes
// only from a check that failed with the 20 seconds used up.
bool wait_until(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HostLock, ASecondClientIsRefusedWithThePidOfTheFirstAndAKilledOneBlocksNothing) {
  HostRoot root;
  const fs::path file = root.files().lock_file;
  Holder first(file);
  ASSERT_TRUE(first.taken());
  // An unreadable file counts as an empty one, which has no holder, so the comparison fails
  // instead of the test crashing.
  EXPECT_EQ(parse_host_lock_record(HostRoot::read(file).value_or("")).holder, first.pid());

  auto second = HostLock::acquire(file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().one_line(), fmt::format("another tovra-client is running (pid {})", first.pid()));

  first.kill();
  bool waited = false;
  // The callback reports a wait for leftover tools. The killed client had started none, so the
  // lock must come without a call to it.
  auto third = HostLock::acquire(file, {}, [&](std::optional<pid_t>) { waited = true; });
  ASSERT_TRUE(third) << third.error().one_line();
  EXPECT_FALSE(waited);
  const HostLockRecord record = parse_host_lock_record(HostRoot::read(file).value_or(""));
  EXPECT_EQ(record.holder, ::getpid());
  EXPECT_TRUE(record.tool_groups.empty());
}

TEST(HostLock, CleanupIsRefusedWhileAnotherClientRunsAndRunsNoTool) {
  HostRoot root;
  Holder running(root.files().lock_file);
  ASSERT_TRUE(running.taken());
  auto runner = std::make_shared<testing::FakeRunner>();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CommandContext ctx{.state_dir = (root.path() / "state").string(),
                     .sockets = {},
                     .who = ProcessIdentity::current(),
                     .tools = runner,
                     .host_files = root.files(),
                     .engine = nullptr,
                     .out = out,
                     .err = err};
  auto cleaned = run(CleanupCommand{}, ctx);
  std::fclose(out);
  std::fclose(err);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().one_line(), fmt::format("another tovra-client is running (pid {})", running.pid()));
  // The empty call list shows that the refusal came before cleanup touched the host.
  EXPECT_TRUE(runner->calls().empty());
}

TEST(HostLock, RefusesALockFileItDidNotMake) {
  HostRoot root;
  const fs::path file = root.files().lock_file;
  const fs::path other = root.path() / "shadow";
  struct Case {
    std::string name;
    std::function<void()> make;
    // Only a part of the message is compared: for the symlink and the directory the system's
    // reason follows the colon and is left open.
    std::string error;
  } cases[] = {
      {"symlink", [&] { fs::create_symlink(other, file); }, "open lock file " + file.string() + ":"},
      {"hard link", [&] { fs::create_hard_link(other, file); }, "is not a regular file of user"},
      {"directory", [&] { fs::create_directory(file); }, "open lock file " + file.string() + ":"},
      {"someone else's",
       [&] {
         HostRoot::write(file, "");
         (void)::chown(file.c_str(), 4242, 4242);
       },
       "is not a regular file of user"},
  };
  for (const auto& c : cases) {
    if (c.name == "someone else's" && ::geteuid() != 0) continue;  // only root can give a file away
    HostRoot::write(other, "root:secret\n");
    // Each case starts with no lock file. For a symlink remove_all takes the link and not its
    // target, and it also copes with the directory of an earlier case.
    fs::remove_all(file);
    c.make();
    auto lock = HostLock::acquire(file);
    ASSERT_FALSE(lock) << c.name;
    EXPECT_THAT(lock.error().one_line(), ::testing::HasSubstr(c.error)) << c.name;
    // Both links lead to `other`, so unchanged bytes there show that acquire did not write through
    // them.
    EXPECT_EQ(HostRoot::read(other), "root:secret\n") << c.name;
  }
}

// A client killed while its tool runs: the tool, in a process group of its own, outlives it and holds the lock.
// The next client waits for the tool to end, or ends it once its time is up, before it takes the lock; either
// way the tool can change nothing after that.
TEST(HostLock, TheToolsOfAKilledClientEndBeforeTheNextOneTakesTheLock) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned tools become ours to reap
  struct Case {
    std::string name;
    std::string body;
    // Long enough for the first tool to end on its own, and short for the second so that it is
    // killed soon.
    std::chrono::milliseconds stray_wait;
    bool changed;
  } cases[] = {
      {"ends by itself", "while [ ! -e go ]; do sleep 0.01; done; echo done > changed", 60s, true},
      {"hangs", "exec sleep 1000", 50ms, false},
  };
  for (const auto& c : cases) {
    HostRoot root;
    const fs::path dir = root.path() / "tools";
    fs::create_directories(dir);
    // The script moves to its own directory so that `started`, `go` and `changed` land there. `$$`
    // is its pid, and it stays valid in the hanging case because exec replaces the shell without a
    // new process.
    HostRoot::write(dir / "networksetup", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho $$ > started\n" + c.body + "\n");
    fs::permissions(dir / "networksetup", fs::perms::owner_all);
    const fs::path file = root.files().lock_file;

    // This runs in the forked child. run() is still waiting for the tool when the child is killed,
    // which leaves the tool behind.
    Holder client(file, [&](const std::shared_ptr<HostLock>& lock) {
      ProcessRunner runner(ToolPaths::in_directory(dir.string()).value());
      runner.share_host_lock(lock);
      (void)runner.run("networksetup", {});
    });
    ASSERT_TRUE(client.taken()) << c.name;
    // The shell creates the file before it writes the number, so the line feed is the sign that
    // the pid is complete.
    ASSERT_TRUE(wait_until([&] { return HostRoot::read(dir / "started").value_or("").ends_with("\n"); })) << c.name;
    const pid_t tool = std::stoi(*HostRoot::read(dir / "started"));
    // The client must not be killed before its tool is in the record, since that is where the next
    // client finds it. The group number equals the tool's pid because the tool leads its own
    // group.
    ASSERT_TRUE(wait_until([&] {
      return parse_host_lock_record(HostRoot::read(file).value_or("")).tool_groups == std::vector<pid_t>{tool};
    })) << c.name;
    // kill() resets the pid, so it is saved for the comparison below.
    const pid_t client_pid = client.pid();
    client.kill();

    std::optional<pid_t> ended;
    // The callback gets the pid of the dead client. Creating `go` here means the first tool can
    // end only after acquire has begun to wait for it; the hanging tool never looks at the file.
    auto lock = HostLock::acquire(file, {.stray_tools = c.stray_wait, .after_kill = 20s}, [&](std::optional<pid_t> p) {
      ended = p;
      HostRoot::write(dir / "go", "");
    });
    ASSERT_TRUE(lock) << c.name << ": " << lock.error().one_line();
    EXPECT_EQ(ended, client_pid) << c.name;
    int status = 0;
    // With WNOHANG a running tool would give 0. Getting its pid back shows it had ended by the
    // time the lock was handed over.
    EXPECT_EQ(::waitpid(tool, &status, WNOHANG), tool) << c.name << ": the tool still runs";
    EXPECT_EQ(HostRoot::read(dir / "changed").has_value(), c.changed) << c.name;
    EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, !c.changed) << c.name;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(HostLock, ReadsOnlyWholeRecords) {
  // A record is 16 bytes: the number right-aligned in 15 columns and a line feed. The first holds
  // the client and later ones its tool groups, where 0 marks a free slot.
  const std::string holder = fmt::format("{:>15}\n", 321);
  const std::string tool = fmt::format("{:>15}\n", 4000);
  const std::string free = fmt::format("{:>15}\n", 0);
  struct Case {
    std::string bytes;
    std::optional<pid_t> holder;
    std::vector<pid_t> tools;
  } cases[] = {
      {"", std::nullopt, {}},
      {holder, 321, {}},
      {holder + free + tool, 321, {4000}},
      {holder + tool.substr(0, 10), 321, {}},
      {std::string(16, '\0') + tool, std::nullopt, {4000}},
      {fmt::format("{:>15}\n{:>15}\n", -12, "12x4") + tool, std::nullopt, {4000}},
  };
  // A tail cut to 10 bytes is dropped. Sixteen NUL bytes, -12 or 12x4 give no number, yet the
  // records after them are still read at their own offsets, so 4000 is found.
  for (const auto& c : cases) {
    HostLockRecord record = parse_host_lock_record(c.bytes);
    EXPECT_EQ(record.holder, c.holder) << c.bytes;
    EXPECT_EQ(record.tool_groups, c.tools) << c.bytes;
  }
}

}  // namespace
}  // namespace tovra::cli
