/*
 * Checks how P-256 keys are drawn, written and read back, along with the 32-byte PSK, random
 * bytes, fingerprints and HMAC. Encodings are compared with OpenSSL's, and OpenSSL's own output is
 * fed to the decoders, so agreement is tested in both directions. Randomness comes through a
 * replaceable source that fills a buffer and returns 0, or sets errno and returns -1; scripted
 * sources reach cases that real randomness would hardly ever show. Refusals are matched by their
 * full message, or by a prefix ending in ": ".
 */
#include "crypto/keys.hpp"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/der.hpp"
#include "tls/test_pki.hpp"

namespace tovra {
namespace {

// The key of RFC 6979 appendix A.2.5 and its public point.
constexpr std::string_view kRfcKeyHex = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// 0x04 marks the uncompressed form; 32 bytes of X and 32 of Y follow, 65 in all.
constexpr std::string_view kRfcPublicHex =
    "0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
// Valid private scalars run from 1 to this order minus 1.
constexpr std::string_view kP256OrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The AlgorithmIdentifier of a P-256 SubjectPublicKeyInfo: id-ecPublicKey, prime256v1.
constexpr uint8_t kSpkiPrefix[] = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                   0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

P256PrivateKey rfc_key() { return P256PrivateKey::from_scalar(hex_decode(kRfcKeyHex).value()).value(); }

std::string b64(ByteView der) { return base64_encode(der); }

// OpenSSL's own encodings of a key, to check that ours interoperate.
struct OpensslForms {
  Bytes pkcs8;        // PKCS#8 with curve parameters inside the SEC1 key
  Bytes traditional;  // SEC1 with curve parameters
  Bytes spki;
};
OpensslForms openssl_forms(const P256PrivateKey& key) {
  const Bytes ours = tls_test::key_der_of(key);
  const unsigned char* p = ours.data();
  // The key enters OpenSSL through our own DER, so a fault in that encoding shows up here already.
  // The parser works out the key format by itself.
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(ours.size()));
  EXPECT_NE(pkey, nullptr);
  OpensslForms out;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  out.pkcs8.assign(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  // i2d functions allocate a buffer only when the pointer is null; otherwise they write to where
  // it points. It still holds the freed buffer, so it must be cleared before each further call.
  der = nullptr;
  len = i2d_PrivateKey(pkey, &der);
  out.traditional.assign(der, der + len);
  OPENSSL_free(der);
  der = nullptr;
  len = i2d_PUBKEY(pkey, &der);
  out.spki.assign(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return out;
}

// Gives a well-formed key on another curve, so that the decoders can refuse it for its curve
// alone: the private key as PKCS#8, or else the public key as SubjectPublicKeyInfo.
Bytes other_curve_key_der(const char* curve, bool pkcs8) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  Bytes out;
  unsigned char* der = nullptr;
  int len = 0;
  if (pkcs8) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
    len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    len = i2d_PUBKEY(pkey, &der);
  }
  out.assign(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return out;
}

TEST(PskFromHex, AcceptsExactly32BytesOfHex) {
  // 64 digits, the second half with capital letters, so bytes 10 and 26 are both 0xaa, once read
  // from "aa" and once from "AA".
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto psk = psk_from_hex(" \n" + digits + "\r\n ");
  ASSERT_TRUE(psk);
  ASSERT_EQ(psk->size(), 32u);
  EXPECT_EQ((*psk)[10], 0xaa);
  EXPECT_EQ((*psk)[26], 0xaa);

  struct Case {
    std::string text;
    std::string message;
    std::vector<std::string> causes;
  };
  // Faults in the digits come as a fixed message with the hex decoder's text as the cause; a wrong
  // length has its own message and no cause. 62 digits are valid hex but give 31 bytes. White
  // space is dropped at the ends but not in the middle.
  const Case cases[] = {
      {digits.substr(0, 63), "invalid PSK hex", {"odd number of hex digits: 63"}},
      {digits.substr(0, 62), "invalid PSK length: got 31, want 32", {}},
      {digits + "00", "invalid PSK length: got 33, want 32", {}},
      {digits.substr(0, 62) + "zz", "invalid PSK hex", {"invalid hex character 'z' at offset 62"}},
      {digits.substr(0, 32) + " " + digits.substr(32), "invalid PSK hex", {"invalid hex character 0x20 at offset 32"}},
  };
  for (const auto& c : cases) {
    auto r = psk_from_hex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().causes(), c.causes);
  }
}

TEST(PskFromHex, CaseDoesNotMatter) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(psk_from_hex(lower).value(), psk_from_hex(upper).value());
}

