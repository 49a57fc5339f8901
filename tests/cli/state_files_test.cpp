/*
 * Exercises the small files the client keeps in its state directory: the device identifier,
 * location keys, the edge address cache and the WARP credentials. The fixture tests work in a
 * ".tovra" directory below a HostRoot; a test that plants files itself creates that directory
 * first, while the others leave that to the code under test. Written files are checked byte for
 * byte and by mode, and hand-written ones are read back to pin down what counts as valid. The
 * identifier's random source is passed in as a function, so that generated values and its failure
 * can be predicted.
 */
#include "main/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

// g++ 12 at -O1 (the sanitizer builds) reports the regex compiler's states as moved from an uninitialized
// std::function: a false report from inside libstdc++. clang has no such warning and would warn of its name.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "config/settings.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::HostRoot;

// The test's own user, not under sudo: root when the suite runs as root, and the owner of the state
// directory the test makes either way.
ProcessIdentity own_user() {
  // The environment lookup answers nullopt for every name, so variables of the real environment,
  // such as those sudo sets, do not reach the code through this identity.
  return {.euid = ::geteuid(), .env = [](std::string_view) { return std::optional<std::string>(); }, .home_of = {}};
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
  // Must stay below root_: members are initialized in the order of their declaration, and this
  // initializer calls root_.path().
  std::string dir_ = (root_.path() / ".tovra").string();
  fs::path file(std::string_view name) const { return fs::path(dir_) / name; }
};

TEST_F(StateFiles, DeviceIdIsMadeOnceAndKept) {
  auto id = load_or_create_device_id(dir_, own_user());
  ASSERT_TRUE(id) << id.error().one_line();
  EXPECT_TRUE(std::regex_match(*id, std::regex("tovra-[0-9a-f]{24}"))) << *id;
  EXPECT_EQ(HostRoot::read(file("device_id")), *id + "\n");
  EXPECT_EQ(HostRoot::mode(file("device_id")), 0600u);
  EXPECT_EQ(HostRoot::mode(dir_), 0700u);
  // The same value from a second call, made with the ordinary random source, shows that the file
  // was read and not written anew.
  EXPECT_EQ(load_or_create_device_id(dir_, own_user()), *id);

  // An identifier put there by hand need not have the generated form of 24 hex digits. The blanks
  // and the line feed around it are trimmed.
  HostRoot::write(file("device_id"), "  tovra-mine \n");
  EXPECT_EQ(load_or_create_device_id(dir_, own_user()), "tovra-mine");
  HostRoot::write(file("device_id"), " \n");
  // Fills the buffer with 0xab and reports success. The 24 hex digits of an identifier stand for
  // 12 bytes, so the result is "ab" twelve times. The blank file written just before counts as
  // having no identifier, which is why the source is asked at all.
  auto fixed = [](void* buffer, size_t n) {
    std::memset(buffer, 0xab, n);
    return 0;
  };
  EXPECT_EQ(load_or_create_device_id(dir_, own_user(), fixed), "tovra-abababababababababababab");

  // Without this step the identifier saved above would be returned and the broken source never
  // called.
  fs::remove(file("device_id"));
  auto broken = [](void*, size_t) {
    // The error text is built from errno, so the function has to set it before it returns -1. The
    // number 38 in the expected text is the value of ENOSYS on Linux.
    errno = ENOSYS;
    return -1;
  };
  auto failed = load_or_create_device_id(dir_, own_user(), broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "getrandom failed: Function not implemented (os error 38)");
}

TEST(PskFile, NameJoinsCodeAndAddressWithEveryOtherCharacterReplaced) {
  // Each character of the address that is not an ASCII letter or digit becomes one underscore, and
  // neighbours are not merged: "]:" gives two. The count goes by character and not by UTF-8 byte:
  // "-é." gives three underscores, though é takes two bytes, and the four-byte emoji gives one.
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
  // The code is not rewritten as the address is. One that holds path characters gives no name at
  // all, so it cannot lead out of the state directory.
  EXPECT_FALSE(psk_file_name(location("../x", "203.0.113.7:8443")));
}

