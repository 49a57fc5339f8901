/*
 * Checks P-256 signatures and the self-signed client certificates made from such keys, with
 * OpenSSL as the independent judge. A key signs a message or yields an identity, the result is
 * written as DER, and OpenSSL parses and verifies that DER. Where exact dates matter the tests
 * pass a chosen Unix time, so the expected texts are constants. Raw OpenSSL objects are freed by
 * hand, except certificates, which ParsedCert owns.
 */
#include "crypto/client_cert.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "crypto/der.hpp"
#include "crypto/ecdsa.hpp"

namespace tovra {
namespace {

P256PrivateKey key_from_hex(std::string_view hex) {
  return P256PrivateKey::from_scalar(hex_decode(hex).value()).value();
}

// The public key of `key` as an OpenSSL object, read from our SubjectPublicKeyInfo.
EVP_PKEY* openssl_public_key(const P256PrivateKey& key) {
  const Bytes spki = encode_p256_public_spki_der(key).value();
  // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a separate
  // variable. The caller owns the returned key and must free it.
  const unsigned char* p = spki.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

bool openssl_verifies(const P256PrivateKey& key, ByteView message, ByteView der_signature) {
  EVP_PKEY* pub = openssl_public_key(key);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL may return a negative number for a malformed signature, so success is tested as == 1,
  // not as nonzero.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(ctx, der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

TEST(EcdsaP256Sha256, ReproducesRfc6979Vectors) {
  const P256PrivateKey key = key_from_hex("C9A33FD42F18C48941B41A0696DA0F935378B36705BD3DBEF819BBB771F86744");
  struct Vector {
    std::string_view message, r, s;
  };
  // RFC 6979 derives the nonce from the key and the message, which fixes r and s, so they can be
  // compared exactly.
  const Vector vectors[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const auto& v : vectors) {
    auto sig = ecdsa_p256_sha256_sign(key, as_bytes(v.message));
    ASSERT_TRUE(sig) << v.message;
    EXPECT_EQ(hex_encode_upper(sig->r), v.r) << v.message;
    EXPECT_EQ(hex_encode_upper(sig->s), v.s) << v.message;
    EXPECT_TRUE(openssl_verifies(key, as_bytes(v.message), ecdsa_signature_der(*sig))) << v.message;
  }
}

TEST(EcdsaP256Sha256, DerFormKeepsIntegersMinimalAndPositive) {
  EcdsaP256Signature sig;
  sig.r.fill(0);
  sig.r[31] = 0x01;  // 1: one content byte
  sig.s.fill(0xff);  // high bit set: a leading zero keeps it positive
  const Bytes der = ecdsa_signature_der(sig);
  // 30 26 opens 38 content bytes, 02 01 01 is r, and 02 21 00 FF starts s: 33 bytes, the zero and
  // then the 32 bytes of 0xff.
  EXPECT_EQ(hex_encode_upper(ByteView(der).first(9)), "3026020101022100FF");
  EXPECT_EQ(der.size(), 2u + 3u + 35u);
}

TEST(EcdsaP256Sha256, SignaturesOfRandomKeysVerify) {
  for (int i = 0; i < 8; ++i) {
    const P256PrivateKey key = generate_p256_secret().value();
    // The lengths run from 0 to 259 in steps of 37, so the empty message is signed too.
    const Bytes message = random_bytes(static_cast<size_t>(i * 37)).value();
    auto sig = ecdsa_p256_sha256_sign(key, message);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(openssl_verifies(key, message, ecdsa_signature_der(*sig)));
    auto again = ecdsa_p256_sha256_sign(key, message);
    EXPECT_EQ(again->r, sig->r);
    EXPECT_EQ(again->s, sig->s);
  }
}

// Owns one parsed certificate. cert is null when parsing fails, so tests assert it before use;
// X509_free accepts null.
struct ParsedCert {
  X509* cert = nullptr;
  ParsedCert(const Bytes& der) {
    const unsigned char* p = der.data();
    cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~ParsedCert() { X509_free(cert); }
};

// OpenSSL accepts the certificate's signature by the key, and its re-encoding is byte for byte ours.
void expect_openssl_verifies_and_rewrites(const P256PrivateKey& key, const ParsedCert& parsed, const Bytes& cert_der) {
  EVP_PKEY* pub = openssl_public_key(key);
  // X509_verify checks the signature alone, not the dates, so it also holds for the fixed past and
  // future times used below.
  EXPECT_EQ(X509_verify(parsed.cert, pub), 1);
  EVP_PKEY_free(pub);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it goes back
  // through OPENSSL_free.
  int len = i2d_X509(parsed.cert, &der);
  EXPECT_EQ(Bytes(der, der + len), cert_der);
  OPENSSL_free(der);
}

// Gives the characters as stored, so a test can tell a two-digit year from a four-digit one.
std::string asn1_time_text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t));
}

TEST(EphemeralMtlsIdentity, IsTheDocumentedCertificateSignedByTheKey) {
  const P256PrivateKey key = generate_p256_secret().value();
  const int64_t now = 1700000000;  // 2023-11-14 22:13:20
  auto identity = generate_ephemeral_mtls_identity_at(key, now);
  ASSERT_TRUE(identity);

  // The fixed prefix of tbsCertificate: version 3, serial 0, ecdsa-with-SHA256, empty issuer.
  const Bytes tbs_start = {0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x00, 0x30, 0x0A, 0x06, 0x08, 0x2A,
                           0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02, 0x30, 0x00, 0x30, 0x1E, 0x17, 0x0D};
  DerTlv cert = der_read_tlv(identity->cert_der).value();
  DerTlv tbs = der_read_tlv(cert.value).value();
  ASSERT_GE(tbs.value.size(), tbs_start.size());
  // The prefix ends in 30 1E 17 0D: 30 bytes of validity, two UTCTimes of 2 + 13 bytes each. A
  // date from 2050 on would change these bytes.
  EXPECT_EQ(Bytes(tbs.value.begin(), tbs.value.begin() + tbs_start.size()), tbs_start);

  ParsedCert parsed(identity->cert_der);
  ASSERT_NE(parsed.cert, nullptr);
  // The encoded version counts from zero, so 2 means version 3.
  EXPECT_EQ(X509_get_version(parsed.cert), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(parsed.cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(parsed.cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(parsed.cert)), 0);
  EXPECT_EQ(X509_get_ext_count(parsed.cert), 0);
  // Validity starts 300 seconds before now and ends 86400 seconds after it: 22:13:20 becomes
  // 22:08:20, and the end is the same time on the next day.
  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(parsed.cert)), "231114220820Z");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(parsed.cert)), "231115221320Z");

  expect_openssl_verifies_and_rewrites(key, parsed, identity->cert_der);

  auto spki = extract_x509_spki(identity->cert_der);
  ASSERT_TRUE(spki);
  EXPECT_EQ(Bytes(spki->begin(), spki->end()), encode_p256_public_spki_der(key).value());

  EXPECT_EQ(identity->pkcs8_key_der.size(), 138u);
  const unsigned char* p = identity->pkcs8_key_der.data();
  EVP_PKEY* private_key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity->pkcs8_key_der.size()));
  ASSERT_NE(private_key, nullptr);
  EXPECT_EQ(X509_check_private_key(parsed.cert, private_key), 1);
  EVP_PKEY_free(private_key);
}

