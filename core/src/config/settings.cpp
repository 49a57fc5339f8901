/*
 * Lays one optional JSON file over compiled-in defaults and keeps the result for the whole
 * process. A load goes from the environment variable through a size-limited file read and a
 * depth-limited parse to apply_overrides, which writes into a fresh copy of the defaults, so a
 * failure part way leaves the settings in force untouched. init_settings() stores the first
 * successful load in g_settings under g_mutex, and replace_settings() overwrites it. settings()
 * hands out a reference into that shared object, so it must not be replaced while a reader still
 * uses the reference.
 */
#include "config/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/ipv4.hpp"
#include "base/read_file.hpp"
#include "config/platform.hpp"
#include "config/record.hpp"

namespace tovra {

// Sets each field except tool_dir, which stays empty and so selects the standard macOS tool
// locations.
Settings Settings::defaults() {
  Settings s;
  s.edge_addresses = {"162.159.198.3",   "162.159.198.10", "162.159.198.50",
                      "162.159.198.100", "162.159.198.4",  "162.159.198.2"};
  s.masque_snis = {"speed.cloudflare.com", "cdnjs.cloudflare.com"};
  s.inner_sni = "apple.com";
  s.connect_ip_host = "cloudflareaccess.com";
  s.ca_file = std::string(kPlatformDefaults.ca_file);
  s.edge_prefix = "162.159.198.0/24";
  s.registration_api_host = "api.cloudflareclient.com";
  s.zero_trust_api_host = "zero-trust-client.cloudflareclient.com";
  s.registration_api_tunnel_ip = "162.159.138.105";
  s.enroll_fallback_edge = "162.159.198.2";
  s.dns_servers = {"1.1.1.1", "8.8.8.8"};
  s.trace = {.ip = "1.1.1.1", .port = 443, .host = "one.one.one.one", .path = "/cdn-cgi/trace"};
  // A throw-away key pair of the right forms; a real installation supplies its own bootstrap credentials.
  s.bootstrap = {
      .private_key =
          "MGsCAQEEIGS64egbz89j3HVE1teY4K/s4Rn+f5ePxnyeBn1W0YwhoUQDQgAE1UvAogip43ZGvUH2JrsoKLofDZUD"
          "Jg1EAnV8JCxjSLMCcfna35epg8l4/CFoDwoTAqNNd0ctWFaATTrAh22WCQ==",
      .endpoint_v4 = "162.159.198.2",
      .endpoint_v6 = "[2606:4700:103::2]:0",
      .endpoint_pub_key =
          "-----BEGIN PUBLIC KEY-----\n"
          "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEym9m0VWyyapauwBMN7WQImRUDSEM\n"
          "bXc5aiIP/YVJ/CixcZ2Wkbrrs4q2YzOn65oWzRyjexpQkNsOnvV7CBJoig==\n"
          "-----END PUBLIC KEY-----\n",
      .id = "46d211d3-cd34-46d2-a04f-2f48df6a7c4e",
      .access_token = "a00f7309-2bf6-49f9-b7a9-da79abeca1a7",
      .ipv4 = "172.16.0.2",
      .ipv6 = "2606:4700:110:8a36:df92:102a:960:fa18",
  };
  return s;
}

namespace {

using nlohmann::json;

// Applies the keys of one JSON object to fields; each field reader throws on a wrong type.
class ObjectReader {
 public:
  // Keeps a reference to the JSON value, not a copy, so that value must outlive the reader.
  ObjectReader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
    if (!obj_.is_object()) throw std::runtime_error(fmt::format("{} must be a JSON object", where_));
  }
  // Overload resolution on T picks the matching read(). An absent key leaves `out` as it was,
  // which is how defaults survive.
  template <class T>
  ObjectReader& field(const char* key, T& out) {
    known_.push_back(key);
    if (auto it = obj_.find(key); it != obj_.end()) read(*it, out, key);
    return *this;
  }
  // Marks a key as known without reading it, for nested objects that have a reader of their own.
  ObjectReader& allow(const char* key) {
    known_.push_back(key);
    return *this;
  }
  // Must come last in the chain: a key not yet registered by field() or allow() is reported as
  // unknown.
  void finish() const {
    for (const auto& [key, _] : obj_.items()) {
      if (std::find(known_.begin(), known_.end(), key) == known_.end())
        throw std::runtime_error(fmt::format("unknown key `{}{}`", prefix(), key));
    }
  }

