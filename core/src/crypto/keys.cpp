/*
 * Creates, reads and writes P-256 keys, and provides the hashing, HMAC, random and fingerprint
 * helpers around them. Private keys come in through SEC1 or PKCS#8 and end in
 * P256PrivateKey::from_scalar, which enforces the scalar's range. Public keys pass through
 * p256_point_uncompressed, which checks the point and brings it to one form. Encoders append key
 * bytes to fixed DER headers, so the lengths inside those headers hold only for 32-byte scalars
 * and 65-byte points. Buffers that hold private scalars are wiped once they are no longer needed.
 */
#include "crypto/keys.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <sys/random.h>  // getentropy, on both systems

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "crypto/der.hpp"
#include "crypto/openssl_util.hpp"

namespace tovra {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<uint8_t, 32> kP256Order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Both numbers are big-endian and must have 32 bytes, so comparing them byte by byte from the
// front orders them by value. The comparison is strict: n itself is refused.
bool scalar_in_range(ByteView k) {
  bool nonzero = std::any_of(k.begin(), k.end(), [](uint8_t b) { return b != 0; });
  return nonzero && std::lexicographical_compare(k.begin(), k.end(), kP256Order.begin(), kP256Order.end());
}

// DER headers of the fixed-size key encodings; the key bytes are appended to them in place so that no
// copy of the secret is left behind in a temporary buffer.
constexpr uint8_t kSec1Head[] = {0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};  // SEQ, version 1, OCTET STRING(32)
// 0x42 = 66 counts the unused-bits byte and the 65-byte point; 0x44 = 68 adds the two header bytes
// of the BIT STRING. The outer length 0x6B = 107 is 3 (version) + 34 (key) + 70 (this field).
constexpr uint8_t kSec1PubHead[] = {0xA1, 0x44, 0x03, 0x42, 0x00};           // [1] BIT STRING(65-byte point)
// The outer length 0x87 = 135 is 3 (version) + 21 (algorithm) + 2 + 109 (OCTET STRING). A change
// in the SEC1 size must be carried into both 0x87 and 0x6D.
constexpr uint8_t kPkcs8Head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00,        // SEQ, version 0
                                  0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,  // id-ecPublicKey
                                  0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07,        // prime256v1
                                  0x04, 0x6D};  // OCTET STRING(SEC1 key)
// 0x59 = 89 is 21 for the algorithm plus 68 for the BIT STRING with the point.
constexpr uint8_t kSpkiHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A P-256 point in compressed (0x02/0x03 || X) or uncompressed (0x04 || X || Y) form, checked to lie on
// the curve. The hybrid form and the point at infinity are no keys.
Result<std::array<uint8_t, 65>> p256_point_uncompressed(ByteView encoded) {
  // The form is checked before OpenSSL sees the bytes, because EC_POINT_oct2point also accepts the
  // hybrid form and infinity. The size test comes first, so encoded[0] is not read from empty
  // input.
  const bool compressed = encoded.size() == 33 && (encoded[0] == 0x02 || encoded[0] == 0x03);
  const bool uncompressed = encoded.size() == 65 && encoded[0] == 0x04;
  if (!compressed && !uncompressed) {
    return fail("invalid P-256 point: neither compressed nor uncompressed (form 0x{:02x}, length {})",
                encoded.empty() ? 0 : encoded[0], encoded.size());
  }
  const EC_GROUP* group = ossl::p256_group();
  ossl::EcPoint point(EC_POINT_new(group));
  // This call rejects points off the curve and, for the compressed form, computes Y.
  if (!point || EC_POINT_oct2point(group, point.get(), encoded.data(), encoded.size(), nullptr) != 1) {
    return fail("invalid P-256 point: {}", ossl::error_text());
  }
  std::array<uint8_t, 65> out{};
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      out.size()) {
    return fail("encode P-256 point: {}", ossl::error_text());
  }
  return out;
}

