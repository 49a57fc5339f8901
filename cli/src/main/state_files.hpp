// The files in the state directory: the device identifier, the WARP credentials (warp.json), the cache of
// MASQUE edge addresses (helsinki.json) and the device key of each location ("psk_{code}_{address}.hex").
// Reading never fails: a missing, unreadable or malformed file reads as none (or the default cache). Writing
// goes through write_state_file (main/state_dir.hpp) and returns its errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "crypto/keys.hpp"
#include "main/location.hpp"
#include "main/state_dir.hpp"

namespace tovra::cli {

// The most a file is read of, by kind; a larger one is refused (read as absent where reading never fails).
inline constexpr size_t kLineStateFileLimit = 4096;     // device_id, device key files
inline constexpr size_t kJsonStateFileLimit = 1 << 16;  // warp.json, helsinki.json, credentials files
inline constexpr size_t kLocationFileLimit = 1 << 18;   // the location file

// The longest device label: the device identifier is sent to exit servers as the label.
inline constexpr size_t kMaxDeviceLabel = 64;

// "device_id" in the state directory: "tovra-" and 24 lower-case hex digits of 12 random bytes. An existing
// file whose trimmed text is a device label (one line of printable ASCII, at most kMaxDeviceLabel bytes)
// gives that text; otherwise (blank, unreadable, a link, not a regular file, too long, control characters or
// several lines) a new identifier is made and written with a line feed in its place. Errors: "getrandom
// failed: {}" with the system error; those of write_state_file.
Result<std::string> load_or_create_device_id(const std::string& dir, const ProcessIdentity& who,
                                             const EntropySource& entropy = system_entropy());

// "psk_{code}_{direct_address}.hex", every character of the address that is not an ASCII letter or digit
// replaced by one "_" (one per character, also for a character of several bytes). Error: a code that
// check_location_code refuses.
Result<std::string> psk_file_name(const LocationConfig& location);
// The location's stored device key: the file's text trimmed, as hex of exactly 32 bytes; none otherwise.
std::optional<SecretBytes> load_location_psk(const std::string& dir, const LocationConfig& location);

// helsinki.json: MASQUE edge addresses to try, most recently successful first.
struct HelsinkiCache {
  std::optional<std::string> preferred;  // the edge that last carried a successful connect
  std::vector<std::string> endpoints;

  // No preferred edge and the built-in edge addresses (the edge_addresses setting).
  static HelsinkiCache defaults();

  bool operator==(const HelsinkiCache&) const = default;
};
const JsonRecord<HelsinkiCache>& json_record(std::type_identity<HelsinkiCache>);

// The cache, or the default one when the file is missing or unreadable, or holds neither field.
HelsinkiCache load_helsinki_cache(const std::string& dir);
// Pretty JSON, "preferred" first (null when absent), no line feed at the end.
Status save_helsinki_cache(const std::string& dir, const HelsinkiCache& cache, const ProcessIdentity& who);

// Removes the stale temporary files (tun/temp_files.hpp) of warp.json, helsinki.json, device_id and the device
// key files from the state directory. A directory that does not exist, or a symlink at its name, holds none.
// Error: the first failure.
Status remove_stale_state_temps(const std::string& dir);

// A file's whole text, at a path of the user's choice (a link there is followed): a regular file of at most
// max_size bytes. Errors: those of read_regular_file (base/read_file.hpp), and the system error of a missing
// file.
Result<std::string> read_text_file(const std::string& path, size_t max_size);
// A credentials file at a path of the user's choice. Errors: "read {path}", "parse warp JSON", each over the
// cause.
Result<WarpCredentials> load_warp_credentials_file(const std::string& path);

// warp.json: the device's own WARP credentials.
std::optional<WarpCredentials> load_saved_warp(const std::string& dir);
Status save_warp(const std::string& dir, const WarpCredentials& credentials, const ProcessIdentity& who);

}  // namespace tovra::cli
