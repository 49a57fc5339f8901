/*
 * Runs device registration as two dependent requests over whatever sender the caller injects, then
 * builds the credentials. run_registration is the only part that does I/O for the sequence; around
 * it, registration_request and key_update_after prepare the requests and credentials_after reads
 * the last answer. KeyUpdate carries the registration token and the new private key across the
 * second request, because the final credentials need both. enroll_over_hosts knows nothing of the
 * sequence: it takes a whole attempt as a function and adds the time limit and the move to the
 * next host.
 */
#include "enroll/enrollment.hpp"

#include <algorithm>
#include <utility>

#include "config/settings_values.hpp"
#include "config/text.hpp"
#include "rt/task.hpp"

namespace tovra {

namespace asio = boost::asio;

// Only the tunnel address is parsed here, so a bad one fails before any request is made; the other
// values are copied as they stand.
Result<EnrollSettings> EnrollSettings::from(const Settings& s) {
  const std::optional<Ipv4> tunnel_ip = Ipv4::parse(s.registration_api_tunnel_ip);
  if (!tunnel_ip) {
    return fail("invalid registration API tunnel address \"{}\" in the settings", s.registration_api_tunnel_ip);
  }
  return EnrollSettings{
      .registration_api_host = s.registration_api_host,
      .zero_trust_api_host = s.zero_trust_api_host,
      .registration_api_tunnel_ip = *tunnel_ip,
      .fallback_edge = s.enroll_fallback_edge,
      .bootstrap_endpoints = s.edge_addresses,
      .masque_snis = s.masque_snis,
      .connect_ip_host = s.connect_ip_host,
      .ca_file = s.ca_file,
  };
}

std::vector<std::string> EnrollSettings::api_hosts() const { return {zero_trust_api_host, registration_api_host}; }

namespace {

// What the sequence keeps between its two requests.
struct KeyUpdate {
  // Sent as a copy by run_registration, since the rest of the struct is still needed once the
  // answer is in.
  ApiRequest request;
  std::string token;
  // Already encoded, but handed out only after the key update has been answered with 200 and a
  // peer.
  std::string private_key;
};

// The body goes into the text whole, with invalid UTF-8 replaced, so even a binary error page
// gives a printable message.
Error status_error(std::string_view what, const HttpResponse& response) {
  return Error::fmt("{} HTTP {}: {}", what, response.status, decode_utf8_lossy(response.body));
}

// A token travels in the Authorization header: a control character (CR and LF among them) would end
// the header early or break the head.
bool is_header_value(std::string_view text) {
  // The parameter is unsigned char on purpose: where char is signed, a byte such as 0xC3 would be
  // negative, compare below 0x20 and be refused as a control character.
  return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The 32 random bytes stand in for a key and the 8 for a serial; neither is kept, as
// key_update_after generates the real key pair.
Result<ApiRequest> registration_request(const EntropySource& entropy) {
  const Bytes key = TOVRA_TRY(random_bytes(32, entropy));
  const Bytes serial = TOVRA_TRY(random_bytes(8, entropy));
  const RegisterRequest body = RegisterRequest::from_random(key, serial, format_rfc3339_now());
  return ApiRequest{
      .method = "POST", .path = registration_path(), .body = write_register_request(body), .bearer = std::nullopt};
}

// Checks run from the outside in: status, then JSON, then the two fields the next request depends
// on. The id goes into its path and the token into its bearer header, so neither may be empty.
Result<KeyUpdate> key_update_after(EnrollRoute route, const HttpResponse& answer, std::string_view device_name,
                                   const EntropySource& entropy) {
  if (answer.status != 200) {
    return fail(
        status_error(route == EnrollRoute::direct ? "Cloudflare reg" : "Cloudflare MASQUE-tunneled reg", answer));
  }
  const CfAccountResponse account =
      TOVRA_TRY(with_context(parse_account_response(answer.body), "parse Cloudflare registration JSON"));
  if (account.id.empty() || account.token.empty()) return fail("Cloudflare registration missing id or token");
  if (!is_header_value(account.token)) return fail("Cloudflare registration token is not a valid header value");

  // Generated only once the registration has been accepted, so a refused one costs no key.
  const P256PrivateKey secret = TOVRA_TRY(generate_p256_secret(entropy));
  // The public half travels in the request while the private half goes into KeyUpdate; both must
  // come from the same `secret`, or the registered key would not match the credentials.
  const RegisterPatchRequest body{
      .key = TOVRA_TRY(encode_p256_public_spki_b64(secret)),
      .name = std::string(trim_white_space(device_name)),
  };
  return KeyUpdate{
      .request = {.method = "PATCH",
                  .path = key_update_path(account.id),
                  .body = write_register_patch_request(body),
                  .bearer = account.token},
      .token = account.token,
      .private_key = TOVRA_TRY(encode_warp_private_key_b64(secret)),
  };
}

// Takes the update by value so that its token and key can be moved into the credentials.
Result<WarpCredentials> credentials_after(EnrollRoute route, const HttpResponse& answer, KeyUpdate update,
                                          const EnrollSettings& settings) {
  if (answer.status != 200) {
    return fail(status_error(
        route == EnrollRoute::direct ? "Cloudflare MASQUE enroll" : "Cloudflare MASQUE-tunneled PATCH", answer));
  }
  const CfAccountResponse account =
      TOVRA_TRY(with_context(parse_account_response(answer.body), "parse Cloudflare MASQUE enroll JSON"));
  // The token is the one from the first answer; a token in this second answer is not looked at.
  return credentials_from_enrollment(account, std::move(update.token), std::move(update.private_key), settings);
}

}  // namespace

asio::awaitable<Result<WarpCredentials>> run_registration(EnrollRoute route, std::string device_name,
                                                          EnrollSettings settings, ApiSender send,
                                                          EntropySource entropy) {
  ApiRequest registration = TOVRA_CO_TRY(registration_request(entropy));
  auto registering = send(std::move(registration));
  const Result<HttpResponse> registered = co_await std::move(registering);
  if (!registered) co_return fail(registered.error());

  KeyUpdate update = TOVRA_CO_TRY(key_update_after(route, *registered, device_name, entropy));
  // Passes a copy of the request, because `update` is moved into credentials_after below.
  auto updating = send(update.request);
  const Result<HttpResponse> updated = co_await std::move(updating);
  if (!updated) co_return fail(updated.error());

  co_return credentials_after(route, *updated, std::move(update), settings);
}

// The hosts are taken by value, so they live in the coroutine frame and the loop's reference stays
// valid while an attempt is suspended.
asio::awaitable<Result<WarpCredentials>> enroll_over_hosts(std::vector<std::string> hosts, EnrollAttempt attempt,
                                                           std::chrono::milliseconds per_host) {
  // Returned unchanged when the list is empty; otherwise each failed host overwrites it.
  Error last("no Cloudflare enroll hosts available");
  for (const std::string& host : hosts) {
    auto attempting = attempt(host);
    auto bounded = rt::timeout(per_host, std::move(attempting));
    auto outcome = co_await std::move(bounded);
    // Two layers are unwrapped here: an empty `outcome` means the time limit ran out, while a
    // filled one holds the attempt's own Result, either credentials or an error.
    if (!outcome) {
      last = Error::fmt("enroll via {} timed out", host);
    } else if (*outcome) {
      co_return std::move(**outcome);
    } else {
      last = std::move(outcome->error());
    }
  }
  co_return fail(std::move(last));
}

Result<WarpCredentials> credentials_from_enrollment(const CfAccountResponse& response, std::string token,
                                                    std::string private_key, const EnrollSettings& settings) {
  // Must come before front(), which is undefined on an empty vector.
  if (response.config.peers.empty()) return fail("Cloudflare enroll response missing peer");
  const CfPeer& peer = response.config.peers.front();
  const std::string_view v4 = peer.endpoint.v4;
  // With "edge:443" the colon is at 4 and substr(0, 4) gives "edge". A text without a colon is not
  // used as an address at all, even when it isn't empty: the fallback edge takes its place.
  const size_t colon = v4.find(':');
  const std::string edge = colon == std::string_view::npos ? settings.fallback_edge : std::string(v4.substr(0, colon));
  const CfAddresses& addresses = response.config.interface.addresses;
  // The same edge serves both IPv4 endpoints, and the IPv6 endpoint is passed on as the peer gave
  // it, without cutting or fallback.
  return WarpCredentials{
      .private_key = std::move(private_key),
      .endpoint_v4 = edge,
      .endpoint_v6 = peer.endpoint.v6,
      .endpoint_h2_v4 = edge,
      .endpoint_pub_key = peer.public_key,
      .id = response.id,
      .access_token = std::move(token),
      .ipv4 = addresses.v4.empty() ? default_warp_ipv4() : addresses.v4,
      .ipv6 = addresses.v6,
      .zero_trust = false,
      .sni_list = settings.masque_snis,
  };
}

}  // namespace tovra
