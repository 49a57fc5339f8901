// Keys and small cryptographic helpers: the device's P-256 key and its text forms, the edge's
// pinned public key, pre-shared keys, random bytes, certificate fingerprints and HMAC-SHA256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/encoding.hpp"

namespace tovra {

// A P-256 private scalar k, 0 < k < n. The scalar is wiped when the key is released.
class P256PrivateKey {
 public:
  // A big-endian scalar of exactly 32 bytes.
  static Result<P256PrivateKey> from_scalar(ByteView big_endian);

  P256PrivateKey(const P256PrivateKey&) = default;
  P256PrivateKey& operator=(const P256PrivateKey&) = default;
  ~P256PrivateKey();

  const std::array<uint8_t, 32>& scalar() const { return scalar_; }
  // The public point k·G, uncompressed (0x04 || X || Y).
  Result<std::array<uint8_t, 65>> public_point() const;

  bool operator==(const P256PrivateKey&) const = default;

 private:
  P256PrivateKey() = default;
  std::array<uint8_t, 32> scalar_{};
};

// A source of system randomness with the contract of getentropy(3): fills at most 256 bytes,
// returns 0, or -1 with errno set.
using EntropySource = std::function<int(void* buffer, size_t length)>;
EntropySource system_entropy();

// A 32-byte pre-shared key from 64 hex digits (white space around them allowed).
Result<Bytes> psk_from_hex(std::string_view text);

// n bytes from the system random source, fetched in requests of at most 256 bytes.
Result<Bytes> random_bytes(size_t n, const EntropySource& source = system_entropy());

// A fresh P-256 key from 32 random bytes, drawing again while they fall outside 0 < k < n.
Result<P256PrivateKey> generate_p256_secret(const EntropySource& source = system_entropy());

// Base64 of the 109-byte SEC1 ECPrivateKey (public key included, no curve parameters): 148 characters.
Result<std::string> encode_warp_private_key_b64(const P256PrivateKey& key);
// Base64 of the 91-byte SubjectPublicKeyInfo of the key's public point: 124 characters.
Result<std::string> encode_p256_public_spki_b64(const P256PrivateKey& key);
// Reads base64 of a SEC1 ECPrivateKey or of a PKCS#8 P-256 PrivateKeyInfo.
Result<P256PrivateKey> decode_warp_private_key_b64(std::string_view text);
// Reads a PEM "PUBLIC KEY" block or base64 of a P-256 SubjectPublicKeyInfo DER; returns the
// canonical 91-byte DER (uncompressed point) that the MASQUE connection pins.
Result<Bytes> decode_endpoint_pubkey_spki_der(std::string_view text);

// The DER encodings that the forms above are built from.
Result<SecretBytes> encode_sec1_private_key(const P256PrivateKey& key);   // 109 bytes
Result<SecretBytes> encode_pkcs8_private_key(const P256PrivateKey& key);  // 138 bytes
Result<Bytes> encode_p256_public_spki_der(const P256PrivateKey& key);     // 91 bytes
Bytes p256_spki_der_from_point(const std::array<uint8_t, 65>& uncompressed_point);

std::array<uint8_t, 32> sha256(ByteView data);
// SHA-256 of a certificate's DER as 64 upper-case hex digits.
std::string cert_sha256_hex(ByteView cert_der);
// A configured fingerprint made comparable with cert_sha256_hex: trimmed, ":" and " " removed, upper-cased.
std::string normalize_fingerprint(std::string_view text);
// HMAC-SHA256 of msg under key: 32 bytes.
Bytes hmac_sign(ByteView key, ByteView msg);

}  // namespace tovra
