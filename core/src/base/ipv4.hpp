// An IPv4 address as a plain value: four octets held as one 32-bit number in host byte order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

class Ipv4 {
 public:
  constexpr Ipv4() = default;
  constexpr explicit Ipv4(uint32_t host_order) : value_(host_order) {}
  constexpr Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
      : value_(uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | uint32_t{d}) {}

  constexpr uint32_t value() const { return value_; }
  constexpr std::array<uint8_t, 4> octets() const {
    return {uint8_t(value_ >> 24), uint8_t(value_ >> 16), uint8_t(value_ >> 8), uint8_t(value_)};
  }

  // Dotted-decimal form, e.g. "172.16.0.2".
  std::string to_string() const {
    std::string out;
    for (uint8_t octet : octets()) {
      if (!out.empty()) out += '.';
      out += std::to_string(octet);
    }
    return out;
  }

  // Strict dotted-decimal: exactly four octets 0..255, digits only, no leading zeros, nothing else.
  static constexpr std::optional<Ipv4> parse(std::string_view text) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        if (pos >= text.size() || text[pos] != '.') return std::nullopt;
        ++pos;
      }
      size_t start = pos;
      uint32_t octet = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
        octet = octet * 10 + uint32_t(text[pos] - '0');
        ++pos;
      }
      size_t digits = pos - start;
      if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
      value = value << 8 | octet;
    }
    if (pos != text.size()) return std::nullopt;
    return Ipv4(value);
  }

  constexpr auto operator<=>(const Ipv4&) const = default;

 private:
  uint32_t value_ = 0;
};

}  // namespace tovra
