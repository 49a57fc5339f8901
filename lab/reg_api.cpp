/*
 * Checks one HTTP request, given as plain text, and builds the full response text for it.
 * RegistrationService::handle() works from the request line through the headers to the body and
 * answers at the first mismatch; the fault rule is looked up after those checks. A fault then
 * either replaces the answer in replacement() or edits the account JSON in finish(). Registered
 * devices stay in the service object and a key update looks for its device there, so the
 * registration must come first. The helpers at the end read Content-Length and turn enrolled keys
 * into text and back.
 */
#include "reg_api.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "config/text.hpp"
#include "crypto/encoding.hpp"

namespace tovra::lab {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRegistrationPath = "/v0a4471/reg";
// A stand-in for the WireGuard peer key of a registration answer (base64 of 32 bytes).
constexpr std::string_view kWireGuardPeer = "TGFiIFdpcmVHdWFyZCBwZWVyIGtleSwgbm90IHJlYWwu";

// Fault::none has no name here, so a rules file cannot exempt one host from a later `*` rule. The
// keys are views of literals, which live as long as the program.
const std::map<std::string_view, Fault> kFaultNames = {
    {"forbidden", Fault::forbidden},
    {"silent", Fault::silent},
    {"no-token", Fault::no_token},
    {"no-peers", Fault::no_peers},
    {"not-json", Fault::not_json},
    {"wrong-types", Fault::wrong_types},
    {"missing-fields", Fault::missing_fields},
    {"huge-body", Fault::huge_body},
    {"endless-body", Fault::endless_body},
    {"not-http", Fault::not_http},
};

std::string_view reason(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Content-Length counts the bytes of the body, so `{}` gives 2. Head and body form one string for
// a single write, and `status` repeats the number so that a caller can log it without parsing
// `bytes`.
Reply answer(uint16_t status, std::string_view body, std::string_view type = "application/json") {
  return Reply{
      .kind = Reply::Kind::answer,
      .bytes = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           status, reason(status), type, body.size(), body),
      .status = status,
  };
}

// The service's error record, with the lab's reason as its message.
Reply refusal(uint16_t status, int code, std::string message) {
  // nlohmann turns a brace list of pairs that start with a string into an object, so the two lists
  // are spelled out with Json::array.
  const Json body = {{"result", nullptr},
                     {"success", false},
                     {"errors", Json::array({{{"code", code}, {"message", std::move(message)}}})},
                     {"messages", Json::array()}};
  return answer(status, body.dump());
}

Reply bad_request(std::string what) { return refusal(400, 400, "lab: " + std::move(what)); }

// Device ids, tokens and account ids all come from here: 16 random bytes in the form of a version
// 4 UUID.
std::string new_uuid() {
  std::array<uint8_t, 16> b{};
  RAND_bytes(b.data(), b.size());
  // The version goes into the high half of byte 6: 0xAB becomes 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  // The variant sets the top two bits of byte 8 to binary 10: 0xFF becomes 0xBF and 0x12 becomes
  // 0x92.
  b[8] = (b[8] & 0x3F) | 0x80;
  const std::string hex = hex_encode(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The head's lines without their CR LF, the empty last line left out.
std::vector<std::string_view> head_lines(std::string_view head) {
  // The lines are views into `head`, valid only while its text lives.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    // An empty line ends the head, and a last piece without CR LF is dropped: `A\r\nB` gives only
    // `A`, `A\r\nB\r\n\r\n` gives both.
    if (end == std::string_view::npos || end == 0) break;
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + 2);
  }
  return lines;
}

// The body as the client's compact JSON object with these keys in this order (those after the first
// `required` ones may be left out), every value a string. The problem when it is not.
std::optional<std::string> object_fault(std::string_view body, const std::vector<std::string_view>& keys,
                                        size_t required, Json& object) {
  // With exceptions turned off, bad input yields a discarded value instead of a throw.
  object = Json::parse(body, nullptr, false);
  if (object.is_discarded()) return "the body is not JSON";
  if (!object.is_object()) return "the body is not a JSON object";
  // Writing the object out again and comparing catches blanks, needless escapes and duplicate keys
  // at once: `{"a": "1"}` comes back without its blank and differs. This needs ordered_json,
  // because a sorting object would change the client's key order and refuse good bodies.
  if (object.dump() != body) return "the body is not compact JSON";
  std::vector<std::string_view> got;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return fmt::format("`{}` is not a string", key);
    got.emplace_back(key);
  }
  // The size test must come before std::equal, which reads as many elements from `keys` as `got`
  // has. With four keys of which three are required, the first three alone pass, but the first two
  // followed by the fourth fail at the third position.
  const bool known =
      got.size() >= required && got.size() <= keys.size() && std::equal(got.begin(), got.end(), keys.begin());
  if (!known) return fmt::format("body keys are {}, expected {}", fmt::join(got, ","), fmt::join(keys, ","));
  return std::nullopt;
}