TEST(RandomBytes, FillsFrontToBackInRequestsOfAtMost256) {
  std::vector<size_t> requests;
  uint8_t next = 0;
  // Notes the size of each request and writes a running counter, so the result shows which request
  // filled which place.
  EntropySource counting = [&](void* buf, size_t len) {
    requests.push_back(len);
    for (size_t i = 0; i < len; ++i) static_cast<uint8_t*>(buf)[i] = next++;
    return 0;
  };
  // Asking for no bytes must not call the source at all.
  EXPECT_TRUE(random_bytes(0, counting).value().empty());
  EXPECT_TRUE(requests.empty());

  auto bytes = random_bytes(300, counting);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(requests, (std::vector<size_t>{256, 44}));
  // 300 bytes take requests of 256 and 44. Byte 256 is 0 again and byte 299 is 43, which proves
  // that the second request was written behind the first and not over it.
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ((*bytes)[i], static_cast<uint8_t>(i));
}

TEST(RandomBytes, ReportsTheSystemError) {
  int calls = 0;
  // 600 bytes would need three requests. The second one fails, and the call count of 2 shows that
  // the third is not made and that no partial result comes back.
  EntropySource failing_second = [&](void*, size_t) {
    if (++calls == 1) return 0;
    errno = EIO;
    return -1;
  };
  auto r = random_bytes(600, failing_second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "random generation failed: Input/output error (os error 5)");
  EXPECT_EQ(calls, 2);

  auto a = random_bytes(32).value();
  auto b = random_bytes(32).value();
  EXPECT_NE(a, b);
}

