/*
 * Signs a message with ECDSA on P-256 and can put the result into DER. The SHA-256 digest is
 * reduced modulo the group order and, together with the private scalar, seeds an HMAC generator
 * that proposes nonces. Signing draws candidates until the nonce, r and s are all usable, then
 * stores r and s as fixed 32-byte big-endian numbers.
 */
#include "crypto/ecdsa.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "crypto/der.hpp"
#include "crypto/openssl_util.hpp"

namespace tovra {

namespace {

using Block = std::array<uint8_t, 32>;

// HMAC-DRBG of RFC 6979 section 3.2 with HMAC-SHA256, for a curve whose order has 256 bits
// (so bits2int is the identity and int2octets/bits2octets give 32 bytes).
class NonceGenerator {
 public:
  NonceGenerator(const Block& private_key, const Block& reduced_digest) {
    k_.fill(0x00);
    v_.fill(0x01);
    reseed(0x00, private_key, reduced_digest);
    reseed(0x01, private_key, reduced_digest);
  }
  ~NonceGenerator() {
    OPENSSL_cleanse(k_.data(), k_.size());
    OPENSSL_cleanse(v_.data(), v_.size());
  }

  // The next candidate; the caller checks its range and asks again when it is unusable.
  Block next() {
    // Skipped before the first candidate, so this update runs only when the previous candidate was
    // rejected.
    if (used_) {
      // Step h.3: K = HMAC_K(V || 0x00), V = HMAC_K(V).
      uint8_t input[33];
      std::copy(v_.begin(), v_.end(), input);
      input[32] = 0x00;
      k_ = mac(k_, input);
      v_ = mac(k_, v_);
      OPENSSL_cleanse(input, sizeof input);
    }
    used_ = true;
    v_ = mac(k_, v_);
    return v_;
  }

 private:
  // Steps d-g: K = HMAC_K(V || sep || x || h), V = HMAC_K(V).
  void reseed(uint8_t separator, const Block& x, const Block& h) {
    // 97 = 32 (V) + 1 (separator) + 32 (x) + 32 (h), hence the offsets 32, 33 and 65.
    uint8_t input[97];
    std::copy(v_.begin(), v_.end(), input);
    input[32] = separator;
    std::copy(x.begin(), x.end(), input + 33);
    std::copy(h.begin(), h.end(), input + 65);
    k_ = mac(k_, input);
    v_ = mac(k_, v_);
    OPENSSL_cleanse(input, sizeof input);
  }

  static Block mac(const Block& key, ByteView data) {
    Block out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
  }

  Block k_{};
  Block v_{};
  bool used_ = false;
};

// DER wants the shortest form, so leading zeros go, but one byte stays even for zero. For 31 zero
// bytes and 0x80 the content is 00 80 and the TLV 02 02 00 80.
Bytes der_integer(const Block& big_endian) {
  size_t skip = 0;
  while (skip + 1 < big_endian.size() && big_endian[skip] == 0) ++skip;
  Bytes content;
  if (big_endian[skip] & 0x80) content.push_back(0x00);  // keep the integer positive
  content.insert(content.end(), big_endian.begin() + static_cast<long>(skip), big_endian.end());
  return der_encode_tlv(0x02, content);
}

}  // namespace

Result<EcdsaP256Signature> ecdsa_p256_sha256_sign(const P256PrivateKey& key, ByteView message) {
  const EC_GROUP* group = ossl::p256_group();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  ossl::BnCtx ctx(BN_CTX_secure_new());
  ossl::BigNum d(BN_secure_new()), z(BN_new()), k(BN_secure_new()), k_inv(BN_secure_new()), x(BN_new()), r(BN_new()),
      s(BN_new()), t(BN_secure_new());
  ossl::EcPoint point(EC_POINT_new(group));
  auto failed = [] { return fail("ECDSA signing failed: {}", ossl::error_text()); };
  if (!ctx || !d || !z || !k || !k_inv || !x || !r || !s || !t || !point) return failed();

  const Block digest = sha256(message);
  if (!BN_bin2bn(key.scalar().data(), 32, d.get()) || !BN_bin2bn(digest.data(), 32, z.get()) ||
      !BN_nnmod(z.get(), z.get(), n, ctx.get())) {
    return failed();
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Block reduced_digest{};
  // Padded to 32 bytes because the generator hashes a fixed-width field; dropped leading zeros
  // would change the nonce.
  BN_bn2binpad(z.get(), reduced_digest.data(), 32);

  NonceGenerator nonces(key.scalar(), reduced_digest);
  for (;;) {
    Block candidate = nonces.next();
    BN_bin2bn(candidate.data(), 32, k.get());
    OPENSSL_cleanse(candidate.data(), candidate.size());
    // An out-of-range candidate is discarded, not reduced modulo n, which would bias the nonce.
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0) continue;
    // k must stay as secret as the key: with one signature it gives d = (s·k - z)·r⁻¹ mod n.
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    // r = x(k·G) mod n; s = k⁻¹ (z + r·d) mod n.
    if (!EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get()) ||
        !BN_nnmod(r.get(), x.get(), n, ctx.get())) {
      return failed();
    }
    if (BN_is_zero(r.get())) continue;
    // t holds first r·d, then r·d + z.
    if (!BN_mod_inverse(k_inv.get(), k.get(), n, ctx.get()) || !BN_mod_mul(t.get(), r.get(), d.get(), n, ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), z.get(), n, ctx.get()) ||
        !BN_mod_mul(s.get(), k_inv.get(), t.get(), n, ctx.get())) {
      return failed();
    }
    // s = 0 has no inverse, which verification needs.
    if (BN_is_zero(s.get())) continue;
    break;
  }
  EcdsaP256Signature sig;
  BN_bn2binpad(r.get(), sig.r.data(), 32);
  BN_bn2binpad(s.get(), sig.s.data(), 32);
  return sig;
}

// The temporary integers live until the full expression ends, so the views passed to der_sequence
// stay valid during the call.
Bytes ecdsa_signature_der(const EcdsaP256Signature& signature) {
  return der_sequence({der_integer(signature.r), der_integer(signature.s)});
}

}  // namespace tovra
