/*
 * Builds the text of the registration API's requests and reads the account record that answers
 * them. The body has to be written before the request head, because the head states its length in
 * bytes. Bodies are assembled as ordered JSON and dumped compactly. An answer is read through the
 * json_record overloads, a constant field table for each account struct, where a field of struct
 * type is described by that struct's own table. Apart from those tables, no state is kept between
 * calls.
 */
#include "enroll/api.hpp"

#include <nlohmann/json.hpp>

#include "config/record.hpp"
#include "config/text.hpp"
#include "crypto/encoding.hpp"

namespace tovra {

namespace {

constexpr std::string_view kApiVersion = "v0a4471";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string registration_path() { return fmt::format("/{}/reg", kApiVersion); }

std::string key_update_path(std::string_view id) {
  std::string path = fmt::format("/{}/reg/", kApiVersion);
  // Works on bytes, not characters: "a/b" becomes "a%2Fb", and a two-byte UTF-8 character becomes
  // two escapes. The unsigned type keeps bytes from 0x80 up positive, so each one formats as
  // exactly two hex digits.
  for (unsigned char c : id) {
    if (is_unreserved(c)) {
      path += char(c);
    } else {
      path += fmt::format("%{:02X}", c);
    }
  }
  return path;
}

std::string format_api_request_head(std::string_view method, std::string_view path, std::string_view host,
                                    size_t body_len, const std::optional<std::string>& bearer) {
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "User-Agent: WARP for Android\r\n"
      "CF-Client-Version: a-6.35-4471\r\n"
      "Content-Type: application/json; charset=UTF-8\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n",
      method, path, host, body_len);
  if (bearer) head += fmt::format("Authorization: Bearer {}\r\n", *bearer);
  // The empty line ends the head, so the optional Authorization line has to be added before it.
  head += "\r\n";
  return head;
}

RegisterRequest RegisterRequest::from_random(ByteView key_bytes, ByteView serial_bytes, std::string tos) {
  RegisterRequest request;
  request.key = base64_encode(key_bytes);
  request.serial_number = hex_encode(serial_bytes);
  request.tos = std::move(tos);
  return request;
}

std::string write_register_request(const RegisterRequest& r) {
  // ordered_json keeps the keys as inserted; a plain nlohmann::json object would sort them by
  // name.
  nlohmann::ordered_json body = {
      {"key", r.key},
      {"install_id", r.install_id},
      {"fcm_token", r.fcm_token},
      {"tos", r.tos},
      {"model", r.model},
      {"serial_number", r.serial_number},
      {"os_version", r.os_version},
      {"key_type", r.key_type},
      {"tunnel_type", r.tunnel_type},
      {"locale", r.locale},
  };
  return dump_json_compact(body);
}

std::string write_register_patch_request(const RegisterPatchRequest& r) {
  nlohmann::ordered_json body = {
      {"key", r.key},
      {"key_type", r.key_type},
      {"tunnel_type", r.tunnel_type},
  };
  // A name of "  x " is sent as "x", while one of blanks only leaves the key out altogether.
  if (std::string_view name = trim_white_space(r.name); !name.empty()) body["name"] = name;
  return dump_json_compact(body);
}

// ---- the account record ----

const JsonRecord<CfEndpoint>& json_record(std::type_identity<CfEndpoint>) {
  // Built on the first call and shared by later ones, so the returned reference stays valid. The
  // type_identity parameter only selects the overload. Field order matters here and in the tables
  // below: an answer given as an array is matched to the fields by position.
  static const JsonRecord<CfEndpoint> record{
      .name = "CfEndpoint",
      .fields = {json_field<&CfEndpoint::v4>("v4"), json_field<&CfEndpoint::v6>("v6")},
  };
  return record;
}

const JsonRecord<CfPeer>& json_record(std::type_identity<CfPeer>) {
  static const JsonRecord<CfPeer> record{
      .name = "CfPeer",
      .fields = {json_field<&CfPeer::public_key>("public_key", {.required = true}),
                 json_field<&CfPeer::endpoint>("endpoint")},
  };
  return record;
}

const JsonRecord<CfAddresses>& json_record(std::type_identity<CfAddresses>) {
  static const JsonRecord<CfAddresses> record{
      .name = "CfAddresses",
      .fields = {json_field<&CfAddresses::v4>("v4"), json_field<&CfAddresses::v6>("v6")},
  };
  return record;
}

const JsonRecord<CfInterface>& json_record(std::type_identity<CfInterface>) {
  static const JsonRecord<CfInterface> record{
      .name = "CfInterface",
      .fields = {json_field<&CfInterface::addresses>("addresses")},
  };
  return record;
}

const JsonRecord<CfConfig>& json_record(std::type_identity<CfConfig>) {
  static const JsonRecord<CfConfig> record{
      .name = "CfConfig",
      .fields = {json_field<&CfConfig::peers>("peers"), json_field<&CfConfig::interface>("interface")},
  };
  return record;
}

const JsonRecord<CfAccountResponse>& json_record(std::type_identity<CfAccountResponse>) {
  using A = CfAccountResponse;
  static const JsonRecord<A> record{
      .name = "CfAccountResponse",
      .fields = {json_field<&A::id>("id", {.required = true}), json_field<&A::token>("token"),
                 json_field<&A::config>("config", {.required = true})},
  };
  return record;
}

Result<CfAccountResponse> parse_account_response(ByteView body) {
  return read_json<CfAccountResponse>({reinterpret_cast<const char*>(body.data()), body.size()});
}

// ---- timestamps ----

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Half a second before the epoch floors to -1 s and is then raised to 0; 1.9 s after it becomes
  // 1 s.
  const sys_seconds seconds = std::max(floor<std::chrono::seconds>(time), sys_seconds{});
  // Splits the count into whole days and the rest: 90061 s is day 1 plus 3661 s, written
  // 1970-01-02T01:01:01.000Z.
  const sys_days day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string format_rfc3339_now() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace tovra
