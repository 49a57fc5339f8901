/*
 * Tests loading the settings file, from defaults and per-key errors to the checks on the file
 * itself. Content tests write JSON through a fixture and load it; the checks on ownership, type
 * and size build their own directories under the temporary directory. A load either yields
 * complete settings, with defaults for absent keys, or an error whose outer message names the file
 * and whose cause names the fault. Paths contain the process id so that test processes running at
 * once do not overwrite each other's files.
 */
#include "config/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/platform.hpp"
#include "root/needs_root.hpp"

namespace tovra {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  // Every call in a test reuses one path and replaces the earlier content, so a file must be
  // loaded before the next write. The stream is a temporary, so it is flushed and closed before
  // the path is returned.
  std::string write(const std::string& text) {
    path_ = std::filesystem::temp_directory_path() / fmt::format("tovra-settings-{}.json", ::getpid());
    std::ofstream(path_) << text;
    return path_.string();
  }
  // Also fine for a test that wrote nothing, since removing an absent file is not an error.
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(SettingsFile, MissingKeysKeepDefaults) {
  auto s = load_settings_file(write(R"({"edge_addresses": ["198.18.1.3"], "trace": {"port": 8443}})"));
  ASSERT_TRUE(s.has_value()) << s.error().one_line();
  EXPECT_EQ(s->edge_addresses, std::vector<std::string>{"198.18.1.3"});
  EXPECT_EQ(s->trace.port, 8443);
  EXPECT_EQ(s->trace.ip, "1.1.1.1");
  EXPECT_EQ(s->masque_snis, Settings::defaults().masque_snis);
  EXPECT_EQ(s->bootstrap.ipv4, "172.16.0.2");
  EXPECT_EQ(s->dns_servers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(s->tool_dir, "");
}

TEST_F(SettingsFile, EdgePrefixAndRegistrationApiAreSettings) {
  // The two host names are only checked to be non-empty, while the addresses are compared exactly,
  // so a changed default address must be changed here as well.
  const Settings d = Settings::defaults();
  EXPECT_EQ(d.edge_prefix, "162.159.198.0/24");
  EXPECT_EQ(d.registration_api_tunnel_ip, "162.159.138.105");
  EXPECT_EQ(d.enroll_fallback_edge, "162.159.198.2");
  EXPECT_FALSE(d.registration_api_host.empty());
  EXPECT_FALSE(d.zero_trust_api_host.empty());
  auto s = load_settings_file(write(R"({"edge_prefix": "198.18.1.0/24", "registration_api_host": "api.lab.test",
      "zero_trust_api_host": "zt.lab.test", "registration_api_tunnel_ip": "198.18.4.2",
      "enroll_fallback_edge": "198.18.1.2"})"));
  ASSERT_TRUE(s.has_value()) << s.error().one_line();
  EXPECT_EQ(s->edge_prefix, "198.18.1.0/24");
  EXPECT_EQ(s->registration_api_host, "api.lab.test");
  EXPECT_EQ(s->zero_trust_api_host, "zt.lab.test");
  EXPECT_EQ(s->registration_api_tunnel_ip, "198.18.4.2");
  EXPECT_EQ(s->enroll_fallback_edge, "198.18.1.2");
}

// An unknown key is an error rather than ignored, so the misspelt `edge_adresses` cannot silently
// leave the default in force. Nested keys are reported with their full path, as in `trace.port`.
TEST_F(SettingsFile, BadFilesNameTheFileAndTheFault) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {R"({"edge_addresses": "x"})", "`edge_addresses` must be an array of strings"},
      {R"({"edge_adresses": []})", "unknown key `edge_adresses`"},
      {R"({"trace": {"port": 70000}})", "`trace.port` must be an integer from 0 to 65535"},
      {R"([1,2])", "settings must be a JSON object"},
      {R"({"edge_prefix": "162.159.198.1/24"})", "`edge_prefix` must be an IPv4 prefix such as 162.159.198.0/24"},
      {R"({"tool_dir": "lab/tools"})", "`tool_dir` must be an absolute path"},
  };
  for (const auto& c : cases) {
    std::string path = write(c.text);
    auto s = load_settings_file(path);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().message(), "invalid settings file " + path);
    // Asserted before indexing, because reading the first cause of an empty list would be
    // undefined.
    ASSERT_EQ(s.error().causes().size(), 1u);
    EXPECT_EQ(s.error().causes()[0], c.cause);
  }
  // For malformed JSON only the outer message is compared; the cause is left open.
  auto broken = load_settings_file(write("{"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "invalid settings file " + path_.string());
}

