// The WARP registration API's messages: the request head, the two request bodies, the account record
// both requests answer with, and the timestamp text of the registration body. Pure functions, no I/O.
//
// - Every request is one HTTP/1.1 exchange with a JSON body and "Connection: close", presenting itself as
//   the WARP Android client. format_api_request_head gives the head byte for byte; the body follows it
//   unchanged (never chunked).
// - The bodies are compact JSON (no white space between tokens) with their keys in a fixed order.
// - parse_account_response reads the answer with the record rules of config/record.hpp: object keys
//   matched exactly (unknown keys skipped whatever their values, a field twice is an error), or an array
//   of the fields in table order; only white space may follow the value. Its errors are the reader's
//   ("missing field `id`", "invalid type: ..., expected struct CfPeer", ...); callers add their context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tovra {

// The paths of the two requests: "/v0a4471/reg" registers a device, "/v0a4471/reg/{id}" updates its key.
std::string registration_path();
// `id` is the registration answer's text: every byte outside the URL's unreserved characters
// (letters, digits, "-", ".", "_", "~") is percent-encoded, so that it stays one path segment.
std::string key_update_path(std::string_view id);

// "{method} {path} HTTP/1.1", Host, User-Agent "WARP for Android", CF-Client-Version "a-6.35-4471",
// Content-Type "application/json; charset=UTF-8", Content-Length (bytes, decimal), "Connection: close",
// "Authorization: Bearer {bearer}" when a bearer token is given, and the empty line; each line ends in CR LF.
std::string format_api_request_head(std::string_view method, std::string_view path, std::string_view host,
                                    size_t body_len, const std::optional<std::string>& bearer);

// The registration body. `key` is a placeholder WireGuard key (44 characters of base64 of 32 random bytes,
// not kept); `serial_number` 16 lower-case hex digits.
struct RegisterRequest {
  std::string key;
  std::string install_id;
  std::string fcm_token;
  std::string tos;  // format_rfc3339_now() when the request is built
  std::string model = "Tovra";
  std::string serial_number;
  std::string os_version;
  std::string key_type = "curve25519";
  std::string tunnel_type = "wireguard";
  std::string locale = "en_US";

  // A request with `key` and `serial_number` made from the given random bytes (32 and 8 of them).
  static RegisterRequest from_random(ByteView key_bytes, ByteView serial_bytes, std::string tos);
};

// The key-update body: the device's new P-256 key for MASQUE.
struct RegisterPatchRequest {
  std::string key;  // SubjectPublicKeyInfo DER of the public key, standard base64
  std::string key_type = "secp256r1";
  std::string tunnel_type = "masque";
  std::string name;  // sent trimmed of white space; left out when nothing remains
};

// Compact JSON with the keys in declaration order.
std::string write_register_request(const RegisterRequest& request);
std::string write_register_patch_request(const RegisterPatchRequest& request);

// The account record that both requests answer with. Required fields are marked; the others default
// to empty when absent.
struct CfEndpoint {
  std::string v4;  // "address:port"
  std::string v6;

  bool operator==(const CfEndpoint&) const = default;
};

struct CfPeer {
  std::string public_key;  // required
  CfEndpoint endpoint;

  bool operator==(const CfPeer&) const = default;
};

struct CfAddresses {
  std::string v4;
  std::string v6;

  bool operator==(const CfAddresses&) const = default;
};

struct CfInterface {
  CfAddresses addresses;

  bool operator==(const CfInterface&) const = default;
};

struct CfConfig {
  std::vector<CfPeer> peers;
  CfInterface interface;

  bool operator==(const CfConfig&) const = default;
};

struct CfAccountResponse {
  std::string id;  // required
  std::string token;
  CfConfig config;  // required

  bool operator==(const CfAccountResponse&) const = default;
};

Result<CfAccountResponse> parse_account_response(ByteView body);

// The time as "YYYY-MM-DDTHH:MM:SS.000Z" (UTC, proleptic Gregorian, the year at least four digits): the
// fraction of the second is dropped and always reads 000; a time before the Unix epoch reads as the epoch.
std::string format_rfc3339(std::chrono::system_clock::time_point time);
std::string format_rfc3339_now();

}  // namespace tovra
