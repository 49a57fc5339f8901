// IPv4 addresses and blocks as plain values: an address is four octets held as one 32-bit number in host
// byte order; a block is a network address with a prefix length.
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

// A block of addresses, "a.b.c.d/len": a prefix length 0..32 and a network address whose host bits are zero.
class Ipv4Prefix {
 public:
  // The block of that length around `address` (its host bits cleared); none for a length over 32.
  static constexpr std::optional<Ipv4Prefix> of(Ipv4 address, unsigned length) {
    if (length > 32) return std::nullopt;
    return Ipv4Prefix(Ipv4(address.value() & mask(length)), uint8_t(length));
  }

  // Strict "a.b.c.d/len": a dotted address as Ipv4::parse takes it, a decimal length 0..32 without leading
  // zeros, and no host bits set.
  static constexpr std::optional<Ipv4Prefix> parse(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<Ipv4> address = Ipv4::parse(text.substr(0, slash));
    const std::string_view digits = text.substr(slash + 1);
    if (!address || digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0'))
      return std::nullopt;
    unsigned length = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + unsigned(c - '0');
    }
    const std::optional<Ipv4Prefix> block = of(*address, length);
    if (!block || block->network() != *address) return std::nullopt;
    return block;
  }

  constexpr Ipv4 network() const { return network_; }
  constexpr unsigned length() const { return length_; }
  constexpr bool contains(Ipv4 address) const { return (address.value() & mask(length_)) == network_.value(); }
  // The address at `offset` from the network address (offset must lie inside the block).
  constexpr Ipv4 at(uint32_t offset) const { return Ipv4(network_.value() | offset); }

  std::string to_string() const { return network_.to_string() + "/" + std::to_string(length_); }

  constexpr bool operator==(const Ipv4Prefix&) const = default;

 private:
  constexpr Ipv4Prefix(Ipv4 network, uint8_t length) : network_(network), length_(length) {}
  static constexpr uint32_t mask(unsigned length) { return length == 0 ? 0 : ~uint32_t{0} << (32 - length); }

  Ipv4 network_;
  uint8_t length_ = 0;
};

}  // namespace tovra