TEST(EphemeralMtlsIdentity, OpensslChainVerificationAcceptsItAsItsOwnAnchor) {
  const P256PrivateKey key = generate_p256_secret().value();
  // Chain verification compares the dates with the current time, so this test takes the variant
  // without a chosen time.
  auto identity = generate_ephemeral_mtls_identity(key);
  ASSERT_TRUE(identity);
  ParsedCert parsed(identity->cert_der);
  ASSERT_NE(parsed.cert, nullptr);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, parsed.cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, parsed.cert, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context refers to the store without owning it, so it is freed first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
}

TEST(EphemeralMtlsIdentity, ClockBeforeTheEpochCountsAsZero) {
  const P256PrivateKey key = generate_p256_secret().value();
  auto identity = generate_ephemeral_mtls_identity_at(key, -12345);
  ASSERT_TRUE(identity);
  ParsedCert parsed(identity->cert_der);
  ASSERT_NE(parsed.cert, nullptr);
  // The clock value is raised to 0 before the dates are derived, so the start still falls 300
  // seconds before the epoch and the end is 86400 seconds after it.
  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(parsed.cert)), "691231235500Z");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(parsed.cert)), "700102000000Z");
  EXPECT_EQ(generate_ephemeral_mtls_identity_at(key, 0)->cert_der, identity->cert_der);
}

// RFC 5280: validity times through 2049 as UTCTime, from 2050 on as GeneralizedTime.
TEST(EphemeralMtlsIdentity, ValidityFrom2050IsWrittenAsGeneralizedTime) {
  constexpr int64_t k2050 = 2524608000;  // 2050-01-01 00:00:00
  struct Case {
    int64_t now;
    std::string not_before_text;
    int not_after_type;
    std::string not_after_text;
    int not_after_year;
  };
  // The two rows are one second apart. In the first the end, now + 86400, is the last second of
  // 2049; in the second it is the first of 2050 and changes type. The start stays in 2049, so the
  // second certificate mixes both types.
  const Case cases[] = {
      {k2050 - 86400 - 1, "491230235459Z", V_ASN1_UTCTIME, "491231235959Z", 2049},
      {k2050 - 86400, "491230235500Z", V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2050},
  };
  const P256PrivateKey key = generate_p256_secret().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.not_after_text);
    auto identity = generate_ephemeral_mtls_identity_at(key, c.now);
    ASSERT_TRUE(identity);
    ParsedCert parsed(identity->cert_der);
    ASSERT_NE(parsed.cert, nullptr);
    const ASN1_TIME* not_before = X509_get0_notBefore(parsed.cert);
    const ASN1_TIME* not_after = X509_get0_notAfter(parsed.cert);
    EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
    EXPECT_EQ(asn1_time_text(not_before), c.not_before_text);
    EXPECT_EQ(ASN1_STRING_type(not_after), c.not_after_type);
    EXPECT_EQ(asn1_time_text(not_after), c.not_after_text);
    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(not_after, &tm), 1);
    // tm_year counts from 1900. A UTCTime year of 50 reads as 1950, so this comparison would
    // expose a date written in the wrong form.
    EXPECT_EQ(tm.tm_year + 1900, c.not_after_year);
    ASSERT_EQ(ASN1_TIME_to_tm(not_before, &tm), 1);
    EXPECT_EQ(tm.tm_year + 1900, 2049);

    expect_openssl_verifies_and_rewrites(key, parsed, identity->cert_der);
  }
}

TEST(EphemeralMtlsIdentity, SameKeyAndSecondGiveTheSameCertificate) {
  const P256PrivateKey key = generate_p256_secret().value();
  auto a = generate_ephemeral_mtls_identity_at(key, 1700000000);
  auto b = generate_ephemeral_mtls_identity_at(key, 1700000000);
  // One second later moves both validity dates, and with them the signed bytes. The equality of a
  // and b also relies on the signature being deterministic.
  auto c = generate_ephemeral_mtls_identity_at(key, 1700000001);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->cert_der, b->cert_der);
  EXPECT_NE(a->cert_der, c->cert_der);
}

}  // namespace
}  // namespace tovra
