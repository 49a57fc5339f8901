// The temporary names of the atomic writes, and the removal of those that a killed writer left: exactly the
// names the writers make, of writers that are gone, and nothing else.
#include "tun/temp_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "main/state_files.hpp"
#include "tun/files.hpp"
#include "tun/host_state_files.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::HostRoot;
using ::testing::UnorderedElementsAre;

TEST(TempNames, TheSweepKnowsExactlyTheNamesTheWritersMake) {
  constexpr TempPattern host = HostStateFiles::kTemp;
  constexpr TempPattern resolver = HostStateFiles::kResolverTemp;
  constexpr TempPattern state = kStateFileTemp;
  struct Case {
    TempPattern pattern;
    std::string name;
    std::string stem;  // empty: not a temporary name of the pattern
    pid_t pid = 0;
  } cases[] = {
      {host, "tovra-net-restore.tmp.123", "tovra-net-restore", 123},
      {host, "tovra-resolver-xn--p1ai.tmp.9", "tovra-resolver-xn--p1ai", 9},
      {host, "tovra-net-restore.tmp.123-4", ""},
      {host, "tovra-net-restore.tmp.0123", ""},
      {host, "tovra-net-restore.tmp.0", ""},
      {host, "tovra-net-restore.tmp.", ""},
      {host, "tovra-net-restore.tmp.12x", ""},
      {host, "tovra-net-restore.tmp.99999999999", ""},
      {host, "tovra-net-restore.json", ""},
      {host, ".tmp.5", ""},
      {resolver, "ru.tovra-42", "ru", 42},
      {resolver, "ru.tovra-42-1", ""},
      {resolver, "ru.tovra--42", ""},
      {state, "warp.tovra-77-0", "warp", 77},
      {state, "psk_pl_198_18_5_1_8443.tovra-5-12", "psk_pl_198_18_5_1_8443", 5},
      {state, "warp.tovra-77", ""},
      {state, "warp.tovra-77-", ""},
      {state, "warp.tovra-77-01", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_temp_name(c.name, c.pattern);
    if (c.stem.empty()) {
      EXPECT_FALSE(parsed) << c.name;
    } else {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(parsed->stem, c.stem) << c.name;
      EXPECT_EQ(parsed->pid, c.pid) << c.name;
    }
  }
  // What the writers make, the sweep reads back.
  for (auto [target, pattern] : {std::pair{fs::path("/var/db/tovra-net-restore.json"), host},
                                 std::pair{fs::path("/etc/resolver/xn--p1ai"), resolver},
                                 std::pair{fs::path("/home/u/.tovra/warp.json"), state}}) {
    auto parsed = parse_temp_name(temp_path(target, pattern, 3).filename().string(), pattern);
    ASSERT_TRUE(parsed) << target;
    EXPECT_EQ(parsed->stem, file_stem(target));
    EXPECT_EQ(parsed->pid, ::getpid());
  }
}

// A state directory that killed writes left copies of warp.json and a device key in, among files that
// must stay: a live writer's, this process's own, other names, a directory and a symlink.
TEST(StaleTemps, OnlyRegularFilesOfOurNamesByWritersThatAreGoneGo) {
  HostRoot root;
  const fs::path dir = root.path() / "state";
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  for (const std::string& name :
       {"warp.tovra-" + dead + "-0", "psk_pl_1_2_3_4_443.tovra-" + dead + "-3", "warp.tovra-" + live + "-0",
        "warp.tovra-" + self + "-0", "warp.tovra-" + dead, "notes.tovra-" + dead + "-0", std::string("warp.json")}) {
    HostRoot::write(dir / name, "{\"private_key\":\"...\"}");
  }
  fs::create_directory(dir / ("helsinki.tovra-" + dead + "-1"));
  HostRoot::write(root.path() / "victim", "x");
  fs::create_symlink(root.path() / "victim", dir / ("device_id.tovra-" + dead + "-2"));

  ASSERT_TRUE(remove_stale_state_temps(dir.string()));
  EXPECT_THAT(HostRoot::entries(dir),
              UnorderedElementsAre("device_id.tovra-" + dead + "-2", "helsinki.tovra-" + dead + "-1",
                                   "notes.tovra-" + dead + "-0", "warp.json", "warp.tovra-" + dead,
                                   "warp.tovra-" + live + "-0", "warp.tovra-" + self + "-0"));
  EXPECT_EQ(HostRoot::read(root.path() / "victim"), "x");
  EXPECT_TRUE(remove_stale_state_temps((root.path() / "none").string()));
}

}  // namespace
}  // namespace tovra::cli