TEST_F(SettingsFile, CaFileOverridesThePlatformBundle) {
  auto s = load_settings_file(write(R"({"ca_file": "/opt/roots.pem"})"));
  ASSERT_TRUE(s.has_value()) << s.error().one_line();
  EXPECT_EQ(s->ca_file, "/opt/roots.pem");
}

TEST(Settings, DefaultCaFileIsThePlatformsOwnBundle) {
  // Both platform tables are checked on whichever system runs the test; the lines after them cover
  // the one in use.
  EXPECT_EQ(kMacosDefaults.ca_file, "/etc/ssl/cert.pem");
  EXPECT_EQ(kLinuxDefaults.ca_file, "/etc/ssl/certs/ca-certificates.crt");
  const std::string ca_file = Settings::defaults().ca_file;
  EXPECT_EQ(ca_file, kPlatformDefaults.ca_file);
  EXPECT_TRUE(std::filesystem::is_regular_file(ca_file)) << ca_file;  // scripts/setup installs it
}

TEST_F(SettingsFile, NestingDeeperThanTheRecordReaderAllowsIsRefused) {
  // {"key": {"a": {"a": ... 1}}} with `levels` objects below the key.
  auto nested = [](std::string_view key, size_t levels) {
    // In the format string doubled braces stand for single ones, so the text opens with one real
    // object around the key.
    std::string text = fmt::format(R"({{"{}": )", key);
    for (size_t i = 0; i < levels; ++i) text += R"({"a": )";
    // One closing brace more than `levels`, for the outer object: 127 levels below the key make
    // 128 in all.
    return text + "1" + std::string(levels + 1, '}');
  };
  // 128 levels with the object around them are read (and refused for their type only).
  auto deepest = load_settings_file(write(nested("edge_addresses", 127)));
  ASSERT_FALSE(deepest);
  EXPECT_EQ(deepest.error().causes(), std::vector<std::string>{"`edge_addresses` must be an array of strings"});
  // 128 below the key is 129 in all, the first depth refused. The 60000-level cases put the
  // nesting under keys that take objects, where it must end in the same error and not exhaust the
  // stack.
  for (const auto& [key, levels] : {std::pair{"edge_addresses", 128}, {"trace", 60000}, {"bootstrap", 60000}}) {
    const std::string path = write(nested(key, levels));
    auto s = load_settings_file(path);
    ASSERT_FALSE(s) << key;
    EXPECT_EQ(s.error().message(), "invalid settings file " + path);
    EXPECT_EQ(s.error().causes(), std::vector<std::string>{"recursion limit exceeded"}) << key;
  }
}

// As root only a settings file that only root can have written is taken: the file itself (no symlink at
// its name), regular, root's, and writable by neither group nor others.
TEST(Settings, RootTakesOnlyARootOwnedFileThatOthersCannotWrite) {
  // Giving a file to user 65534 with chown requires root.
  TOVRA_NEEDS_ROOT("files owned by another user");
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovra-trust-{}", ::getpid());
  fs::create_directories(dir);
  const std::string body = R"({"tool_dir": "/opt/tools"})";
  auto file = [&](const std::string& name, mode_t mode, uid_t owner) {
    fs::path p = dir / name;
    std::ofstream(p) << body;
    // The mode is set explicitly because the umask may remove write bits when a file is created,
    // and the 0664 and 0646 cases depend on them.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    return p.string();
  };
  const std::string good = file("good.json", 0644, 0);
  // The link points to a file that is accepted under its own name, so only the link can cause the
  // refusal.
  fs::create_symlink(good, dir / "link.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so this case would also
  // expose a loader that hangs.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // Compared as the complete reason, including the mode in octal.
    std::string why;  // empty: taken
  } cases[] = {
      {good, ""},
      {file("readonly.json", 0400, 0), ""},
      {file("user.json", 0644, 65534), "it is owned by user 65534, not root"},
      {file("group.json", 0664, 0), "it is writable by group or others (mode 0664)"},
      {file("others.json", 0646, 0), "it is writable by group or others (mode 0646)"},
      {(dir / "link.json").string(), "it is a symbolic link"},
      {(dir / "fifo.json").string(), "it is not a regular file"},
      {dir.string(), "it is not a regular file"},
  };
  for (const auto& c : cases) {
    auto s = load_settings_file(c.path, SettingsTrust::root_only);
    if (c.why.empty()) {
      ASSERT_TRUE(s.has_value()) << c.path << ": " << s.error().one_line();
      EXPECT_EQ(s->tool_dir, "/opt/tools");
    } else {
      ASSERT_FALSE(s.has_value()) << c.path;
      EXPECT_EQ(s.error().one_line(), "untrusted settings file " + c.path + ": " + c.why);
    }
  }
  // Not as root: any owner, and a symlink is followed.
  EXPECT_TRUE(load_settings_file((dir / "user.json").string(), SettingsTrust::any_owner).has_value());
  // The same link was refused above, so the difference comes from the trust argument alone.
  EXPECT_TRUE(load_settings_file((dir / "link.json").string(), SettingsTrust::any_owner).has_value());
  fs::remove_all(dir);
}

