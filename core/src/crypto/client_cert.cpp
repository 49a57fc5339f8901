/*
 * Builds a self-signed X.509 certificate for a P-256 key and returns it with that key in PKCS#8
 * form. The first function only supplies the system clock; the second encodes the to-be-signed
 * part, signs those bytes and wraps both.
 */
#include "crypto/client_cert.hpp"

#include <chrono>

#include "crypto/der.hpp"
#include "crypto/ecdsa.hpp"

namespace tovra {

namespace {

constexpr uint8_t kEcdsaWithSha256Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};  // 1.2.840.10045.4.3.2
constexpr uint8_t kVersion3[] = {0x02, 0x01, 0x02};                                          // INTEGER 2, inside [0]
constexpr uint8_t kSerialZero[] = {0x00};

}  // namespace

Result<MtlsIdentity> generate_ephemeral_mtls_identity(const P256PrivateKey& key) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return generate_ephemeral_mtls_identity_at(key, secs.count());
}

Result<MtlsIdentity> generate_ephemeral_mtls_identity_at(const P256PrivateKey& key, int64_t now_unix_secs) {
  auto spki = encode_p256_public_spki_der(key);
  if (!spki) return fail("encode client SPKI: {}", spki.error().message());

  // At 0 the start of validity is -300, which der_x509_time writes as 23:55:00 on 31 December
  // 1969.
  const int64_t now = now_unix_secs < 0 ? 0 : now_unix_secs;

  const Bytes algorithm = der_sequence({der_encode_tlv(0x06, kEcdsaWithSha256Oid)});
  const Bytes empty_name = der_sequence({});
  // X.509 fixes this order. The temporaries live until the statement ends, after der_sequence has
  // copied their bytes. The same empty name serves as issuer and subject.
  const Bytes tbs = der_sequence({
      der_encode_tlv(0xA0, kVersion3),
      der_encode_tlv(0x02, kSerialZero),
      algorithm,
      empty_name,
      der_sequence({der_x509_time(now - 300), der_x509_time(now + 86400)}),
      empty_name,
      *spki,
  });

  const EcdsaP256Signature signature = TOVRA_TRY(ecdsa_p256_sha256_sign(key, tbs));
  Bytes bit_string{0x00};  // no unused bits
  const Bytes signature_der = ecdsa_signature_der(signature);
  bit_string.insert(bit_string.end(), signature_der.begin(), signature_der.end());

  auto pkcs8 = encode_pkcs8_private_key(key);
  if (!pkcs8) return fail("encode client PKCS#8 key: {}", pkcs8.error().message());
  // `tbs` goes in exactly as signed, and `algorithm` must match the one inside it.
  return MtlsIdentity{
      .cert_der = der_sequence({tbs, algorithm, der_encode_tlv(0x03, bit_string)}),
      .pkcs8_key_der = std::move(*pkcs8),
  };
}

}  // namespace tovra