std::optional<std::string> registration_body_fault(std::string_view body, Json& request) {
  static const std::vector<std::string_view> kKeys = {"key",         "install_id",    "fcm_token",  "tos",
                                                      "model",       "serial_number", "os_version", "key_type",
                                                      "tunnel_type", "locale"};
  // All ten keys are required, so past this line each one exists and holds a string, which the
  // lookups below rely on.
  if (auto fault = object_fault(body, kKeys, kKeys.size(), request)) return fault;
  struct Rule {
    std::string_view key;
    std::regex form;
  };
  // Compiled once, on the first call. regex_match must cover the entire value, so a longer text
  // that merely contains a good one fails. The `key` form is what 32 bytes look like in base64: 43
  // characters and one `=`.
  static const std::vector<Rule> kRules = {
      {"key", std::regex("[A-Za-z0-9+/]{43}=")},
      {"install_id", std::regex("")},
      {"fcm_token", std::regex("")},
      {"tos", std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")},
      {"model", std::regex("Tovra")},
      {"serial_number", std::regex("[0-9a-f]{16}")},
      {"os_version", std::regex("")},
      {"key_type", std::regex("curve25519")},
      {"tunnel_type", std::regex("wireguard")},
      {"locale", std::regex("en_US")},
  };
  for (const Rule& rule : kRules) {
    const std::string value = request[std::string(rule.key)].get<std::string>();
    if (!std::regex_match(value, rule.form)) return fmt::format("`{}` has an unexpected value `{}`", rule.key, value);
  }
  return std::nullopt;
}

// A base64 SubjectPublicKeyInfo of a P-256 key, in its canonical DER.
bool is_p256_spki(std::string_view b64) {
  const auto der = base64_decode(b64);
  if (!der) return false;
  // d2i_PUBKEY moves `p` past the bytes it has read, so a separate pointer is needed to keep the
  // start of the buffer.
  const unsigned char* p = der->data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (key == nullptr) return false;
  char group[32] = "";
  // prime256v1 is OpenSSL's name for the curve that the request calls secp256r1. A key without a
  // group, such as RSA, fails the first test; `p` short of the end means that bytes follow the
  // key, which is refused too.
  const bool p256 = EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1 &&
                    std::string_view(group) == "prime256v1" && p == der->data() + der->size();
  EVP_PKEY_free(key);
  return p256;
}

std::optional<std::string> key_update_body_fault(std::string_view body, Json& request) {
  static const std::vector<std::string_view> kKeys = {"key", "key_type", "tunnel_type", "name"};
  // Three of the four keys are required; `name` comes last and may be left out, hence the
  // contains() test below.
  if (auto fault = object_fault(body, kKeys, 3, request)) return fault;
  if (!is_p256_spki(request["key"].get<std::string>())) return "`key` is not a base64 P-256 SubjectPublicKeyInfo";
  if (request["key_type"] != "secp256r1") return "`key_type` is not secp256r1";
  if (request["tunnel_type"] != "masque") return "`tunnel_type` is not masque";
  if (request.contains("name")) {
    const std::string name = request["name"].get<std::string>();
    if (name.empty() || trim_white_space(name) != name) return fmt::format("`name` `{}` is blank or untrimmed", name);
  }
  return std::nullopt;
}

Json account_answer(const ServiceOptions& o, std::string_view id, std::string_view token, std::string_view tos,
                    Json key_fields, Json peer) {
  Json account = {{"id", id}, {"type", "a"}, {"model", "Tovra"}, {"name", ""}};
  // Fields given by the caller win over the ones above: a key update passes its own `name`, which
  // replaces the default, while a registration adds only `key`.
  account.update(key_fields);
  // The timestamps repeat the `tos` text of the registration, so no clock is read. The account id,
  // unlike the device id, is new in each answer.
  account.update(Json{
      {"account",
       {{"id", new_uuid()},
        {"account_type", "free"},
        {"created", tos},
        {"updated", tos},
        {"premium_data", 0},
        {"quota", 0},
        {"usage", 0},
        {"warp_plus", false},
        {"referral_count", 0},
        {"role", "child"}}},
      {"config",
       {{"client_id", "bGFi"},
        {"peers", Json::array({std::move(peer)})},
        {"interface", {{"addresses", {{"v4", o.client_v4}, {"v6", o.client_v6}}}}},
        {"services", {{"http_proxy", "172.16.0.1:2480"}}}}},
      {"token", token},
      {"warp_enabled", false},
      {"waitlist_enabled", false},
      {"created", tos},
      {"updated", tos},
      {"tos", tos},
      {"place", 0},
      {"locale", "en_US"},
      {"enabled", true},
      {"install_id", ""},
      {"fcm_token", ""},
  });
  return account;
}

// The answers that stand in for the real one.
std::optional<Reply> replacement(Fault fault) {
  // Faults that keep the real answer but change part of it (no_token, no_peers, huge_body) fall to
  // the default, as does none; finish() deals with them.
  switch (fault) {
    case Fault::forbidden:
      return refusal(403, 1000, "Forbidden");
    case Fault::silent:
      return Reply{.kind = Reply::Kind::silence, .bytes = "", .status = 0};
    case Fault::not_json:
      // The status line says 200 although the page speaks of 502, so a client that looks only at
      // the status will not notice.
      return answer(200, "<html><body><h1>502 Bad Gateway</h1></body></html>\n", "text/html");
    case Fault::wrong_types:
      return answer(200, R"({"id":12345,"token":["t"],"config":{"peers":{},"interface":"none"}})");
    case Fault::missing_fields:
      return answer(200, R"({"result":null,"success":true})");
    case Fault::endless_body:
      // Without Content-Length the body lasts until the connection closes. It stops inside an open
      // JSON string, so filler sent after it never completes the value.
      return Reply{.kind = Reply::Kind::endless,
                   .bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"id\":\"",
                   .status = 200};
    case Fault::not_http:
      return Reply{.kind = Reply::Kind::answer, .bytes = "SSH-2.0-OpenSSH_9.2p1 lab\r\n", .status = 0};
    default:
      return std::nullopt;
  }
}

Reply finish(Json body, Fault fault) {
  if (fault == Fault::no_token) body.erase("token");
  if (fault == Fault::no_peers) body["config"]["peers"] = Json::array();
  // One byte over 2 MiB of padding takes the body past that size whatever the other fields hold;
  // it remains valid JSON with a matching Content-Length.
  if (fault == Fault::huge_body) body["padding"] = std::string(2 * 1024 * 1024 + 1, 'x');
  return answer(200, body.dump());
}

}  // namespace