TEST(GenerateP256Secret, DrawsAgainUntilTheScalarIsInRange) {
  const Bytes order = hex_decode(kP256OrderHex).value();
  const Bytes valid = hex_decode(kRfcKeyHex).value();
  // Zero, the order itself and 32 bytes of 0xff all lie outside 1 to order - 1, so each costs one
  // more draw. The order is the smallest value that is too large. Out-of-range draws are replaced
  // as a whole, so the fourth comes out unchanged.
  const std::vector<Bytes> draws = {Bytes(32, 0x00), order, Bytes(32, 0xff), valid};
  size_t calls = 0;
  EntropySource scripted = [&](void* buf, size_t len) {
    EXPECT_EQ(len, 32u);
    std::copy(draws[calls].begin(), draws[calls].end(), static_cast<uint8_t*>(buf));
    ++calls;
    return 0;
  };
  auto key = generate_p256_secret(scripted);
  ASSERT_TRUE(key);
  EXPECT_EQ(calls, 4u);
  EXPECT_EQ(Bytes(key->scalar().begin(), key->scalar().end()), valid);

  // A failing source ends the search at once instead of leading to another draw, and the message
  // has a different beginning from that of random_bytes.
  EntropySource broken = [](void*, size_t) {
    errno = ENOSYS;
    return -1;
  };
  auto r = generate_p256_secret(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rng failed: Function not implemented (os error 38)");

  EXPECT_NE(generate_p256_secret().value(), generate_p256_secret().value());
}

TEST(P256PrivateKey, DerivesThePublicPointAndRejectsOutOfRangeScalars) {
  auto point = rfc_key().public_point();
  ASSERT_TRUE(point);
  EXPECT_EQ(hex_encode_upper(*point), kRfcPublicHex);

  Bytes order_minus_one = hex_decode(kP256OrderHex).value();
  // The order ends in 0x51, so taking one from the last byte needs no borrow and gives the largest
  // valid scalar.
  order_minus_one.back() -= 1;
  EXPECT_TRUE(P256PrivateKey::from_scalar(order_minus_one));
  EXPECT_EQ(P256PrivateKey::from_scalar(hex_decode(kP256OrderHex).value()).error().message(),
            "P-256 private key out of range");
  EXPECT_EQ(P256PrivateKey::from_scalar(Bytes(32, 0)).error().message(), "P-256 private key out of range");
  // A wrong length is reported apart from a wrong value.
  EXPECT_EQ(P256PrivateKey::from_scalar(Bytes(31, 1)).error().message(), "P-256 private key has 31 bytes, want 32");
}

TEST(KeyEncoding, WritesSec1AndSpkiOfTheDocumentedSizes) {
  const P256PrivateKey key = rfc_key();
  auto private_b64 = encode_warp_private_key_b64(key);
  ASSERT_TRUE(private_b64);
  // 109 bytes make 37 groups of three, the last one padded, and so 37 * 4 = 148 characters.
  EXPECT_EQ(private_b64->size(), 148u);
  const Bytes sec1 = base64_decode(*private_b64).value();
  ASSERT_EQ(sec1.size(), 109u);
  // version 1, the scalar, no [0] parameters, the public point in [1].
  EXPECT_EQ(hex_encode_upper(ByteView(sec1).first(7)), "306B0201010420");
  // The scalar follows 7 bytes of header: the SEQUENCE of 0x6B = 107 bytes, the version, and the
  // tag and length of the OCTET STRING.
  EXPECT_EQ(hex_encode_upper(ByteView(sec1).subspan(7, 32)), kRfcKeyHex);
  // Five bytes lead from the scalar to the point: [1] with 0x44 = 68 bytes, then a BIT STRING of
  // 0x42 = 66 with no unused bits. The point starts at 44 and ends at 44 + 65 = 109.
  EXPECT_EQ(hex_encode_upper(ByteView(sec1).subspan(39, 5)), "A144034200");
  EXPECT_EQ(hex_encode_upper(ByteView(sec1).subspan(44)), kRfcPublicHex);

  auto public_b64 = encode_p256_public_spki_b64(key);
  ASSERT_TRUE(public_b64);
  EXPECT_EQ(public_b64->size(), 124u);
  const Bytes spki = base64_decode(*public_b64).value();
  // 91 is 2 header bytes, 21 for the algorithm, and 3 + 65 for the BIT STRING with the point.
  EXPECT_EQ(spki.size(), 91u);
  EXPECT_EQ(spki, openssl_forms(key).spki);

  auto pkcs8 = encode_pkcs8_private_key(key);
  ASSERT_TRUE(pkcs8);
  // 138 is a 3-byte header, 3 for the version, 21 for the algorithm, and 2 + 109 for the SEC1 key
  // inside.
  EXPECT_EQ(pkcs8->size(), 138u);
}

TEST(DecodeWarpPrivateKey, ReadsEveryFormOfTheSameKey) {
  const P256PrivateKey key = generate_p256_secret().value();
  const OpensslForms forms = openssl_forms(key);
  const SecretBytes sec1 = encode_sec1_private_key(key).value();
  const Bytes sec1_bytes(sec1.data(), sec1.data() + sec1.size());
  // SEC1 with only version and scalar (no public key).
  const Bytes sec1_bare = der_sequence({Bytes{0x02, 0x01, 0x01}, der_encode_tlv(0x04, key.scalar())});

  // Nothing in the text says which format it holds, so the decoder must find out from the DER. The
  // curve parameters and the public key may be present or missing; the decoded key must be the
  // same in each case.
  const std::pair<std::string, std::string> forms_b64[] = {
      {"ours", encode_warp_private_key_b64(key).value()},
      {"ours with white space around", "\n  " + b64(sec1_bytes) + " \r\n"},
      {"our PKCS#8", b64(tls_test::key_der_of(key))},
      {"OpenSSL PKCS#8", b64(forms.pkcs8)},
      {"OpenSSL SEC1 with curve parameters", b64(forms.traditional)},
      {"SEC1 without public key", b64(sec1_bare)},
  };
  for (const auto& [name, text] : forms_b64) {
    auto decoded = decode_warp_private_key_b64(text);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().one_line();
    EXPECT_EQ(*decoded, key) << name;
  }
}

TEST(DecodeWarpPrivateKey, RejectsWithTheDocumentedMessages) {
  const P256PrivateKey key = generate_p256_secret().value();
  const P256PrivateKey other = generate_p256_secret().value();
  const std::string good = encode_warp_private_key_b64(key).value();
  // A SEC1 key whose public key belongs to another scalar.
  Bytes mismatched = base64_decode(good).value();
  const auto other_point = other.public_point().value();
  // The point is the last 65 bytes of our SEC1 form, so this swaps the public key and leaves every
  // length right. The scalar stays valid too, so the refusal has to come from comparing the two.
  std::copy(other_point.begin(), other_point.end(), mismatched.end() - 65);

  const std::string parse_prefix = "parse private_key as SEC1 or PKCS#8 P-256: ";
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // the exact message, or a prefix when it ends with ": "
  };
  // White space is trimmed at the ends, so the line break has to stand inside the text to be
  // refused. Empty text is valid base64 for zero bytes, so it fails later, in the parser.
  const Case cases[] = {
      {"line break inside", good.substr(0, 64) + "\n" + good.substr(64), "decode private_key base64"},
      {"not base64", "not a key!", "decode private_key base64"},
      {"P-384 PKCS#8", b64(other_curve_key_der("P-384", true)), parse_prefix},
      {"mismatched public key", b64(mismatched), parse_prefix},
      {"zero scalar", b64(der_sequence({Bytes{0x02, 0x01, 0x01}, der_encode_tlv(0x04, Bytes(32, 0))})), parse_prefix},
      {"empty", "", parse_prefix},
  };
  for (const auto& c : cases) {
    auto r = decode_warp_private_key_b64(c.text);
    ASSERT_FALSE(r) << c.name;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      // A base64 fault keeps the decoder's text as its one cause, while a parse fault has its
      // reason in the message, after the prefix.
      EXPECT_EQ(r.error().causes().size(), 1u) << c.name;
    }
  }
  EXPECT_EQ(decode_warp_private_key_b64(b64(other_curve_key_der("P-384", true))).error().message(),
            parse_prefix + "PKCS#8 EC key is not on curve prime256v1");
}

