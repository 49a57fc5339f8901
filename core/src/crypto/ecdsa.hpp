// ECDSA signatures on P-256 over SHA-256 with the deterministic nonce of RFC 6979, so that the same
// key and message always give the same signature (OpenSSL 3.0 has no deterministic mode of its own).
#pragma once

#include <array>
#include <cstdint>

#include "crypto/keys.hpp"

namespace tovra {

struct EcdsaP256Signature {
  std::array<uint8_t, 32> r{};
  std::array<uint8_t, 32> s{};
};

Result<EcdsaP256Signature> ecdsa_p256_sha256_sign(const P256PrivateKey& key, ByteView message);
// The DER form used in X.509: SEQUENCE { INTEGER r, INTEGER s }.
Bytes ecdsa_signature_der(const EcdsaP256Signature& signature);

}  // namespace tovra