Result<std::vector<FaultRule>> parse_fault_rules(std::string_view text) {
  std::vector<FaultRule> rules;
  size_t number = 0;
  for (std::string_view line : split_lines(text)) {
    // Skipped lines count too, so the number in a message is the line's place in the file,
    // starting at 1.
    ++number;
    const std::vector<std::string_view> words = split_white_space(line);
    // The empty test guards words[0]. A `#` starts a comment only at the first word; after a rule
    // it adds words and the line is refused.
    if (words.empty() || words[0].starts_with('#')) continue;
    if (words.size() != 3) return fail("faults line {}: want HOST REQUEST FAULT", number);
    // An unset request matches both kinds, so `any` needs no branch of its own below. The first
    // bad line fails the whole text, and no partial list is returned.
    FaultRule rule{.host = std::string(words[0]), .request = std::nullopt, .fault = Fault::none};
    if (words[1] == "reg") {
      rule.request = RequestKind::registration;
    } else if (words[1] == "patch") {
      rule.request = RequestKind::key_update;
    } else if (words[1] != "any") {
      return fail("faults line {}: request `{}` is not reg, patch or any", number, words[1]);
    }
    const auto named = kFaultNames.find(words[2]);
    if (named == kFaultNames.end()) return fail("faults line {}: unknown fault `{}`", number, words[2]);
    rule.fault = named->second;
    rules.push_back(std::move(rule));
  }
  return rules;
}