TEST(DecodeEndpointPubkey, GivesTheCanonicalSpkiForEveryForm) {
  const P256PrivateKey key = generate_p256_secret().value();
  const Bytes canonical = encode_p256_public_spki_der(key).value();
  const auto point = key.public_point().value();
  // The same key with a compressed point (33 bytes).
  Bytes compressed_point = {static_cast<uint8_t>(0x02 | (point[64] & 1))};
  // A compressed point is the parity of Y and then X. Byte 64 is the last of Y, and its lowest bit
  // turns 0x02 into 0x03 when Y is odd; bytes 1 to 32 are X.
  compressed_point.insert(compressed_point.end(), point.begin() + 1, point.begin() + 33);
  Bytes bit_string = {0x00};
  bit_string.insert(bit_string.end(), compressed_point.begin(), compressed_point.end());
  // Skipping the 2-byte outer header leaves the 21-byte AlgorithmIdentifier, which is reused as it
  // stands. der_sequence then writes an outer length that fits the shorter point.
  const Bytes compressed_spki = der_sequence({ByteView(canonical).subspan(2, 21), der_encode_tlv(0x03, bit_string)});

  // Whatever the form, the result is the one 91-byte encoding with the uncompressed point, so keys
  // can be compared byte by byte.
  const std::pair<std::string, std::string> forms[] = {
      {"PEM", tls_test::to_pem("PUBLIC KEY", canonical)},
      {"PEM with text around", "  \nkey:\n" + tls_test::to_pem("PUBLIC KEY", canonical) + "\n"},
      {"base64 DER", b64(canonical)},
      {"compressed base64 DER", b64(compressed_spki)},
      {"compressed PEM", tls_test::to_pem("PUBLIC KEY", compressed_spki)},
  };
  for (const auto& [name, text] : forms) {
    auto spki = decode_endpoint_pubkey_spki_der(text);
    ASSERT_TRUE(spki) << name << ": " << spki.error().one_line();
    EXPECT_EQ(*spki, canonical) << name;
  }
  // The default settings carry a key of their own, which must pass the same decoder.
  auto bootstrap = decode_endpoint_pubkey_spki_der(Settings::defaults().bootstrap.endpoint_pub_key);
  ASSERT_TRUE(bootstrap) << bootstrap.error().one_line();
  EXPECT_EQ(bootstrap->size(), 91u);
}