TEST_F(StateFiles, LocationKeyIsExactly32BytesOfHex) {
  // 64 digits for 32 bytes, with the letters in lower case in the first half and in upper case in
  // the second, so one good file covers both.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto fi = location("fi", "203.0.113.7:8443");
  fs::create_directories(dir_);
  // Blanks and line ends around the digits are allowed. The refused texts are 62 digits (31
  // bytes), 66 digits (33 bytes), the right length with a "g" at the end, and an empty file.
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {hex + "\n", true},  {" \t" + hex + "\r\n", true},     {hex.substr(2), false},
      {hex + "00", false}, {hex.substr(0, 63) + "g", false}, {"", false},
  };
  for (const auto& c : cases) {
    // This is the name psk_file_name forms from the code and address of fi, so the key is found
    // only while reader and naming rule agree.
    HostRoot::write(file("psk_fi_203_0_113_7_8443.hex"), c.text);
    auto key = load_location_psk(dir_, fi);
    EXPECT_EQ(key.has_value(), c.found) << c.text;
    if (key) {
      EXPECT_EQ(hex_encode_upper(key->view()), "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    }
  }
  // A location without a key file and one whose code is only dots both come back empty, not as an
  // error.
  EXPECT_FALSE(load_location_psk(dir_, location("de", "203.0.113.7:8443")));
  EXPECT_FALSE(load_location_psk(dir_, location("..", "203.0.113.7:8443")));
}

TEST_F(StateFiles, EdgeCacheReadsBothFormsAndFallsBackToTheDefaults) {
  const auto defaults = HelsinkiCache::defaults();
  EXPECT_EQ(defaults.preferred, std::nullopt);
  EXPECT_EQ(defaults.endpoints, settings().edge_addresses);
  EXPECT_EQ(load_helsinki_cache(dir_), defaults);  // no file

  fs::create_directories(dir_);
  // The object form goes by member name and ignores unknown members; the array form goes by
  // position, preferred first and then the endpoints. A preferred address alone is kept with an
  // empty list, but null with an empty list holds nothing usable and gives the defaults. So do a
  // repeated member, a third array element, cut-off text and a byte that is not UTF-8: a bad file
  // is never used in part.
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
  ASSERT_TRUE(save_helsinki_cache(dir_, {std::nullopt, {"198.18.1.3", "198.18.1.10"}}, own_user()));
  EXPECT_EQ(HostRoot::read(file("helsinki.json")),
            "{\n  \"preferred\": null,\n  \"endpoints\": [\n    \"198.18.1.3\",\n    \"198.18.1.10\"\n  ]\n}");
  EXPECT_EQ(HostRoot::mode(file("helsinki.json")), 0600u);
  // The second text is shorter than the first, so the exact comparison below also shows that
  // nothing of the old file is left behind it. An empty list is written as "[]" on one line.
  ASSERT_TRUE(save_helsinki_cache(dir_, {"198.18.1.3", {}}, own_user()));
  EXPECT_EQ(HostRoot::read(file("helsinki.json")), "{\n  \"preferred\": \"198.18.1.3\",\n  \"endpoints\": []\n}");
  EXPECT_EQ(load_helsinki_cache(dir_), (HelsinkiCache{"198.18.1.3", {}}));
}

TEST_F(StateFiles, WarpCredentialsRoundTripAndBadFilesReadAsNone) {
  EXPECT_EQ(load_saved_warp(dir_), std::nullopt);
  WarpCredentials credentials = WarpCredentials::bootstrap_seed(settings());
  // Changed so that the comparison after loading cannot succeed with a plain seed.
  credentials.id = "device-1";
  ASSERT_TRUE(save_warp(dir_, credentials, own_user()));
  EXPECT_EQ(HostRoot::read(file("warp.json")), write_warp_credentials_pretty(credentials));
  EXPECT_EQ(HostRoot::mode(file("warp.json")), 0600u);
  EXPECT_EQ(load_saved_warp(dir_), credentials);
  // In turn: an empty file, members missing, a member of the wrong type, and text that is no JSON.
  // None of them yields partly filled credentials.
  for (const char* bad : {"", "{}", "{\"private_key\": 1}", "not json"}) {
    HostRoot::write(file("warp.json"), bad);
    EXPECT_EQ(load_saved_warp(dir_), std::nullopt) << bad;
  }
}

// The user's state directory holds links to root's files, FIFOs, and files too large or not a label. The client
// reads none of them: a device identifier that is no label is replaced by a new one, and the other files read
// as absent. Nothing waits, and root's file is neither read nor changed.
TEST_F(StateFiles, AreReadOnlyFromSmallRegularFilesNeverThroughLinks) {
  const std::string shadow_text = "root:$6$SECRETHASH:19000:0:99999:7:::\n";
  fs::path shadow = root_.path() / "shadow";
  HostRoot::write(shadow, shadow_text);
  ::chmod(shadow.c_str(), 0600);
  auto fixed = [](void* buffer, size_t n) {
    std::memset(buffer, 0xab, n);
    return 0;
  };
  const std::string fresh = "tovra-abababababababababababab";
  const std::string label64(64, 'a');

  // plant puts something in the place of device_id, and want tells the outcome: fresh means it was
  // replaced, label64 that it was kept, and empty that the call fails. 64 characters is the
  // longest label accepted. The FIFO has no writer, so a plain blocking open for reading would
  // hang the test.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string want;
  } cases[] = {
      {"a link to root's file", [&](const fs::path& f) { fs::create_symlink(shadow, f); }, fresh},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, fresh},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }, ""},
      {"control characters", [](const fs::path& f) { HostRoot::write(f, "tovra-1\x1b]0;x\x07\n"); }, fresh},
      {"two lines", [](const fs::path& f) { HostRoot::write(f, "tovra-1\ntovra-2\n"); }, fresh},
      {"65 characters", [&](const fs::path& f) { HostRoot::write(f, label64 + "a\n"); }, fresh},
      {"64 characters", [&](const fs::path& f) { HostRoot::write(f, label64 + "\n"); }, label64},
      {"a large file", [](const fs::path& f) { HostRoot::write(f, std::string(1 << 20, 'a')); }, fresh},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    // The case before leaves a file or, after "a directory", a directory that only a recursive
    // removal is sure to clear. A link is removed itself, not its target.
    fs::remove_all(file("device_id"));
    c.plant(file("device_id"));
    auto id = load_or_create_device_id(dir_, own_user(), fixed);
    if (c.want.empty()) {  // a directory in the way cannot be replaced: an error, but no read of anything
      EXPECT_FALSE(id) << c.name;
      continue;
    }
    ASSERT_TRUE(id) << c.name << ": " << id.error().one_line();
    EXPECT_EQ(*id, c.want) << c.name;
    // symlink_status does not follow links, so this fails if the planted link is still there and
    // the new identifier was written through it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("device_id")))) << c.name;
  }
  EXPECT_EQ(HostRoot::read(shadow), shadow_text);

  // The other files: links to good files read as absent, and so do files beyond their size.
  fs::path elsewhere = root_.path() / "elsewhere";
  WarpCredentials credentials = WarpCredentials::bootstrap_seed(settings());
  HostRoot::write(elsewhere / "warp.json", write_warp_credentials_pretty(credentials));
  HostRoot::write(elsewhere / "helsinki.json", R"({"preferred": "198.18.1.3"})");
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  HostRoot::write(elsewhere / "psk_fi_203_0_113_7_8443.hex", hex);
  ASSERT_TRUE(load_saved_warp(elsewhere.string()));  // good files, read where they are
  ASSERT_EQ(load_helsinki_cache(elsewhere.string()).preferred, "198.18.1.3");
  ASSERT_TRUE(load_location_psk(elsewhere.string(), location("fi", "203.0.113.7:8443")));
  // The same files were just read successfully in their own directory, so being a link is the only
  // reason left for them to read as absent here.
  for (const char* name : {"warp.json", "helsinki.json", "psk_fi_203_0_113_7_8443.hex"}) {
    fs::create_symlink(elsewhere / name, file(name));
  }
  EXPECT_EQ(load_saved_warp(dir_), std::nullopt);
  EXPECT_EQ(load_helsinki_cache(dir_), HelsinkiCache::defaults());
  EXPECT_EQ(load_location_psk(dir_, location("fi", "203.0.113.7:8443")), std::nullopt);

  // A state directory that is itself a link is not read through either.
  fs::path linked = root_.path() / "linked";
  // The files behind this path are regular ones; only the directory part is a link.
  fs::create_directory_symlink(elsewhere, linked);
  EXPECT_EQ(load_saved_warp(linked.string()), std::nullopt);
  EXPECT_EQ(load_helsinki_cache(linked.string()), HelsinkiCache::defaults());

  // Within its size a file reads, beyond it not.
  std::string padded = write_warp_credentials_pretty(credentials);
  // Trailing spaces are valid JSON whitespace, so the text still parses and only its size matters.
  // At exactly kJsonStateFileLimit bytes it is read, and the one extra space below takes it over.
  padded += std::string(kJsonStateFileLimit - padded.size(), ' ');
  // The name is still a link from the loop above, which would read as absent whatever its content.
  fs::remove(file("warp.json"));
  HostRoot::write(file("warp.json"), padded);
  EXPECT_EQ(load_saved_warp(dir_), credentials);
  HostRoot::write(file("warp.json"), padded + " ");
  EXPECT_EQ(load_saved_warp(dir_), std::nullopt);
}

}  // namespace
}  // namespace tovra::cli
