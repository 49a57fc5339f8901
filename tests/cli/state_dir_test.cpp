#include "main/state_dir.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::HostRoot;
using Env = std::map<std::string, std::string, std::less<>>;

ProcessIdentity identity(uint32_t euid, Env env, Env homes = {}) {
  return {
      .euid = euid,
      .env = [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      .home_of = [homes](std::string_view user) -> std::optional<std::string> {
        auto it = homes.find(user);
        if (it == homes.end()) return std::nullopt;
        return it->second;
      },
  };
}

// Root through sudo for alice (uid 65534, group 65533).
ProcessIdentity sudo_alice() {
  return identity(0, {{"SUDO_USER", "alice"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65533"}});
}

TEST(StateDir, ResolvesByOptionEnvironmentAndSudoUser) {
  const Env homes = {{"alice", "/Users/alice"}, {"bob", ""}, {"carol", "/Users/\xff"}};
  const Env home = {{"HOME", "/var/root"}};
  auto with = [](Env env, Env more) {
    env.insert(more.begin(), more.end());
    return env;
  };
  struct Case {
    std::vector<std::string> args;
    uint32_t euid;
    Env env;
    std::string want;
  } cases[] = {
      {{"tovra-client", "prepare", "--state-dir", " /tmp/s "}, 0, home, " /tmp/s "},
      {{"tovra-client", "--state-dir", "/tmp/s", "prepare"}, 0, home, "/tmp/s"},
      {{"tovra-client", "prepare", "--state-dir", "--bind"}, 0, home, "--bind"},
      // A blank value falls through, even when a later --state-dir has one.
      {{"tovra-client", "prepare", "--state-dir", " ", "--state-dir", "/tmp/later"},
       0,
       with(home, {{"TOVRA_HOME", "/opt/tovra"}}),
       "/opt/tovra"},
      {{"tovra-client", "prepare", "--state-dir"}, 0, with(home, {{"TOVRA_HOME", " "}}), "/var/root/.tovra"},
      {{"tovra-client", "prepare"}, 0, with(home, {{"SUDO_USER", "alice"}}), "/Users/alice/.tovra"},
      {{"tovra-client", "prepare"}, 501, with(home, {{"SUDO_USER", "alice"}}), "/var/root/.tovra"},
      {{"tovra-client", "prepare"}, 0, with(home, {{"SUDO_USER", "root"}}), "/var/root/.tovra"},
      {{"tovra-client", "prepare"}, 0, with(home, {{"SUDO_USER", ""}}), "/var/root/.tovra"},
      {{"tovra-client", "prepare"}, 0, with(home, {{"SUDO_USER", "nobody-here"}}), "/var/root/.tovra"},
      {{"tovra-client", "prepare"}, 0, with(home, {{"SUDO_USER", "bob"}}), "/var/root/.tovra"},
      {{"tovra-client", "prepare"}, 0, with(home, {{"SUDO_USER", "carol"}}), "/var/root/.tovra"},
      {{"tovra-client", "prepare"}, 501, {{"USERPROFILE", "C:/Users/a"}}, "C:/Users/a/.tovra"},
      {{"tovra-client", "prepare"}, 501, {{"HOME", "/home/\xff"}, {"USERPROFILE", "/p"}}, "/p/.tovra"},
      {{"tovra-client", "prepare"}, 501, {{"HOME", ""}}, ".tovra"},
      {{"tovra-client", "prepare"}, 501, {}, ".tovra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_state_dir(c.args, identity(c.euid, c.env, homes)), c.want) << fmt::format("{}", c.args.back());
  }
}

TEST(StateDir, TheSudoUserComesFromSudoUidAndSudoGid) {
  struct Case {
    uint32_t euid;
    Env env;
    std::optional<FileOwner> want;
  } cases[] = {
      {0, {{"SUDO_UID", "501"}, {"SUDO_GID", "20"}}, FileOwner{501, 20}},
      {0, {{"SUDO_UID", "+501"}, {"SUDO_GID", "+20"}}, FileOwner{501, 20}},
      {0, {{"SUDO_UID", "501"}}, FileOwner{501, 501}},
      {0, {{"SUDO_UID", "501"}, {"SUDO_GID", "staff"}}, FileOwner{501, 501}},
      {0, {{"SUDO_GID", "20"}}, std::nullopt},
      {0, {{"SUDO_UID", "4294967296"}}, std::nullopt},
      {0, {{"SUDO_UID", "-1"}}, std::nullopt},
      {0, {{"SUDO_UID", "++1"}}, std::nullopt},
      {0, {{"SUDO_UID", " 501"}}, std::nullopt},
      {501, {{"SUDO_UID", "501"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(identity(c.euid, c.env).sudo_owner(), c.want);
  EXPECT_EQ(identity(0, {{"SUDO_UID", "501"}}).invoking_uid(), 501u);
  EXPECT_EQ(identity(0, {}).invoking_uid(), 0u);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(StateDir, CreatesTheDirectoryPrivateAndHandsItToTheSudoUser) {
  HostRoot root;
  fs::path dir = root.path() / "home" / "alice" / ".tovra";
  ASSERT_TRUE(ensure_state_dir(dir.string() + "/", sudo_alice()));
  auto st = stat_of(dir);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);

  // The invoking user's own directory is made private again.
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ensure_state_dir(dir.string(), sudo_alice()));
  EXPECT_EQ(stat_of(dir).st_mode & 07777, 0700u);
}

TEST(StateDir, LeavesAloneWhatIsNeitherItsOwnNorTheInvokingUsers) {
  HostRoot root;
  fs::path others = root.path() / "shared";
  fs::create_directory(others);
  ::chmod(others.c_str(), 0755);
  ::chown(others.c_str(), 12345, 12345);
  ASSERT_TRUE(ensure_state_dir(others.string(), sudo_alice()));
  auto st = stat_of(others);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 12345u);

  // A symlinked state directory is used, and neither the link nor what it points to is changed.
  fs::path target = root.path() / "etc";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::path link = root.path() / ".tovra";
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(ensure_state_dir(link.string(), sudo_alice()));
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(target).st_uid, 0u);

  HostRoot::write(root.path() / "file", "x");
  auto under_file = ensure_state_dir((root.path() / "file" / ".tovra").string(), sudo_alice());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), fmt::format("create {}/file/.tovra", root.path().string()));
}

// Someone else plants a link at a state file's name, pointing at a file of root's; the client, run as root for
// alice, replaces the link with its own file and never touches root's.
TEST(StateFile, IsReplacedWholePrivateAndNeverThroughALink) {
  HostRoot root;
  fs::path dir = root.path() / ".tovra";
  ASSERT_TRUE(ensure_state_dir(dir.string(), sudo_alice()));
  fs::path victim = root.path() / "master.passwd";
  HostRoot::write(victim, "root:*:0:0::0:0:System Administrator:/var/root:/bin/sh\n");
  ::chmod(victim.c_str(), 0600);
  fs::path planted = dir / "warp.json";
  fs::create_symlink(victim, planted);
  ::lchown(planted.c_str(), 12345, 12345);  // put there by a second user

  ASSERT_TRUE(write_state_file(planted.string(), "{}", sudo_alice()));
  auto st = stat_of(planted);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(HostRoot::read(planted), "{}");
  auto v = stat_of(victim);
  EXPECT_EQ(v.st_uid, 0u);
  EXPECT_EQ(v.st_mode & 07777, 0600u);
  EXPECT_EQ(HostRoot::read(victim), "root:*:0:0::0:0:System Administrator:/var/root:/bin/sh\n");
  EXPECT_EQ(HostRoot::entries(dir), std::vector<std::string>{"warp.json"});

  // Without sudo the files stay the writer's.
  ASSERT_TRUE(write_state_file((dir / "device_id").string(), "x\n", identity(0, {})));
  EXPECT_EQ(stat_of(dir / "device_id").st_uid, 0u);
}

// Runs f in a child process that has become uid/gid 65534, and returns what it wrote to the pipe.
template <class F>
std::string as_unprivileged_user(F f) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string text = f();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(StateFile, AFailedChangeOfOwnerIsAnError) {
  HostRoot root;
  fs::path dir = root.path() / ".tovra";
  fs::create_directory(dir);
  ::chown(dir.c_str(), 65534, 65534);
  ::chmod(root.path().c_str(), 0755);
  // The process thinks it runs as root through sudo for uid 12345, but it cannot hand anything to that user.
  auto who = identity(0, {{"SUDO_UID", "12345"}});
  std::string errors = as_unprivileged_user([&] {
    auto dir_result = ensure_state_dir(dir.string(), identity(0, {{"SUDO_UID", "65534"}, {"SUDO_GID", "1"}}));
    auto file_result = write_state_file((dir / "warp.json").string(), "{}", who);
    return (dir_result ? std::string("ok") : dir_result.error().one_line()) + "\n" +
           (file_result ? std::string("ok") : file_result.error().one_line());
  });
  EXPECT_EQ(errors, fmt::format("chown {0}: Operation not permitted (os error 1)\n"
                                "write {0}/warp.json: Operation not permitted (os error 1)",
                                dir.string()));
  EXPECT_TRUE(HostRoot::entries(dir).empty());  // no temporary file left behind
}

}  // namespace
}  // namespace tovra::cli