 private:
  // Gives messages the full key path: a bad port reads `trace.port`, while a top-level key such as
  // `edge_prefix` stands alone.
  std::string prefix() const { return where_ == "settings" ? "" : where_ + "."; }
  // Always throws, so the read() overloads can go on as if the value had been checked.
  void type_error(const char* key, const char* want) const {
    throw std::runtime_error(fmt::format("`{}{}` must be {}", prefix(), key, want));
  }
  void read(const json& v, std::string& out, const char* key) const {
    if (!v.is_string()) type_error(key, "a string");
    out = v.get<std::string>();
  }
  void read(const json& v, uint16_t& out, const char* key) const {
    // The range is tested on the 64-bit value before narrowing, since 65536 cast to uint16_t would
    // become 0. Negative numbers and fractions such as 443.0 are not unsigned integers and fail
    // too.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 65535) type_error(key, "an integer from 0 to 65535");
    out = static_cast<uint16_t>(v.get<uint64_t>());
  }
  void read(const json& v, std::vector<std::string>& out, const char* key) const {
    if (!v.is_array()) type_error(key, "an array of strings");
    // A list in the file replaces the default list instead of extending it; an empty array leaves
    // it empty.
    out.clear();
    for (const auto& e : v) {
      if (!e.is_string()) type_error(key, "an array of strings");
      out.push_back(e.get<std::string>());
    }
  }

  const json& obj_;
  std::string where_;
  std::vector<std::string> known_;
};

// Writes into `s` as it goes and throws on the first error, so the caller must discard `s` after
// an exception.
void apply_overrides(const json& root, Settings& s) {
  ObjectReader r(root, "settings");
  r.field("edge_addresses", s.edge_addresses)
      .field("masque_snis", s.masque_snis)
      .field("inner_sni", s.inner_sni)
      .field("connect_ip_host", s.connect_ip_host)
      .field("ca_file", s.ca_file)
      .field("edge_prefix", s.edge_prefix)
      .field("registration_api_host", s.registration_api_host)
      .field("zero_trust_api_host", s.zero_trust_api_host)
      .field("registration_api_tunnel_ip", s.registration_api_tunnel_ip)
      .field("enroll_fallback_edge", s.enroll_fallback_edge)
      .field("dns_servers", s.dns_servers)
      .field("tool_dir", s.tool_dir);
  // Checks the merged value, after any override has been applied.
  if (!Ipv4Prefix::parse(s.edge_prefix)) {
    throw std::runtime_error("`edge_prefix` must be an IPv4 prefix such as 162.159.198.0/24");
  }
  if (!s.tool_dir.empty() && !s.tool_dir.starts_with('/')) {
    throw std::runtime_error("`tool_dir` must be an absolute path");
  }
  // A missing object becomes an empty one, so its defaults stay; a present value of another type,
  // null included, is refused by the ObjectReader constructor. The named local keeps the JSON
  // alive for the reader.
  json trace = root.value("trace", json::object());
  ObjectReader(trace, "trace")
      .field("ip", s.trace.ip)
      .field("port", s.trace.port)
      .field("host", s.trace.host)
      .field("path", s.trace.path)
      .finish();
  json boot = root.value("bootstrap", json::object());
  ObjectReader(boot, "bootstrap")
      .field("private_key", s.bootstrap.private_key)
      .field("endpoint_v4", s.bootstrap.endpoint_v4)
      .field("endpoint_v6", s.bootstrap.endpoint_v6)
      .field("endpoint_pub_key", s.bootstrap.endpoint_pub_key)
      .field("id", s.bootstrap.id)
      .field("access_token", s.bootstrap.access_token)
      .field("ipv4", s.bootstrap.ipv4)
      .field("ipv6", s.bootstrap.ipv6)
      .finish();
  // The top-level check waits until here because both nested keys have to be registered before
  // finish() looks for strangers.
  r.allow("trace").allow("bootstrap").finish();
}

// Held while g_settings is filled or replaced, but not while callers use the reference from
// settings().
std::mutex g_mutex;
// Empty until a load succeeds or replace_settings() supplies a value.
std::optional<Settings> g_settings;

}  // namespace

