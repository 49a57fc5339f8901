// Byte strings and their text forms: hexadecimal and strict standard base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tovra {

// A byte buffer for key material: its whole capacity is overwritten with zeros when it is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  ByteView view() const { return bytes_; }
  bool operator==(const SecretBytes& other) const = default;

 private:
  void wipe() noexcept;
  Bytes bytes_;
};

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(ByteView bytes);
// Upper-case hexadecimal, two digits per byte.
std::string hex_encode_upper(ByteView bytes);
// Two digits per byte, upper or lower case; nothing else is allowed, white space included.
Result<Bytes> hex_decode(std::string_view text);

// Standard base64 (RFC 4648 alphabet, "=" padding), no line breaks.
std::string base64_encode(ByteView bytes);
// Strict standard base64: padding required, unused bits zero, no white space or line breaks anywhere.
Result<Bytes> base64_decode(std::string_view text);

// The text with white space removed at both ends.
std::string_view trim_space(std::string_view text);

}  // namespace tovra