Fault fault_for(const std::vector<FaultRule>& rules, std::string_view host, RequestKind request) {
  // Order decides: `* any silent` on the first line hides each rule after it, so rules for one
  // host belong above the wildcard.
  for (const FaultRule& rule : rules) {
    if ((rule.host == "*" || rule.host == host) && (!rule.request || *rule.request == request)) return rule.fault;
  }
  return Fault::none;
}

Reply RegistrationService::handle(std::string_view head, std::string_view body, std::string_view server_name,
                                  const std::vector<FaultRule>& faults) {
  const std::vector<std::string_view> lines = head_lines(head);
  if (lines.empty()) return bad_request("no request line");
  const std::vector<std::string_view> request_line = split_white_space(lines[0]);
  // Splitting at white space alone would accept doubled blanks; counting exactly two blanks in the
  // line rules them out.
  if (request_line.size() != 3 || std::count(lines[0].begin(), lines[0].end(), ' ') != 2) {
    return bad_request(fmt::format("request line `{}` is not METHOD PATH VERSION", lines[0]));
  }
  const std::string_view method = request_line[0], path = request_line[1];
  RequestKind kind;
  // Stays null for a registration, and so selects the expected headers and the body check below.
  // The pointer into devices_ holds for the whole call, since devices_ grows only on the
  // registration path.
  Device* device = nullptr;
  if (method == "POST" && path == kRegistrationPath) {
    kind = RequestKind::registration;
  } else if (method == "PATCH" && path.starts_with(fmt::format("{}/", kRegistrationPath))) {
    kind = RequestKind::key_update;
    const std::string_view id = path.substr(kRegistrationPath.size() + 1);
    // The device is looked up before the headers are checked because its token is part of the
    // expected Authorization line. An unknown id therefore gives 404 whatever token was sent.
    auto it = std::ranges::find(devices_, id, &Device::id);
    if (it == devices_.end()) return refusal(404, 1003, fmt::format("lab: no device `{}`", id));
    device = &*it;
  } else {
    return refusal(404, 1003, fmt::format("lab: no route for {} {}", method, path));
  }
  if (request_line[2] != "HTTP/1.1") return bad_request(fmt::format("version `{}` is not HTTP/1.1", request_line[2]));
  if (std::ranges::find(options_.hosts, server_name) == options_.hosts.end()) {
    return bad_request(fmt::format("TLS server name `{}` is not one of this service's hosts", server_name));
  }

  // Compared by position and exact text. Content-Length is written anew from the body's size, so a
  // header such as `Content-Length: 042` is refused even though it gave the right length.
  std::vector<std::string> expected = {
      fmt::format("Host: {}", server_name),
      "User-Agent: WARP for Android",
      "CF-Client-Version: a-6.35-4471",
      "Content-Type: application/json; charset=UTF-8",
      fmt::format("Content-Length: {}", body.size()),
      "Connection: close",
  };
  if (device) expected.push_back(fmt::format("Authorization: Bearer {}", device->token));
  // Running to the longer of the two lists finds missing as well as extra lines. `lines` is not
  // empty here, so the subtraction cannot wrap.
  for (size_t i = 0; i < std::max(expected.size(), lines.size() - 1); ++i) {
    const size_t number = i + 2;
    if (i >= lines.size() - 1) {
      // Authorization is the last expected line, so a request that merely lacks it gets here with
      // the other headers already matched and receives 401, as for a wrong token.
      if (expected[i].starts_with("Authorization:")) return refusal(401, 10000, "Authentication error");
      return bad_request(fmt::format("header line {} is missing, expected `{}`", number, expected[i]));
    }
    const std::string_view line = lines[i + 1];
    if (i >= expected.size()) return bad_request(fmt::format("unexpected header line {} `{}`", number, line));
    if (line == expected[i]) continue;
    if (expected[i].starts_with("Authorization:") && line.starts_with("Authorization:")) {
      return refusal(401, 10000, "Authentication error");
    }
    return bad_request(fmt::format("header line {} is `{}`, expected `{}`", number, line, expected[i]));
  }

  Json request;
  const auto body_fault = device ? key_update_body_fault(body, request) : registration_body_fault(body, request);
  if (body_fault) return bad_request(*body_fault);

  // Looked up only after all checks, so a configured fault never hides a mistake in the request.
  const Fault fault = fault_for(faults, server_name, kind);
  if (auto reply = replacement(fault)) return std::move(*reply);

  if (kind == RequestKind::registration) {
    Device registered{.id = new_uuid(), .token = new_uuid(), .tos = request["tos"].get<std::string>()};
    Json peer = {{"public_key", kWireGuardPeer},
                 {"endpoint",
                  {{"v4", options_.edge_v4},
                   {"v6", options_.edge_v6},
                   {"host", "engage.lab.test:2408"},
                   {"ports", {2408, 500, 1701, 4500}}}}};
    Json key_fields = {{"key", request["key"]}};
    Json reply = account_answer(options_, registered.id, registered.token, registered.tos, std::move(key_fields),
                                std::move(peer));
    // A device is remembered only when its answer went out unaltered; an id from a no_peers or
    // huge_body answer gets 404 in a later key update. The move must follow account_answer(),
    // which still reads the fields.
    if (fault == Fault::none) devices_.push_back(std::move(registered));
    return finish(std::move(reply), fault);
  }

  const std::string key = request["key"].get<std::string>();
  Json peer = {{"public_key", options_.edge_public_key},
               {"endpoint", {{"v4", options_.edge_v4}, {"v6", options_.edge_v6}, {"ports", {443}}}}};
  Json key_fields = {{"key", key},
                     {"key_type", "secp256r1"},
                     {"tunnel_type", "masque"},
                     {"name", request.value("name", std::string())}};
  Json reply = account_answer(options_, device->id, device->token, device->tos, std::move(key_fields), std::move(peer));
  // Appended, not replaced: a device that updates its key twice has two entries, in order. Faulty
  // answers record nothing.
  if (fault == Fault::none) enrolled_.push_back({.spki_b64 = key, .device_id = device->id});
  return finish(std::move(reply), fault);
}