TEST(DecodeEndpointPubkey, RejectsWithTheDocumentedMessages) {
  const P256PrivateKey key = generate_p256_secret().value();
  const Bytes canonical = encode_p256_public_spki_der(key).value();
  ASSERT_EQ(canonical.size(), 91u);
  Bytes off_curve = canonical;
  // Byte 90 is the last byte of Y. Flipping its lowest bit takes the point off the curve, while
  // tags and lengths stay right.
  off_curve[90] ^= 0x01;
  Bytes trailing = canonical;
  trailing.push_back(0x00);
  const Bytes p384 = other_curve_key_der("P-384", false);

  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The certificate row holds a good key under the wrong label, so the label alone gets it
  // refused. The trailing zero lies behind a complete SEQUENCE and would go unnoticed if what
  // remains were not checked. Text with a PEM header is reported as PEM even when it is cut off,
  // not as bad base64.
  const Case cases[] = {
      {"certificate PEM", tls_test::to_pem("CERTIFICATE", canonical),
       "parse endpoint_pub_key PEM: PEM block is \"CERTIFICATE\", want \"PUBLIC KEY\""},
      {"P-384 PEM", tls_test::to_pem("PUBLIC KEY", p384), "parse endpoint_pub_key PEM: public key is not a P-256 key"},
      {"P-384 DER", b64(p384), "parse endpoint_pub_key DER: public key is not a P-256 key"},
      {"trailing byte", b64(trailing), "parse endpoint_pub_key DER: trailing data after SubjectPublicKeyInfo"},
      {"point off the curve", b64(off_curve), "parse endpoint_pub_key DER: "},
      {"not a key", b64(Bytes{0x02, 0x01, 0x00}), "parse endpoint_pub_key DER: "},
      {"bad base64", "MFkw EwYH", "decode endpoint_pub_key base64"},
      {"broken PEM", "-----BEGIN PUBLIC KEY-----\n", "parse endpoint_pub_key PEM: "},
  };
  for (const auto& c : cases) {
    auto r = decode_endpoint_pubkey_spki_der(c.text);
    ASSERT_FALSE(r) << c.name;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
      // The message must go on after the prefix, so the user gets a reason.
      EXPECT_GT(r.error().message().size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// A fresh key whose public Y coordinate has the given parity.
P256PrivateKey key_with_odd_y(bool odd) {
  // About half of all keys have either parity, so two draws are enough on average.
  for (;;) {
    P256PrivateKey key = generate_p256_secret().value();
    if (((key.public_point().value()[64] & 1) != 0) == odd) return key;
  }
}

// Only compressed and uncompressed points are keys, in the edge's public key and in the public key a
// device's SEC1 private key may carry.
TEST(P256PointForms, OnlyCompressedAndUncompressedPointsAreRead) {
  const Bytes spki_prefix = Bytes(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  struct Case {
    std::string name;
    bool odd_y;
    std::function<Bytes(const std::array<uint8_t, 65>&)> point;  // from the uncompressed point
    bool accepted;
  };
  // Builds a written form from the uncompressed point by keeping its first bytes and replacing the
  // form byte: 33 bytes keep X, 65 keep X and Y.
  auto with_form = [](uint8_t form, size_t size) {
    return [form, size](const std::array<uint8_t, 65>& p) {
      Bytes out(p.begin(), p.begin() + static_cast<ptrdiff_t>(size));
      out[0] = form;
      return out;
    };
  };
  // odd_y has to agree with form 0x02 or 0x03, since the wrong one would name the mirrored point
  // and so another key. The hybrid forms 0x06 and 0x07 hold both coordinates and the parity, and
  // are refused even when the parity is right.
  const Case cases[] = {
      {"uncompressed", false, with_form(0x04, 65), true},
      {"compressed, even Y", false, with_form(0x02, 33), true},
      {"compressed, odd Y", true, with_form(0x03, 33), true},
      {"hybrid, even Y", false, with_form(0x06, 65), false},
      {"hybrid, odd Y", true, with_form(0x07, 65), false},
      {"hybrid with the wrong parity", false, with_form(0x07, 65), false},
      {"point at infinity", false, [](const auto&) { return Bytes{0x00}; }, false},
      {"no point", false, [](const auto&) { return Bytes{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const P256PrivateKey key = key_with_odd_y(c.odd_y);
    const auto point = key.public_point().value();
    Bytes bit_string = {0x00};  // no unused bits
    const Bytes written = c.point(point);
    bit_string.insert(bit_string.end(), written.begin(), written.end());

    const Bytes spki = der_sequence({ByteView(spki_prefix), der_encode_tlv(0x03, bit_string)});
    const std::pair<std::string, std::string> edge_texts[] = {
        {"parse endpoint_pub_key DER: ", b64(spki)},
        {"parse endpoint_pub_key PEM: ", tls_test::to_pem("PUBLIC KEY", spki)},
    };
    for (const auto& [prefix, text] : edge_texts) {
      auto r = decode_endpoint_pubkey_spki_der(text);
      if (c.accepted) {
        ASSERT_TRUE(r) << r.error().one_line();
        // The accepted compressed forms come back uncompressed, equal to our own encoding.
        EXPECT_EQ(*r, encode_p256_public_spki_der(key).value());
      } else {
        ASSERT_FALSE(r) << prefix;
        EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().one_line();
        EXPECT_TRUE(r.error().causes().empty()) << r.error().one_line();
      }
    }

    // The same point goes into the optional [1] field of a private key whose scalar is valid, so
    // the point's form alone decides the outcome.
    const Bytes sec1 = der_sequence({Bytes{0x02, 0x01, 0x01}, der_encode_tlv(0x04, key.scalar()),
                                     der_encode_tlv(0xA1, der_encode_tlv(0x03, bit_string))});
    auto device = decode_warp_private_key_b64(b64(sec1));
    if (c.accepted) {
      ASSERT_TRUE(device) << device.error().one_line();
      EXPECT_EQ(*device, key);
    } else {
      ASSERT_FALSE(device);
      EXPECT_TRUE(device.error().message().starts_with("parse private_key as SEC1 or PKCS#8 P-256: "))
          << device.error().one_line();
    }
  }
  // The edge key's refusal names the fault itself.
  const auto point = key_with_odd_y(false).public_point().value();
  // The leading zero counts unused bits and is not part of the point. The reported length is
  // therefore 65, the form byte and 64 coordinate bytes, although this buffer holds 66.
  Bytes hybrid = {0x00, 0x06};
  hybrid.insert(hybrid.end(), point.begin() + 1, point.end());
  const std::pair<Bytes, std::string> named[] = {
      {hybrid, "form 0x06, length 65"},
      {Bytes{0x00, 0x00}, "form 0x00, length 1"},
  };
  for (const auto& [bit_string, form] : named) {
    const Bytes spki = der_sequence({ByteView(spki_prefix), der_encode_tlv(0x03, bit_string)});
    auto r = decode_endpoint_pubkey_spki_der(b64(spki));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "parse endpoint_pub_key DER: invalid P-256 point: neither compressed nor uncompressed (" + form + ")");
  }
}

TEST(Fingerprints, HexOfSha256AndNormalisedConfiguration) {
  EXPECT_EQ(cert_sha256_hex(as_bytes("abc")), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // Colons and spaces go, letters become capitals, and a line break is trimmed at the end but kept
  // inside, as is a tab. A "sha256:" prefix loses its colon but not its letters, so such a value
  // cannot equal a plain digest.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ba:78:16 bf:8f", "BA7816BF8F"},
      {"  ab:cd \n", "ABCD"},
      {"ab\tcd", "AB\tCD"},
      {"ab\ncd", "AB\nCD"},
      {"sha256:ab", "SHA256AB"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_fingerprint(in), out) << in;
}

TEST(HmacSign, MatchesRfc4231AndHashesLongKeys) {
  EXPECT_EQ(hex_encode(hmac_sign(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC hashes a key longer than SHA-256's 64-byte block first, so a key of 100 bytes and its
  // digest must give the same result.
  const Bytes long_key(100, 0x5a);
  const auto hashed = sha256(long_key);
  EXPECT_EQ(hmac_sign(long_key, as_bytes("msg")), hmac_sign(hashed, as_bytes("msg")));
  // An empty key and an empty message are both valid and still give the full 32 bytes.
  EXPECT_EQ(hmac_sign({}, {}).size(), 32u);
  EXPECT_NE(hmac_sign({}, as_bytes("a")), hmac_sign({}, as_bytes("b")));
}

}  // namespace
}  // namespace tovra
