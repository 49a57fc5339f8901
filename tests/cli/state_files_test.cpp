#include "main/state_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

// g++ 12 at -O1 (the sanitizer builds) reports the regex compiler's states as moved from an uninitialized
// std::function: a false report from inside libstdc++.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "config/settings.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::HostRoot;

ProcessIdentity plain_root() {
  return {.euid = 0, .env = [](std::string_view) { return std::optional<std::string>(); }, .home_of = {}};
}

LocationConfig location(std::string code, std::string address) {
  LocationConfig l;
  l.code = std::move(code);
  l.direct_address = std::move(address);
  return l;
}

class StateFiles : public ::testing::Test {
 protected:
  HostRoot root_;
  std::string dir_ = (root_.path() / ".tovra").string();
  fs::path file(std::string_view name) const { return fs::path(dir_) / name; }
};

TEST_F(StateFiles, DeviceIdIsMadeOnceAndKept) {
  auto id = load_or_create_device_id(dir_, plain_root());
  ASSERT_TRUE(id) << id.error().one_line();
  EXPECT_TRUE(std::regex_match(*id, std::regex("tovra-[0-9a-f]{24}"))) << *id;
  EXPECT_EQ(HostRoot::read(file("device_id")), *id + "\n");
  EXPECT_EQ(HostRoot::mode(file("device_id")), 0600u);
  EXPECT_EQ(HostRoot::mode(dir_), 0700u);
  EXPECT_EQ(load_or_create_device_id(dir_, plain_root()), *id);

  HostRoot::write(file("device_id"), "  tovra-mine \n");
  EXPECT_EQ(load_or_create_device_id(dir_, plain_root()), "tovra-mine");
  HostRoot::write(file("device_id"), " \n");
  auto fixed = [](void* buffer, size_t n) {
    std::memset(buffer, 0xab, n);
    return 0;
  };
  EXPECT_EQ(load_or_create_device_id(dir_, plain_root(), fixed), "tovra-abababababababababababab");

  fs::remove(file("device_id"));
  auto broken = [](void*, size_t) {
    errno = ENOSYS;
    return -1;
  };
  auto failed = load_or_create_device_id(dir_, plain_root(), broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "getrandom failed: Function not implemented (os error 38)");
}

TEST(PskFile, NameJoinsCodeAndAddressWithEveryOtherCharacterReplaced) {
  struct Case {
    const char* code;
    const char* address;
    const char* want;
  } cases[] = {
      {"pl", "203.0.113.7:8443", "psk_pl_203_0_113_7_8443.hex"},
      {"x", "[2001:db8::1]:443", "psk_x__2001_db8__1__443.hex"},
      {"fi", "exit-é.example:443", "psk_fi_exit___example_443.hex"},
      {"fi", "😀", "psk_fi__.hex"},
  };
  for (const auto& c : cases) EXPECT_EQ(psk_file_name(location(c.code, c.address)), c.want) << c.address;
  EXPECT_FALSE(psk_file_name(location("../x", "203.0.113.7:8443")));
}

TEST_F(StateFiles, LocationKeyIsExactly32BytesOfHex) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto fi = location("fi", "203.0.113.7:8443");
  fs::create_directories(dir_);
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {hex + "\n", true},  {" \t" + hex + "\r\n", true},     {hex.substr(2), false},
      {hex + "00", false}, {hex.substr(0, 63) + "g", false}, {"", false},
  };
  for (const auto& c : cases) {
    HostRoot::write(file("psk_fi_203_0_113_7_8443.hex"), c.text);
    auto key = load_location_psk(dir_, fi);
    EXPECT_EQ(key.has_value(), c.found) << c.text;
    if (key) {
      EXPECT_EQ(hex_encode_upper(key->view()), "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    }
  }
  EXPECT_FALSE(load_location_psk(dir_, location("de", "203.0.113.7:8443")));
  EXPECT_FALSE(load_location_psk(dir_, location("..", "203.0.113.7:8443")));
}

TEST_F(StateFiles, EdgeCacheReadsBothFormsAndFallsBackToTheDefaults) {
  const auto defaults = HelsinkiCache::defaults();
  EXPECT_EQ(defaults.preferred, std::nullopt);
  EXPECT_EQ(defaults.endpoints, settings().edge_addresses);
  EXPECT_EQ(load_helsinki_cache(dir_), defaults);  // no file

  fs::create_directories(dir_);
  struct Case {
    const char* text;
    HelsinkiCache want;
  } cases[] = {
      {R"({"preferred": "198.18.1.3", "endpoints": ["198.18.1.3", "198.18.1.4"], "other": 1})",
       {"198.18.1.3", {"198.18.1.3", "198.18.1.4"}}},
      {R"({"preferred": "198.18.1.3"})", {"198.18.1.3", {}}},
      {R"(["198.18.1.3", ["198.18.1.10"]])", {"198.18.1.3", {"198.18.1.10"}}},
      {R"({"preferred": null, "endpoints": []})", defaults},
      {R"({"preferred": "a", "preferred": "b"})", defaults},
      {R"(["a", [], 3])", defaults},
      {"{", defaults},
      {"\xff", defaults},
  };
  for (const auto& c : cases) {
    HostRoot::write(file("helsinki.json"), c.text);
    EXPECT_EQ(load_helsinki_cache(dir_), c.want) << c.text;
  }
}

TEST_F(StateFiles, EdgeCacheIsSavedAsPrettyJsonWithoutAFinalLineFeed) {
  ASSERT_TRUE(save_helsinki_cache(dir_, {std::nullopt, {"198.18.1.3", "198.18.1.10"}}, plain_root()));
  EXPECT_EQ(HostRoot::read(file("helsinki.json")),
            "{\n  \"preferred\": null,\n  \"endpoints\": [\n    \"198.18.1.3\",\n    \"198.18.1.10\"\n  ]\n}");
  EXPECT_EQ(HostRoot::mode(file("helsinki.json")), 0600u);
  ASSERT_TRUE(save_helsinki_cache(dir_, {"198.18.1.3", {}}, plain_root()));
  EXPECT_EQ(HostRoot::read(file("helsinki.json")), "{\n  \"preferred\": \"198.18.1.3\",\n  \"endpoints\": []\n}");
  EXPECT_EQ(load_helsinki_cache(dir_), (HelsinkiCache{"198.18.1.3", {}}));
}

TEST_F(StateFiles, WarpCredentialsRoundTripAndBadFilesReadAsNone) {
  EXPECT_EQ(load_saved_warp(dir_), std::nullopt);
  WarpCredentials credentials = WarpCredentials::bootstrap_seed(settings());
  credentials.id = "device-1";
  ASSERT_TRUE(save_warp(dir_, credentials, plain_root()));
  EXPECT_EQ(HostRoot::read(file("warp.json")), write_warp_credentials_pretty(credentials));
  EXPECT_EQ(HostRoot::mode(file("warp.json")), 0600u);
  EXPECT_EQ(load_saved_warp(dir_), credentials);
  for (const char* bad : {"", "{}", "{\"private_key\": 1}", "not json"}) {
    HostRoot::write(file("warp.json"), bad);
    EXPECT_EQ(load_saved_warp(dir_), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tovra::cli