// SEC1 ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING key, [0] parameters OPTIONAL, [1] BIT STRING OPTIONAL }.
// Curve parameters are not examined; a public key, when present, must be the one the scalar gives.
Result<P256PrivateKey> parse_sec1(ByteView der) {
  DerTlv seq = TOVRA_TRY(der_read_tlv(der));
  if (seq.tag != 0x30 || !seq.rest.empty()) return fail("ECPrivateKey is not one SEQUENCE");
  DerTlv version = TOVRA_TRY(der_read_tlv(seq.value));
  if (version.tag != 0x02 || version.value.size() != 1 || version.value[0] != 1) {
    return fail("ECPrivateKey version is not 1");
  }
  DerTlv priv = TOVRA_TRY(der_read_tlv(version.rest));
  if (priv.tag != 0x04) return fail("ECPrivateKey privateKey is not an OCTET STRING");
  ByteView octets = priv.value;
  while (octets.size() > 32 && octets.front() == 0) octets = octets.subspan(1);
  // Extra leading zeros were dropped above, and a key shorter than 32 bytes is accepted as long as
  // it is not empty.
  if (octets.empty() || octets.size() > 32) return fail("ECPrivateKey privateKey has {} bytes, want 32", octets.size());
  std::array<uint8_t, 32> scalar{};
  // Aligned to the right: a 31-byte key fills indexes 1 to 31 and leaves index 0 zero, which keeps
  // its value.
  std::copy(octets.begin(), octets.end(), scalar.end() - octets.size());
  auto key = P256PrivateKey::from_scalar(scalar);
  // Wiped before the result is checked, so the failure path leaves no copy here either.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!key) return fail(key.error());

  ByteView rest = priv.rest;
  // The optional fields are taken in the order [0], [1]; in any other order one is left over and
  // fails the final check.
  if (!rest.empty() && rest[0] == 0xA0) rest = TOVRA_TRY(der_read_tlv(rest)).rest;
  if (!rest.empty() && rest[0] == 0xA1) {
    DerTlv pub = TOVRA_TRY(der_read_tlv(rest));
    DerTlv bits = TOVRA_TRY(der_read_tlv(pub.value));
    // The first content byte of a BIT STRING counts its unused bits, and a point takes whole
    // bytes, so it must be 0.
    if (bits.tag != 0x03 || bits.value.empty() || bits.value[0] != 0) {
      return fail("ECPrivateKey publicKey is not a BIT STRING");
    }
    // Both points are uncompressed here, so a key file that carries a compressed public key still
    // compares equal.
    auto carried = TOVRA_TRY(p256_point_uncompressed(bits.value.subspan(1)));
    auto derived = TOVRA_TRY(key->public_point());
    if (carried != derived) return fail("ECPrivateKey public key does not match its private key");
    rest = pub.rest;
  }
  if (!rest.empty()) return fail("unexpected field in ECPrivateKey");
  return key;
}

// PKCS#8 PrivateKeyInfo whose algorithm is id-ecPublicKey on prime256v1, holding a SEC1 key.
Result<P256PrivateKey> parse_pkcs8(ByteView der) {
  const unsigned char* p = der.data();
  ossl::Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return fail("not a PKCS#8 PrivateKeyInfo: {}", ossl::error_text());
  // The d2i call moves p past what it read, so any other position than the end means extra bytes.
  if (p != der.data() + der.size()) return fail("trailing data after PKCS#8 PrivateKeyInfo");
  // The pointers filled in below belong to info, which must outlive their use; parse_sec1 copies
  // the scalar out before info is freed.
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* inner = nullptr;
  int inner_len = 0;
  const X509_ALGOR* algor = nullptr;
  if (PKCS8_pkey_get0(&algorithm, &inner, &inner_len, &algor, info.get()) != 1) {
    return fail("read PKCS#8 PrivateKeyInfo: {}", ossl::error_text());
  }
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return fail("PKCS#8 key is not an EC key");
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(nullptr, &param_type, &param, algor);
  // The curve must be given by its object identifier; a key that spells out the curve parameters
  // is refused, even if they describe P-256.
  if (param_type != V_ASN1_OBJECT || OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) != NID_X9_62_prime256v1) {
    return fail("PKCS#8 EC key is not on curve prime256v1");
  }
  return with_context(parse_sec1({inner, static_cast<size_t>(inner_len)}), "PKCS#8 inner key");
}

// The point of a P-256 SubjectPublicKeyInfo read by OpenSSL, uncompressed; nothing may follow it.
Result<std::array<uint8_t, 65>> parse_p256_spki(ByteView der) {
  const unsigned char* p = der.data();
  ossl::Ptr<X509_PUBKEY, X509_PUBKEY_free> spki(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!spki) return fail("not a SubjectPublicKeyInfo: {}", ossl::error_text());
  if (p != der.data() + der.size()) return fail("trailing data after SubjectPublicKeyInfo");
  // This pointer is owned by spki and must not be freed here.
  const EVP_PKEY* key = X509_PUBKEY_get0(spki.get());
  if (key == nullptr) return fail("not a SubjectPublicKeyInfo: {}", ossl::error_text());
  char group[64] = {};
  size_t group_len = 0;
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    // A failed parameter query can leave entries in OpenSSL's error queue, where they could be
    // mistaken for the cause of a later failure.
    ERR_clear_error();
    return fail("public key is not a P-256 key");
  }
  // The point as written, not as OpenSSL would write it again.
  const unsigned char* point = nullptr;
  int point_len = 0;
  // Takes the raw bits, so the check of the point's form applies to the input itself: a hybrid
  // point is refused rather than rewritten.
  X509_PUBKEY_get0_param(nullptr, &point, &point_len, nullptr, spki.get());
  return p256_point_uncompressed({point, static_cast<size_t>(point_len)});
}