std::optional<size_t> content_length(std::string_view head, size_t max) {
  constexpr std::string_view kName = "content-length:";
  for (std::string_view line : head_lines(head)) {
    // The length test comes first because std::equal reads kName.size() characters of the line.
    // Only the line's side is lowered, so kName must stay in lower case.
    if (line.size() < kName.size() || !std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    const std::string_view digits = trim_white_space(line.substr(kName.size()));
    // Nine digits at most keep std::stoul from overflowing, since 999999999 fits in 32 bits. Signs
    // and inner blanks are refused as well.
    if (digits.empty() || digits.size() > 9 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const size_t n = std::stoul(std::string(digits));
    if (n > max) return std::nullopt;
    return n;
  }
  return 0;
}

std::string write_enrolled_keys(const std::vector<EnrolledKey>& keys) {
  std::string text;
  for (const EnrolledKey& key : keys) text += fmt::format("{} {}\n", key.spki_b64, key.device_id);
  return text;
}

std::vector<EnrolledKey> read_enrolled_keys(std::string_view text) {
  std::vector<EnrolledKey> keys;
  for (std::string_view line : split_lines(text)) {
    const std::vector<std::string_view> words = split_white_space(line);
    // Lines that do not have exactly two words, blank ones included, are skipped without a
    // message.
    if (words.size() == 2) keys.push_back({.spki_b64 = std::string(words[0]), .device_id = std::string(words[1])});
  }
  return keys;
}

}  // namespace tovra::lab
