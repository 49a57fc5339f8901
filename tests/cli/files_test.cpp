/*
 * Runs replace_file against a real temporary directory and then inspects the inodes it leaves:
 * content, mode, owner, and which names remain. Each test seeds the directory through HostRoot,
 * hands replace_file an AtomicWrite from private_write, and reads the result back with lstat, stat
 * or a directory listing. The tests that give files to another user need root; the failure test
 * passes no owner and runs without it.
 */
#include "tun/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "root/needs_root.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::HostRoot;

AtomicWrite private_write(const fs::path& temp, std::optional<FileOwner> owner) {
  return {.temp = temp, .mode = 0600, .sync = true, .owner = owner};
}

TEST(ReplaceFile, SetsExactlyTheModeAndOwnerAsked) {
  TOVRA_NEEDS_ROOT("files handed to another user");
  HostRoot root;
  fs::path target = root.path() / "warp.json";
  HostRoot::write(target, "old content, longer than the new");
  ::chmod(target.c_str(), 0644);
  mode_t saved = ::umask(0277);  // would take the owner's write bit away from a plain create
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test. Under it a plain create with 0600 would give 0600 & ~0277 = 0400, so the 0600 checked
  // below needs the mode to be set explicitly.
  Status st = replace_file(target, "new", private_write(root.path() / "warp.tmp", FileOwner{65534, 65533}));
  ::umask(saved);
  ASSERT_TRUE(st) << st.error().one_line();
  EXPECT_EQ(HostRoot::read(target), "new");
  struct stat sb {};
  ASSERT_EQ(::lstat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(sb.st_uid, 65534u);
  EXPECT_EQ(sb.st_gid, 65533u);
  // The temporary file must be gone after success; a leftover warp.tmp would show up in this list.
  EXPECT_EQ(HostRoot::entries(root.path()), (std::vector<std::string>{"var", "warp.json"}));
}

// Someone who can write into the directory plants links at the target's name and at the temporary name; root
// writes through neither, and hands neither's target to anyone.
TEST(ReplaceFile, LinksPlantedAtEitherNameAreReplacedNotFollowed) {
  TOVRA_NEEDS_ROOT("files handed to another user");
  HostRoot root;
  fs::path victim = root.path() / "victim";
  HostRoot::write(victim, "root's file");
  ::chmod(victim.c_str(), 0644);
  fs::path target = root.path() / "device_id";
  fs::path temp = root.path() / "device_id.tmp";
  fs::create_symlink(victim, target);
  // A hard link is no symlink, so refusing to follow links is not enough here: writing to or
  // chowning the existing temp file would change victim's own inode.
  fs::create_hard_link(victim, temp);

  ASSERT_TRUE(replace_file(target, "tovra-1\n", private_write(temp, FileOwner{65534, 65534})));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(HostRoot::read(target), "tovra-1\n");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(HostRoot::read(victim), "root's file");
  struct stat sb {};
  ASSERT_EQ(::stat(victim.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 0u);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST(ReplaceFile, FailuresReturnTheSystemErrorAndLeaveNothingBehind) {
  HostRoot root;
  auto missing = replace_file(root.path() / "no" / "such", "x", private_write(root.path() / "no" / "t", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "No such file or directory (os error 2)");
  fs::create_directory(root.path() / "taken");  // a directory cannot be replaced by a file
  // The final step onto a directory fails, by which time a temporary file may exist; the listing
  // below proves taken.tmp does not survive.
  auto taken = replace_file(root.path() / "taken", "x", private_write(root.path() / "taken.tmp", {}));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().one_line(), "Is a directory (os error 21)");
  EXPECT_EQ(HostRoot::entries(root.path()), (std::vector<std::string>{"taken", "var"}));
}

}  // namespace
}  // namespace tovra::cli