// The first PEM block of the text; its label must be the expected one.
Result<Bytes> read_pem_block(std::string_view text, std::string_view label) {
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success the three buffers belong to this function, so label and data are copied before they
  // are freed. Text before the first BEGIN line is skipped.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail(ossl::error_text());
  std::string got = name;
  Bytes der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (got != label) return fail("PEM block is \"{}\", want \"{}\"", got, label);
  return der;
}

}  // namespace

// The default constructor is private, so other code gets its first key from here, and a key object
// holds a scalar in range. The size is checked first because scalar_in_range relies on it.
Result<P256PrivateKey> P256PrivateKey::from_scalar(ByteView big_endian) {
  if (big_endian.size() != 32) return fail("P-256 private key has {} bytes, want 32", big_endian.size());
  if (!scalar_in_range(big_endian)) return fail("P-256 private key out of range");
  P256PrivateKey key;
  std::copy(big_endian.begin(), big_endian.end(), key.scalar_.begin());
  return key;
}

// The declared copy operations leave the class without a move, so moving a key copies it. Each
// copy wipes its own array.
P256PrivateKey::~P256PrivateKey() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

// Computed anew on each call, at the cost of a curve multiplication. Since 0 < k < n, the result
// is not the point at infinity and always has 65 bytes.
Result<std::array<uint8_t, 65>> P256PrivateKey::public_point() const {
  const EC_GROUP* group = ossl::p256_group();
  ossl::BigNum k(BN_secure_new());
  ossl::EcPoint point(EC_POINT_new(group));
  if (!k || !point || BN_bin2bn(scalar_.data(), scalar_.size(), k.get()) == nullptr) {
    return fail("derive P-256 public key: {}", ossl::error_text());
  }
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  std::array<uint8_t, 65> out{};
  if (EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
          out.size()) {
    return fail("derive P-256 public key: {}", ossl::error_text());
  }
  return out;
}

EntropySource system_entropy() {
  return [](void* buffer, size_t length) { return ::getentropy(buffer, length); };
}

// Trimmed first, because hex_decode refuses white space; space between digits is still an error.
Result<Bytes> psk_from_hex(std::string_view text) {
  Bytes psk = TOVRA_TRY(with_context(hex_decode(trim_space(text)), "invalid PSK hex"));
  if (psk.size() != 32) return fail("invalid PSK length: got {}, want {}", psk.size(), 32);
  return psk;
}

Result<Bytes> random_bytes(size_t n, const EntropySource& source) {
  Bytes out(n);
  // Each request stays within the 256-byte limit of EntropySource: n = 600 asks for 256, 256 and
  // 88 bytes, and n = 0 does not call the source.
  for (size_t offset = 0; offset < n; offset += 256) {
    if (source(out.data() + offset, std::min<size_t>(256, n - offset)) != 0) {
      return fail("random generation failed: {}", Error::from_errno(errno).message());
    }
  }
  return out;
}

// Draws again instead of reducing modulo n, which keeps the keys uniform. About one draw in 2^32
// is rejected, and the loop ends only with a usable value or an error from the source.
Result<P256PrivateKey> generate_p256_secret(const EntropySource& source) {
  std::array<uint8_t, 32> candidate{};
  for (;;) {
    if (source(candidate.data(), candidate.size()) != 0) {
      // errno is saved first, since a later call could change it.
      int err = errno;
      OPENSSL_cleanse(candidate.data(), candidate.size());
      return fail("rng failed: {}", Error::from_errno(err).message());
    }
    if (scalar_in_range(candidate)) break;
  }
  auto key = P256PrivateKey::from_scalar(candidate);
  OPENSSL_cleanse(candidate.data(), candidate.size());
  return key;
}

Result<SecretBytes> encode_sec1_private_key(const P256PrivateKey& key) {
  auto point = TOVRA_TRY(key.public_point());
  Bytes der;
  // 109 = 7 + 32 + 5 + 65. Reserving it all keeps the vector from growing after the scalar is in,
  // which would free a buffer with the secret unwiped. Moving into SecretBytes keeps the same
  // buffer.
  der.reserve(109);
  append(der, kSec1Head);
  append(der, key.scalar());
  append(der, kSec1PubHead);
  append(der, point);
  return SecretBytes(std::move(der));
}

