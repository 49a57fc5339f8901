#include "main/state_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "root/as_nobody.hpp"
#include "root/needs_root.hpp"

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

// A home of alice's, as sudo finds it: the directory the state directory is made in.
fs::path alice_home(const HostRoot& root) {
  fs::path home = root.path() / "home" / "alice";
  fs::create_directories(home);
  ::chown(home.c_str(), 65534, 65533);
  ::chmod(home.c_str(), 0755);
  return home;
}

TEST(StateDir, CreatesTheDirectoryPrivateAndHandsItToTheSudoUser) {
  TOVRA_NEEDS_ROOT("files handed to another user");
  HostRoot root;
  fs::path dir = alice_home(root) / ".tovra";
  mode_t saved = ::umask(0277);  // would take the owner's write bit away from a plain mkdir
  auto made = ensure_state_dir(dir.string() + "/", sudo_alice());
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().one_line();
  auto st = stat_of(dir);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);

  // Made inside a directory that is not alice's, it stays root's: nothing of alice's appears where she could
  // not make it herself.
  fs::path in_roots = root.path() / "opt" / "tovra";
  ASSERT_TRUE(ensure_state_dir(in_roots.string(), sudo_alice()));
  EXPECT_EQ(stat_of(in_roots).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(in_roots).st_uid, 0u);
}

// `--state-dir /etc` as root, or through sudo: a directory the client did not create just now keeps its mode
// and owner, whoever runs it and whoever owns the directory.
TEST(StateDir, NeverChangesTheModeOrOwnerOfADirectoryItDidNotCreate) {
  TOVRA_NEEDS_ROOT("files handed to another user");
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool through_sudo;
  } cases[] = {
      {"etc", 0, 0755, false}, {"tmp", 0, 01777, false},      {"etc", 0, 0755, true},
      {"tmp", 0, 01777, true}, {"alices", 65534, 0755, true},
  };
  for (const auto& c : cases) {
    HostRoot root;
    fs::path dir = root.path() / c.name;
    fs::create_directory(dir);
    ::chown(dir.c_str(), c.owner, c.owner);
    ::chmod(dir.c_str(), c.mode);
    auto who = c.through_sudo ? sudo_alice() : identity(0, {});
    auto st = ensure_state_dir(dir.string(), who);
    ASSERT_TRUE(st) << st.error().one_line();
    ASSERT_TRUE(write_state_file((dir / "device_id").string(), "x\n", who));
    EXPECT_EQ(stat_of(dir).st_mode & 07777, c.mode) << c.name << " " << c.through_sudo;
    EXPECT_EQ(stat_of(dir).st_uid, c.owner) << c.name;
    EXPECT_EQ(stat_of(dir).st_gid, c.owner) << c.name;
  }
}