// Only a regular file of at most kMaxSettingsFileSize bytes is read, whoever is asked to trust it: a device
// or a sparse file of 100 MB is refused before a byte of it is read.
TEST(Settings, OnlyARegularFileWithinTheSizeLimitIsRead) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovra-size-{}", ::getpid());
  fs::create_directories(dir);
  // A valid settings file padded with blanks to `size` bytes.
  auto padded = [&](const std::string& name, size_t size) {
    // `size` must be at least the length of the body; the subtraction is unsigned and would
    // otherwise wrap to a huge count.
    const std::string body = R"({"tool_dir": "/opt/tools"})";
    fs::path p = dir / name;
    std::ofstream(p) << body << std::string(size - body.size(), ' ');
    return p.string();
  };
  auto sparse = [&](const std::string& name, off_t size) {
    fs::path p = dir / name;
    // Creates the empty file that truncate then extends. The braces matter: with parentheses this
    // would declare a new stream variable named `p`.
    std::ofstream{p};
    // Extending by truncate sets the length without writing data, so 100 MB costs almost no disk
    // space.
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p.string();
  };
  const std::string too_big = fmt::format("larger than {} bytes", kMaxSettingsFileSize);
  struct Case {
    std::string path;
    std::string error;  // empty: taken
  } cases[] = {
      {padded("at-limit.json", kMaxSettingsFileSize), ""},
      {padded("over-limit.json", kMaxSettingsFileSize + 1), too_big},
      {sparse("sparse.json", off_t{100} << 20), too_big},
  };
  std::vector<SettingsTrust> trusts{SettingsTrust::any_owner};
  if (::geteuid() == 0) trusts.push_back(SettingsTrust::root_only);  // the files are root's only when root writes
  for (SettingsTrust trust : trusts) {
    for (const auto& c : cases) {
      auto s = load_settings_file(c.path, trust);
      if (c.error.empty()) {
        ASSERT_TRUE(s.has_value()) << c.path << ": " << s.error().one_line();
        EXPECT_EQ(s->tool_dir, "/opt/tools");
      } else {
        ASSERT_FALSE(s.has_value()) << c.path;
        // Size faults use the "read settings file" prefix, unlike the "untrusted settings file" of
        // the ownership checks.
        EXPECT_EQ(s.error().one_line(), "read settings file " + c.path + ": " + c.error);
      }
    }
  }
  // Not a regular file: a device that never ends is not read, even from any owner.
  auto zero = load_settings_file("/dev/zero", SettingsTrust::any_owner);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().one_line(), "read settings file /dev/zero: not a regular file");
  fs::remove_all(dir);
}

TEST(Settings, MissingFileIsAnError) {
  auto s = load_settings_file("/nonexistent/tovra.json");
  ASSERT_FALSE(s.has_value());
  // The system's error text and number are part of the message, so the expectation relies on
  // ENOENT being 2.
  EXPECT_EQ(s.error().one_line(), "read settings file /nonexistent/tovra.json: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovra
