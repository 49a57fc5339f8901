/*
 * Maps the two configuration records to and from JSON and works out the values a connection takes
 * from them. Each record has one field table, which the generic reader and writers of
 * config/record.hpp walk, so parsing and writing share names and order. Parsing starts from a
 * record that already holds its defaults and overwrites just the fields the text gives. The
 * credential helpers then fill gaps from fixed or built-in values.
 */
#include "config/config.hpp"

#include "config/record.hpp"
#include "config/settings_values.hpp"
#include "config/text.hpp"

namespace tovra {

std::string default_warp_ipv4() { return "172.16.0.2"; }

// The fallback repeats default_warp_ipv4() as numbers; the two must change together.
Ipv4 WarpCredentials::local_ipv4() const { return Ipv4::parse(trim_white_space(ipv4)).value_or(Ipv4(172, 16, 0, 2)); }

std::vector<std::string> WarpCredentials::effective_snis(std::span<const std::string> clean_snis,
                                                         std::span<const std::string> built_in_snis) const {
  // Any entry at all selects this list, even a blank one: {" a.example ", ""} gives {"a.example"},
  // and {""} gives an empty result without falling back to the lists below.
  if (!clean_snis.empty()) {
    std::vector<std::string> names;
    for (const std::string& entry : clean_snis) {
      if (std::string_view name = trim_white_space(entry); !name.empty()) names.emplace_back(name);
    }
    return names;
  }
  if (!sni_list.empty()) return sni_list;
  return {built_in_snis.begin(), built_in_snis.end()};
}

WarpCredentials WarpCredentials::bootstrap_seed(const Settings& settings) {
  const BootstrapSettings& b = settings.bootstrap;
  // The settings hold one IPv4 endpoint, which serves both endpoint_v4 and endpoint_h2_v4.
  // Designated initializers must follow the declaration order of the struct.
  return {
      .private_key = b.private_key,
      .endpoint_v4 = b.endpoint_v4,
      .endpoint_v6 = b.endpoint_v6,
      .endpoint_h2_v4 = b.endpoint_v4,
      .endpoint_pub_key = b.endpoint_pub_key,
      .id = b.id,
      .access_token = b.access_token,
      .ipv4 = b.ipv4,
      .ipv6 = b.ipv6,
      .zero_trust = false,
      .sni_list = settings.masque_snis,
  };
}

const JsonRecord<WarpCredentials>& json_record(std::type_identity<WarpCredentials>) {
  using W = WarpCredentials;
  // Built on the first call and shared afterwards. The order of the entries is part of the format:
  // it sets the order of written keys and the meaning of each position when the record is given as
  // an array. The last required field is the fifth, so an array needs at least five elements.
  static const JsonRecord<W> record{
      .name = "WarpCredentials",
      .fields =
          {
              json_field<&W::private_key>("private_key", {.required = true}),
              json_field<&W::endpoint_v4>("endpoint_v4"),
              json_field<&W::endpoint_v6>("endpoint_v6"),
              json_field<&W::endpoint_h2_v4>("endpoint_h2_v4"),
              json_field<&W::endpoint_pub_key>("endpoint_pub_key", {.required = true}),
              json_field<&W::id>("id"),
              json_field<&W::access_token>("access_token"),
              json_field<&W::ipv4>("ipv4"),
              json_field<&W::ipv6>("ipv6"),
              json_field<&W::zero_trust>("zero_trust"),
              json_field<&W::sni_list>("sni_list"),
          },
  };
  return record;
}

const JsonRecord<TovraConfig>& json_record(std::type_identity<TovraConfig>) {
  using C = TovraConfig;
  // `warp` is read through the table above, so its own required keys apply inside it. It is the
  // ninth entry: an array of one element fails with "invalid length 8".
  static const JsonRecord<C> record{
      .name = "TovraConfig",
      .fields =
          {
              json_field<&C::direct_address>("direct_address", {.required = true}),
              json_field<&C::psk>("psk"),
              json_field<&C::registration_psk>("registration_psk"),
              json_field<&C::sni>("sni"),
              json_field<&C::server_fingerprint>("server_fingerprint"),
              json_field<&C::num_connections>("num_connections"),
              json_field<&C::min_live_connections>("min_live_connections"),
              json_field<&C::tun_mtu>("tun_mtu"),
              json_field<&C::warp>("warp", {.required = true}),
              json_field<&C::helsinki_endpoints>("helsinki_endpoints"),
              json_field<&C::preferred_helsinki>("preferred_helsinki"),
              json_field<&C::clean_snis>("clean_snis"),
              json_field<&C::bind_interface>("bind_interface"),
          },
  };
  return record;
}

Result<TovraConfig> parse_tovra_config(std::string_view text, std::string default_sni) {
  TovraConfig config;
  // Set before reading, because the reader leaves a field alone when its key is absent. A null is
  // not absence here: `sni` is a plain string, so null is an error.
  config.sni = std::move(default_sni);
  return read_json(text, std::move(config));
}

// Optional fields without a value are written as null, which the reader takes back as no value.
std::string write_tovra_config(const TovraConfig& config) { return write_json_compact(config); }

Result<WarpCredentials> parse_warp_credentials(std::string_view text) { return read_json<WarpCredentials>(text); }

std::string write_warp_credentials_pretty(const WarpCredentials& credentials) { return write_json_pretty(credentials); }

}  // namespace tovra