Result<SecretBytes> encode_pkcs8_private_key(const P256PrivateKey& key) {
  SecretBytes sec1 = TOVRA_TRY(encode_sec1_private_key(key));
  Bytes der;
  // 29 + 109 = 138 bytes, reserved up front for the same reason as in encode_sec1_private_key;
  // sec1 wipes itself on return.
  der.reserve(sizeof kPkcs8Head + sec1.size());
  append(der, kPkcs8Head);
  append(der, sec1.view());
  return SecretBytes(std::move(der));
}

// The point is not checked here. The callers in this file pass one from public_point or
// p256_point_uncompressed.
Bytes p256_spki_der_from_point(const std::array<uint8_t, 65>& uncompressed_point) {
  Bytes der;
  der.reserve(91);
  append(der, kSpkiHead);
  append(der, uncompressed_point);
  return der;
}

Result<Bytes> encode_p256_public_spki_der(const P256PrivateKey& key) {
  return p256_spki_der_from_point(TOVRA_TRY(key.public_point()));
}

Result<std::string> encode_warp_private_key_b64(const P256PrivateKey& key) {
  auto sec1 = encode_sec1_private_key(key);
  if (!sec1) return fail("marshal SEC1 EC key: {}", sec1.error().message());
  return base64_encode(sec1->view());
}

Result<std::string> encode_p256_public_spki_b64(const P256PrivateKey& key) {
  auto spki = encode_p256_public_spki_der(key);
  if (!spki) return fail("marshal SPKI public key: {}", spki.error().message());
  return base64_encode(*spki);
}

Result<P256PrivateKey> decode_warp_private_key_b64(std::string_view text) {
  auto decoded = base64_decode(trim_space(text));
  if (!decoded) return fail(std::move(decoded.error()).context("decode private_key base64"));
  // Taking over the decoded buffer makes sure it is wiped on every way out.
  SecretBytes der(std::move(*decoded));
  // SEC1 is tried first, and its error is dropped. A PKCS#8 key with version 0 fails there at the
  // version check and goes on to parse_pkcs8, so a damaged SEC1 key is reported with the PKCS#8
  // error.
  if (auto key = parse_sec1(der.view())) return key;
  auto key = parse_pkcs8(der.view());
  if (!key) return fail("parse private_key as SEC1 or PKCS#8 P-256: {}", key.error().one_line());
  return key;
}

Result<Bytes> decode_endpoint_pubkey_spki_der(std::string_view text) {
  text = trim_space(text);
  Result<std::array<uint8_t, 65>> point;
  // Any PEM block goes to the PEM reader, so a block with the wrong label is named as such.
  if (text.find("-----BEGIN") != std::string_view::npos) {
    auto der = read_pem_block(text, "PUBLIC KEY");
    if (der) point = parse_p256_spki(*der);
    // point is assigned only if the block was read, so der must be tested first, both in the
    // condition and in the choice of the message.
    if (!der || !point) return fail("parse endpoint_pub_key PEM: {}", (der ? point.error() : der.error()).message());
  } else {
    Bytes der = TOVRA_TRY(with_context(base64_decode(text), "decode endpoint_pub_key base64"));
    point = parse_p256_spki(der);
    if (!point) return fail("parse endpoint_pub_key DER: {}", point.error().message());
  }
  // Encoded again rather than returned as read: a compressed and an uncompressed form of one key
  // give the same 91 bytes, so results can be compared byte by byte.
  return p256_spki_der_from_point(*point);
}

// There is no error result: a failing digest ends the process rather than letting a zero digest
// through.
std::array<uint8_t, 32> sha256(ByteView data) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

std::string cert_sha256_hex(ByteView cert_der) { return hex_encode_upper(sha256(cert_der)); }

// Does not check that the text is hex: "ab:cd" becomes "ABCD", but other characters stay and
// simply fail to match. The cast is needed because toupper is undefined for negative char values.
std::string normalize_fingerprint(std::string_view text) {
  std::string out;
  for (char c : trim_space(text)) {
    if (c == ':' || c == ' ') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

Bytes hmac_sign(ByteView key, ByteView msg) {
  Bytes tag(32);
  unsigned int len = 0;
  static const uint8_t kNoKey = 0;  // OpenSSL wants a non-null pointer even for an empty key
  // For an empty key the length passed is still 0, so the placeholder byte does not enter the
  // HMAC.
  if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
           tag.data(), &len) == nullptr) {
    std::abort();  // SHA-256 is always available; a failure here is a broken installation
  }
  return tag;
}

}  // namespace tovra
