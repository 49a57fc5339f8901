/*
 * Loads and saves the client's own small files in the state directory: the device id, the device
 * keys per location, the edge cache and the WARP credentials. Loaders go through read_text, which
 * turns a failure into absence, so a damaged file leads to a new id, the defaults or no value
 * instead of stopping the client. Saves go through write_state_file and do report errors.
 * load_warp_credentials_file stands apart: it reads a path from its caller and reports what went
 * wrong.
 */
#include "main/state_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/read_file.hpp"
#include "config/record.hpp"
#include "config/settings.hpp"
#include "config/text.hpp"
#include "crypto/encoding.hpp"
#include "tun/files.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {
namespace {

// A state file as UTF-8 text; none when it is missing, unreadable, refused or not UTF-8.
std::optional<std::string> read_text(const std::string& dir, std::string_view name, size_t max_size) {
  auto content = read_state_file(dir, name, max_size);
  // Three cases end as none: the read failed, the file is absent, or its bytes are not UTF-8. The
  // reason is dropped here, so callers cannot tell them apart.
  if (!content || !*content || !is_valid_utf8(**content)) return std::nullopt;
  return std::move(**content);
}

// Printable ASCII only, so a stored id with a line break or control character inside is replaced
// by a new one.
bool is_device_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxDeviceLabel) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
// above 'z', so no part of a multi-byte character passes.
bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

}  // namespace

Result<std::string> load_or_create_device_id(const std::string& dir, const ProcessIdentity& who,
                                             const EntropySource& entropy) {
  if (auto text = read_text(dir, "device_id", kLineStateFileLimit)) {
    if (std::string_view id = trim_white_space(*text); is_device_label(id)) return std::string(id);
  }
  // 12 random bytes make 24 hex digits, so a new id has 30 characters with its prefix. It is
  // returned only once it is saved; otherwise the next run would present itself under a different
  // one.
  Bytes random(12);
  if (entropy(random.data(), random.size()) != 0) {
    return fail("getrandom failed: {}", Error::from_errno(errno).message());
  }
  std::string id = "tovra-" + hex_encode(random);
  TOVRA_TRY(write_state_file(state_path(dir, "device_id"), id + "\n", who));
  return id;
}

// Code "pl" with address "a.example:443" gives "psk_pl_a_example_443.hex". Saved keys are found by
// this name alone, so a change to the mapping leaves existing key files unread.
Result<std::string> psk_file_name(const LocationConfig& location) {
  TOVRA_TRY(check_location_code(location.code));
  std::string address;
  for (size_t i = 0; i < location.direct_address.size(); ++i) {
    auto c = static_cast<unsigned char>(location.direct_address[i]);
    // One character becomes one underscore: "é" is the bytes C3 A9, of which C3 writes "_" and A9
    // is skipped.
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // a continuation byte: its character is replaced already
    address += is_ascii_alnum(c) ? static_cast<char>(c) : '_';
  }
  return fmt::format("psk_{}_{}.hex", location.code, address);
}

std::optional<SecretBytes> load_location_psk(const std::string& dir, const LocationConfig& location) {
  auto name = psk_file_name(location);
  if (!name) return std::nullopt;
  auto text = read_text(dir, *name, kLineStateFileLimit);
  if (!text) return std::nullopt;
  auto key = hex_decode(trim_white_space(*text));
  // A key of any other length counts as no key, just like a missing file or bad hex.
  if (!key || key->size() != 32) return std::nullopt;
  return SecretBytes(std::move(*key));
}

HelsinkiCache HelsinkiCache::defaults() { return {.preferred = std::nullopt, .endpoints = settings().edge_addresses}; }

const JsonRecord<HelsinkiCache>& json_record(std::type_identity<HelsinkiCache>) {
  static const JsonRecord<HelsinkiCache> record{
      .name = "HelsinkiCache",
      .fields = {json_field<&HelsinkiCache::preferred>("preferred"),
                 json_field<&HelsinkiCache::endpoints>("endpoints")},
  };
  return record;
}

HelsinkiCache load_helsinki_cache(const std::string& dir) {
  auto text = read_text(dir, "helsinki.json", kJsonStateFileLimit);
  if (!text) return HelsinkiCache::defaults();
  auto cache = read_json<HelsinkiCache>(*text);
  // A file with neither a preferred edge nor endpoints would leave nothing to connect to, so the
  // defaults replace it. Either one alone is enough to keep the file's content as it is.
  if (!cache || (!cache->preferred && cache->endpoints.empty())) return HelsinkiCache::defaults();
  return std::move(*cache);
}

Status save_helsinki_cache(const std::string& dir, const HelsinkiCache& cache, const ProcessIdentity& who) {
  return write_state_file(state_path(dir, "helsinki.json"), write_json_pretty(cache), who);
}

// Links are followed and a relative path starts at the working directory, unlike reads in the
// state directory. Absence, which read_regular_file reports as an empty result, becomes an ENOENT
// error here.
Result<std::string> read_text_file(const std::string& path, size_t max_size) {
  auto text = TOVRA_TRY(read_regular_file(path, {.max_size = max_size, .follow_links = true, .dir_fd = AT_FDCWD}));
  if (!text) return fail(Error::from_errno(ENOENT));
  return std::move(*text);
}

Result<WarpCredentials> load_warp_credentials_file(const std::string& path) {
  // The two contexts keep a file that cannot be read apart from one whose content is not valid
  // credentials.
  std::string text = TOVRA_TRY(with_context(read_text_file(path, kJsonStateFileLimit), fmt::format("read {}", path)));
  return with_context(parse_warp_credentials(text), "parse warp JSON");
}

std::optional<WarpCredentials> load_saved_warp(const std::string& dir) {
  auto text = read_text(dir, "warp.json", kJsonStateFileLimit);
  if (!text) return std::nullopt;
  auto credentials = parse_warp_credentials(*text);
  if (!credentials) return std::nullopt;
  return std::move(*credentials);
}

Status save_warp(const std::string& dir, const WarpCredentials& credentials, const ProcessIdentity& who) {
  return write_state_file(state_path(dir, "warp.json"), write_warp_credentials_pretty(credentials), who);
}

Status remove_stale_state_temps(const std::string& dir) {
  // These stems must cover the files saved under the state directory. One left out would keep its
  // leftovers until the next write of that same file, and for a key file that may never come.
  auto ours = [](std::string_view stem) {
    return stem == "warp" || stem == "helsinki" || stem == "device_id" || stem.starts_with("psk_");
  };
  // Not through a symlink at the directory's name: such a state directory is refused, and is no place of ours.
  return remove_stale_temps(dir, kStateFileTemp, ours, /*follow_link=*/false);
}

}  // namespace tovra::cli