// Through sudo for alice, files go to alice only inside a directory of alice's, seen on the directory opened;
// a link at the state directory's name and a directory of a third user are refused, and nothing is written
// through or into them. The same holds for the credentials file that enroll writes at a path of her choice.
TEST(StateDir, HandsFilesToTheSudoUserOnlyInsideADirectoryOfTheirs) {
  TOVRA_NEEDS_ROOT("files handed to another user");
  HostRoot root;
  fs::path home = alice_home(root);
  fs::path alices = home / ".tovra";
  ASSERT_TRUE(ensure_state_dir(alices.string(), sudo_alice()));
  fs::path roots = root.path() / "etc";  // `--state-dir /etc`
  fs::create_directory(roots);
  ::chmod(roots.c_str(), 0755);
  fs::path sudoers = root.path() / "sudoers.d";  // a link to it at alice's state directory's name
  fs::create_directory(sudoers);
  ::chmod(sudoers.c_str(), 0750);
  fs::path linked = home / "linked";
  fs::create_directory_symlink(sudoers, linked);
  fs::path others = root.path() / "bob";
  fs::create_directory(others);
  ::chown(others.c_str(), 12345, 12345);
  ::chmod(others.c_str(), 0777);

  struct Case {
    fs::path dir;
    std::optional<uid_t> file_owner;  // none: refused
    std::string state_error;
    std::string output_error;
  } cases[] = {
      {alices, 65534, "", ""},
      {roots, 0, "", ""},
      {linked, std::nullopt, fmt::format("state directory {} is a symbolic link, not a directory", linked.string()),
       fmt::format("write {0}/out.json: directory {0} is a symbolic link, not a directory", linked.string())},
      {others, std::nullopt,
       fmt::format("state directory {} belongs to user 12345, neither root nor the invoking user", others.string()),
       fmt::format("write {0}/out.json: directory {0} belongs to user 12345, neither root nor the invoking user",
                   others.string())},
  };
  for (const auto& c : cases) {
    auto state = write_state_file((c.dir / "device_id").string(), "x\n", sudo_alice());
    auto output = write_private_file((c.dir / "out.json").string(), "{}", sudo_alice());
    if (c.file_owner) {
      ASSERT_TRUE(state) << state.error().one_line();
      ASSERT_TRUE(output) << output.error().one_line();
      EXPECT_EQ(stat_of(c.dir / "device_id").st_uid, *c.file_owner) << c.dir;
      EXPECT_EQ(stat_of(c.dir / "out.json").st_uid, *c.file_owner) << c.dir;
      EXPECT_EQ(stat_of(c.dir / "out.json").st_mode & 07777, 0600u) << c.dir;
    } else {
      ASSERT_FALSE(state) << c.dir;
      ASSERT_FALSE(output) << c.dir;
      EXPECT_EQ(state.error().one_line(), c.state_error);
      EXPECT_EQ(output.error().one_line(), c.output_error);
      EXPECT_EQ(ensure_state_dir(c.dir.string(), sudo_alice()).error().one_line(), c.state_error);
    }
  }
  EXPECT_TRUE(HostRoot::entries(sudoers).empty());
  EXPECT_TRUE(HostRoot::entries(others).empty());
  EXPECT_EQ(stat_of(sudoers).st_mode & 07777, 0750u);
  EXPECT_EQ(stat_of(others).st_uid, 12345u);

  auto under_file = ensure_state_dir((roots / "device_id" / ".tovra").string(), sudo_alice());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), fmt::format("create {}/device_id/.tovra", roots.string()));
}

// Someone else plants a link at a state file's name, pointing at a file of root's; the client, run as root for
// alice, replaces the link with its own file and never touches root's.
TEST(StateFile, IsReplacedWholePrivateAndNeverThroughALink) {
  TOVRA_NEEDS_ROOT("files handed to another user");
  HostRoot root;
  fs::path dir = alice_home(root) / ".tovra";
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
  fs::path roots = root.path() / ".tovra";
  ASSERT_TRUE(write_state_file((roots / "device_id").string(), "x\n", identity(0, {})));
  EXPECT_EQ(stat_of(roots / "device_id").st_uid, 0u);
}

TEST(StateFile, AFailedChangeOfOwnerIsAnError) {
  TOVRA_NEEDS_ROOT("files handed to another user");
  HostRoot root;
  fs::path home = root.path() / "home";
  fs::create_directory(home);
  ::chown(home.c_str(), 65534, 65534);
  ::chmod(root.path().c_str(), 0755);
  fs::path made = home / "made";
  fs::path dir = home / "kept";
  fs::create_directory(dir);
  ::chown(dir.c_str(), 65534, 65534);
  // The process thinks it runs as root through sudo for uid 65534 and group 1, but it cannot hand anything to
  // that group.
  auto who = identity(0, {{"SUDO_UID", "65534"}, {"SUDO_GID", "1"}});
  std::string errors = tovra::testing::as_nobody([&] {
    auto dir_result = ensure_state_dir(made.string(), who);
    auto file_result = write_state_file((dir / "warp.json").string(), "{}", who);
    return (dir_result ? std::string("ok") : dir_result.error().one_line()) + "\n" +
           (file_result ? std::string("ok") : file_result.error().one_line());
  });
  EXPECT_EQ(errors, fmt::format("chown {}: Operation not permitted (os error 1)\n"
                                "write {}/warp.json: Operation not permitted (os error 1)",
                                made.string(), dir.string()));
  EXPECT_TRUE(HostRoot::entries(dir).empty());  // no temporary file left behind
}

}  // namespace
}  // namespace tovra::cli
