// The lab's WARP registration API: what it checks in a request and how it answers, without I/O
// (reg_api_main.cpp serves it over TLS).
//
// It answers like the real service for the two requests of an enrollment, and checks them more strictly
// than the real one does, so that a fault of the client shows:
// - POST /v0a4471/reg registers a device: a new id and token, a WireGuard peer, addresses.
// - PATCH /v0a4471/reg/{id} with "Authorization: Bearer {token}" gives the device its MASQUE key: the answer
//   names the lab edge (its public key and address); the key is recorded as enrolled.
// - The head must be exactly the WARP Android client's, line by line, with Host equal to the TLS server name
//   and that name one of the service's hosts; the body must be compact JSON with exactly the client's keys in
//   the client's order and values of the right form. A fault is answered with status 400 and a text that names
//   it ("lab: ..."); an unknown path or device with 404; a wrong or missing token with 401.
// - Faults on request (FaultRule), per host name and request, after the checks: the real service's refusal
//   (403), silence, answers without token or peers, and answers that are not what a client can read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovra::lab {

enum class Fault {
  none,
  forbidden,       // 403 with the service's error record
  silent,          // read the request, never answer (the connection stays open)
  no_token,        // the answer without "token"
  no_peers,        // the answer with an empty peer list
  not_json,        // 200 with an HTML page
  wrong_types,     // 200 with fields of the wrong JSON types
  missing_fields,  // 200 with an object that lacks "id" and "config"
  huge_body,       // 200 with the right answer padded to more than 2 MiB
  endless_body,    // 200 with a body that never ends
  not_http,        // a first line that is not an HTTP status line, then close
};

enum class RequestKind { registration, key_update };

// One line of the faults file: "HOST REQUEST FAULT", with HOST a host name or "*", REQUEST "reg",
// "patch" or "any", FAULT one of forbidden, silent, no-token, no-peers, not-json, wrong-types,
// missing-fields, huge-body, endless-body, not-http. Empty lines and lines starting with "#" are skipped.
struct FaultRule {
  std::string host;
  std::optional<RequestKind> request;  // none: any
  Fault fault = Fault::none;
};

Result<std::vector<FaultRule>> parse_fault_rules(std::string_view text);
// The first rule that matches, Fault::none when none does.
Fault fault_for(const std::vector<FaultRule>& rules, std::string_view host, RequestKind request);

// What the lab answers with.
struct ServiceOptions {
  std::vector<std::string> hosts;  // host names the service answers to (TLS server name and Host)
  std::string edge_public_key;     // the lab edges' key, PEM: the peer of every enrolled device
  std::string edge_v4 = "198.18.1.2:0";
  std::string edge_v6 = "[2001:db8::2]:0";
  std::string client_v4 = "172.16.0.2";
  std::string client_v6 = "2001:db8:1::2";
};

// How to answer one request.
struct Reply {
  enum class Kind {
    answer,   // send `bytes`, then close
    silence,  // send nothing; wait for the client to close
    endless,  // send `bytes` (a head), then body bytes until the client goes away
  };
  Kind kind = Kind::answer;
  std::string bytes;
  uint16_t status = 0;  // for the log; 0 when there is no status line
};

// An enrolled device key, as the edges will check it.
struct EnrolledKey {
  std::string spki_b64;  // the P-256 public key of the key update, SubjectPublicKeyInfo DER in base64
  std::string device_id;
};

class RegistrationService {
 public:
  explicit RegistrationService(ServiceOptions options) : options_(std::move(options)) {}

  // `head` is the request up to and including the empty line, `body` the Content-Length bytes after it,
  // `server_name` the TLS server name the client sent ("" when none).
  Reply handle(std::string_view head, std::string_view body, std::string_view server_name,
               const std::vector<FaultRule>& faults);

  // Every key given to a device, in order.
  const std::vector<EnrolledKey>& enrolled() const { return enrolled_; }
  void add_enrolled(EnrolledKey key) { enrolled_.push_back(std::move(key)); }

 private:
  struct Device {
    std::string id;
    std::string token;
    std::string tos;
  };

  ServiceOptions options_;
  std::vector<Device> devices_;
  std::vector<EnrolledKey> enrolled_;
};

// The value of a header line "Content-Length: N" in a head (name in any case); 0 when there is none,
// nullopt when it is not a number up to `max`.
std::optional<size_t> content_length(std::string_view head, size_t max);

// The enrolled-keys file: one line per key, "SPKI-BASE64 DEVICE-ID".
std::string write_enrolled_keys(const std::vector<EnrolledKey>& keys);
std::vector<EnrolledKey> read_enrolled_keys(std::string_view text);

}  // namespace tovra::lab
