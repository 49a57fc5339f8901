/*
 * Converts bytes to and from hex and base64, trims text, and implements the wiping behind
 * SecretBytes. Both decoders check the characters before the length, so an error names the first
 * bad character and its offset where there is one. The base64 decoder accepts a single spelling
 * for each byte string.
 */
#include "crypto/encoding.hpp"

#include <array>

#include <openssl/crypto.h>

namespace tovra {

// The old contents are wiped first, because the vector assignment may free the old buffer when it
// grows. The self check matters: wiping would otherwise destroy the source.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// Moving replaces the old buffer, so it has to be wiped while this object still owns it.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// Covers the capacity, not just the size, since bytes past the end may remain from longer
// contents.
void SecretBytes::wipe() noexcept {
  if (bytes_.capacity() != 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

namespace {

std::string hex_with(ByteView bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet, '=' included. The index is cast
// to uint8_t because char may be signed.
constexpr std::array<int8_t, 256> base64_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64Values = base64_table();

// A byte for an error message: printable ASCII as itself, anything else as hex.
std::string describe_byte(char c) {
  auto b = static_cast<uint8_t>(c);
  if (b > 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", b);
}

}  // namespace

std::string hex_encode(ByteView bytes) { return hex_with(bytes, "0123456789abcdef"); }
std::string hex_encode_upper(ByteView bytes) { return hex_with(bytes, "0123456789ABCDEF"); }

Result<Bytes> hex_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) return fail("invalid hex character {} at offset {}", describe_byte(text[i]), i);
  }
  if (text.size() % 2 != 0) return fail("odd number of hex digits: {}", text.size());
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return out;
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // One byte left gives two characters and "==", two give three and "=". For 0x4D, v is 0x4D0000,
  // the indexes are 19 and 16, and the output is "TQ==".
  if (size_t left = bytes.size() - i; left != 0) {
    uint32_t v = uint32_t{bytes[i]} << 16 | (left == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=' && kBase64Values[static_cast<uint8_t>(text[i])] < 0) {
      return fail("invalid base64 character {} at offset {}", describe_byte(text[i]), i);
    }
  }
  // Counts at most two '='; a third stays in the body and is reported as misplaced.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string_view body = text.substr(0, text.size() - padding);
  if (size_t misplaced = body.find('='); misplaced != std::string_view::npos) {
    return fail("invalid base64 character '=' at offset {}", misplaced);
  }
  if (text.size() % 4 != 0) return fail("invalid base64 length {}: not a multiple of 4", text.size());

  Bytes out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    acc = acc << 6 | static_cast<uint32_t>(kBase64Values[static_cast<uint8_t>(body[i])]);
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
    }
  }
  // A final group of 2 or 3 characters carries 1 or 2 bytes; the bits left over must be zero.
  if (padding == 2) {
    // Two characters carry 12 bits, 8 of them data. "TQ==" gives 0x4D0 and so 0x4D; "TR==" gives
    // 0x4D1 and is refused, as it would decode to the same byte.
    if ((acc & 0x0f) != 0) return fail("non-canonical base64: unused bits set before padding");
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three characters carry 18 bits, 16 of them data, so the lowest two must be zero.
    if ((acc & 0x03) != 0) return fail("non-canonical base64: unused bits set before padding");
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

// Returns a view into the argument, so the caller must keep the text alive; text of white space
// alone gives an empty view.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace tovra
