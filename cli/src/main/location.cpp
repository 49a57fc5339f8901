/*
 * Turns the text of a location file into a LocationConfig and decides whether its values can be
 * used. parse_location_config runs the JSON reader over the field table and then refuses a code
 * that could not be part of a file name. check_location is a separate call for the keys,
 * fingerprint and DNS entries, because its answer also depends on whether a device key is already
 * stored, which the text cannot tell.
 */
#include "main/location.hpp"

#include <algorithm>

#include "base/ipv4.hpp"
#include "config/record.hpp"
#include "config/settings.hpp"
#include "config/text.hpp"
#include "crypto/keys.hpp"

namespace tovra::cli {

std::vector<std::string> default_dns_servers() { return settings().dns_servers; }

std::string default_location_sni() { return default_inner_sni(); }

std::string LocationConfig::label() const { return flag.empty() ? name : flag + " " + name; }

// The table is built on the first call and shared afterwards. The order of the fields is part of
// the file format: a location written as an array is read by position, so a field inserted in the
// middle shifts the meaning of the values after it. direct_address stands fourth, which is why
// such an array needs at least 4 values.
const JsonRecord<LocationConfig>& json_record(std::type_identity<LocationConfig>) {
  using L = LocationConfig;
  static const JsonRecord<L> record{
      .name = "LocationConfig",
      .fields =
          {
              json_field<&L::code>("code", {.aliases = {"server_id"}}),
              json_field<&L::name>("name", {.aliases = {"server_name"}}),
              json_field<&L::flag>("flag"),
              json_field<&L::direct_address>("direct_address", {.required = true}),
              json_field<&L::psk>("psk"),
              json_field<&L::registration_psk>("registration_psk"),
              json_field<&L::sni>("sni"),
              json_field<&L::server_fingerprint>("server_fingerprint"),
              json_field<&L::dns>("dns", {.aliases = {"dns_servers"}}),
              json_field<&L::num_connections>("num_connections"),
              json_field<&L::min_live_connections>("min_live_connections"),
              json_field<&L::tun_mtu>("tun_mtu"),
              json_field<&L::ru_bypass>("ru_bypass"),
              json_field<&L::warp>("warp"),
              json_field<&L::helsinki_endpoints>("helsinki_endpoints"),
              json_field<&L::preferred_helsinki>("preferred_helsinki"),
              json_field<&L::clean_snis>("clean_snis"),
          },
  };
  return record;
}

Status check_location_code(std::string_view code) {
  // psk_file_name puts the code unchanged into "psk_{code}_{address}.hex", so a code of "a/b"
  // would name a file in another directory, and a NUL would cut the name short at the system call.
  // An empty code passes.
  if (code == "." || code == ".." || code.find('/') != std::string_view::npos ||
      code.find('\0') != std::string_view::npos) {
    // The code is not quoted: the location file may be one that the reader of the error may not read.
    return fail(
        "invalid location code: it names a key file, so it may not contain \"/\" or NUL, nor be \".\" or "
        "\"..\"");
  }
  return {};
}

namespace {

// Takes both letter cases; 64 digits are the 32 bytes that load_location_psk expects of a stored
// key.
bool is_hex_key(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

Status check_location(const LocationConfig& location, bool stored_key) {
  // A `psk` of white space alone counts as not given and falls through to the missing-key check. A
  // blank `registration_psk` does not: once present it must be a full key.
  const std::string_view psk = trim_white_space(location.psk);
  if (!psk.empty() && !is_hex_key(psk)) return fail("`psk` must be 64 hex digits (the device key)");
  if (location.registration_psk && !is_hex_key(trim_white_space(*location.registration_psk))) {
    return fail("`registration_psk` must be 64 hex digits (the key that registers a device)");
  }
  if (psk.empty() && !location.registration_psk && !stored_key) {
    return fail(
        "`psk` is missing: give the device key the exit server knows (64 hex digits), or `registration_psk` to "
        "register this device");
  }
  if (location.server_fingerprint) {
    // Separators go before the digits are counted: 32 pairs joined by colons are 95 characters and
    // come down to 64.
    const std::string fingerprint = normalize_fingerprint(*location.server_fingerprint);
    if (!fingerprint.empty() && !is_hex_key(fingerprint)) {
      return fail(
          "`server_fingerprint` must be 64 hex digits (the SHA-256 of the exit server's certificate; colons and "
          "spaces may separate them)");
    }
  }
  for (size_t i = 0; i < location.dns.size(); ++i) {
    if (!Ipv4::parse(location.dns[i])) return fail("`dns` entry {} is not an IPv4 address", i + 1);
  }
  return {};
}

// Only the code is checked here, so a location that parses may still lack a usable key until
// check_location has passed it.
Result<LocationConfig> parse_location_config(std::string_view text) {
  LocationConfig location = TOVRA_TRY(read_json<LocationConfig>(text));
  TOVRA_TRY(check_location_code(location.code));
  return location;
}

}  // namespace tovra::cli
