// The ephemeral TLS client certificate that carries the device key to the MASQUE edge: self-signed,
// no names, no extensions, valid for one day, written byte for byte with our DER writer.
#pragma once

#include <cstdint>

#include "crypto/keys.hpp"

namespace tovra {

struct MtlsIdentity {
  Bytes cert_der;
  SecretBytes pkcs8_key_der;  // PKCS#8 PrivateKeyInfo of the device key, 138 bytes
};

// A certificate valid from now - 300 s to now + 1 day.
Result<MtlsIdentity> generate_ephemeral_mtls_identity(const P256PrivateKey& key);
// The same with "now" given; a time before the epoch counts as 0.
Result<MtlsIdentity> generate_ephemeral_mtls_identity_at(const P256PrivateKey& key, int64_t now_unix_secs);

}  // namespace tovra