namespace {

// The file's whole content, a regular file of at most kMaxSettingsFileSize bytes. With root_only the file is
// opened without following a symlink at its name and taken only when root owns it and neither group nor
// others may write it; the checks are made on the open file, so what is read is what was checked.
Result<std::string> read_settings_text(const std::string& path, SettingsTrust trust) {
  const bool root_only = trust == SettingsTrust::root_only;
  // Tells a file turned down by the ownership rules from one that could not be read, so that the
  // error can say which.
  bool refused = false;
  FileLimits limits{.max_size = kMaxSettingsFileSize, .follow_links = !root_only};
  if (root_only) {
    limits.accept = [&refused](const struct stat& st) -> Status {
      // Set first so that every early return below counts as a refusal; cleared once all checks
      // pass, so a later failure is reported as an ordinary read error.
      refused = true;
      if (S_ISLNK(st.st_mode)) return fail("it is a symbolic link");
      if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
      if (st.st_uid != 0) return fail("it is owned by user {}, not root", st.st_uid);
      // Mode 0664 has the group write bit and is refused, 0644 passes. The mask 07777 drops the
      // file type bits from the message.
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail("it is writable by group or others (mode {:04o})", st.st_mode & 07777);
      }
      refused = false;
      return {};
    };
  }
  auto text = read_regular_file(path, limits);
  if (!text) {
    if (refused) return fail(std::move(text.error()).context(fmt::format("untrusted settings file {}", path)));
    return fail(std::move(text.error()).context(fmt::format("read settings file {}", path)));
  }
  // A successful read may still carry no text. That is reported as ENOENT, so a named file that is
  // absent is an error and does not quietly fall back to the defaults.
  if (!*text) return fail(Error::from_errno(ENOENT).context(fmt::format("read settings file {}", path)));
  return std::move(**text);
}

}  // namespace

Result<Settings> load_settings_file(const std::string& path, SettingsTrust trust) {
  std::string text = TOVRA_TRY(read_settings_text(path, trust));
  Settings s = Settings::defaults();
  // The JSON library and ObjectReader report by exception; this is where both turn into a Result.
  try {
    // Refused while parsing: reading the overrides copies nested values recursively.
    auto bounded = [](int depth, json::parse_event_t event, json&) {
      // The outermost container starts at depth 0, so kMaxJsonDepth nested levels pass and the
      // next opening bracket throws.
      if (static_cast<size_t>(depth) >= kMaxJsonDepth &&
          (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
        throw std::runtime_error("recursion limit exceeded");
      }
      // Returning false would make the parser drop the value silently.
      return true;
    };
    apply_overrides(json::parse(text, bounded), s);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(fmt::format("invalid settings file {}", path)));
  }
  return s;
}

Result<Settings> load_settings_from_env() {
  const char* path = std::getenv("TOVRA_SETTINGS");
  // An empty variable counts as unset.
  if (path == nullptr || *path == '\0') return Settings::defaults();
  // The effective user decides, so a setuid-root process started by an ordinary user also gets the
  // strict check.
  return load_settings_file(path, ::geteuid() == 0 ? SettingsTrust::root_only : SettingsTrust::any_owner);
}

Status init_settings() {
  std::lock_guard lock(g_mutex);
  // Later calls return here without reading the environment again. A failed load leaves g_settings
  // empty, so the next call tries anew.
  if (g_settings) return {};
  auto loaded = load_settings_from_env();
  if (!loaded) return fail(loaded.error());
  g_settings = std::move(*loaded);
  return {};
}

const Settings& settings() {
  // Also covers settings placed by replace_settings() beforehand: init_settings() finds a value
  // and loads nothing.
  if (auto st = init_settings(); !st) {
    std::fprintf(stderr, "%s\n", st.error().report().c_str());
    std::exit(1);
  }
  return *g_settings;
}

void replace_settings(Settings s) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(s);
}

// Returns a copy, which stays valid after replace_settings().
std::string default_inner_sni() { return settings().inner_sni; }

}  // namespace tovra
