/*
 * Makes keys and X.509 certificates for TLS tests and puts them where the code under test can find
 * them. Keys and certificates travel between functions as DER bytes; they are parsed into OpenSSL
 * objects for signing or converting, and the result is encoded again. A root made with ca_profile
 * can sign others through make_signed_by, and ScopedCaRoots writes roots to a temporary PEM file
 * and points the ca_file setting at it while it lives. Failures that are checked throw
 * std::runtime_error, with OpenSSL's error text where OpenSSL failed.
 */
#include "tls/test_pki.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace tovra::tls_test {

namespace {

[[noreturn]] void die(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "no OpenSSL error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error(std::string("test PKI: ") + what + ": " + buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Pkey read_key(ByteView der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) die("read private key");
  return key;
}

Cert read_cert(ByteView der) {
  const unsigned char* p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) die("read certificate");
  return cert;
}

// With der null, OpenSSL allocates the buffer itself, so the bytes are copied out and the buffer
// goes back through OPENSSL_free.
Bytes pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) die("PKCS#8 encode");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) die("PKCS#8 encode");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The context tells OpenSSL where key identifiers come from: "hash" is computed from cert's public
// key, and "keyid:always" is taken from issuer's subject key identifier. So cert's key must be set
// before the first call. X509_add_ext stores a copy, which is why ext is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("add extension");
  X509_EXTENSION_free(ext);
}

// Signs a certificate for profile's key; issuer null means self-signed.
TestCert make_cert(const CertProfile& profile, X509* issuer, EVP_PKEY* issuer_key) {
  const Bytes key_der = profile.key_der ? *profile.key_der : make_key_der();
  Pkey key = read_key(key_der);
  Cert cert(X509_new());
  if (!cert) die("X509_new");
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit: 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF, so the serial
  // stays positive in eight DER bytes without a leading zero byte.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // Both bounds are seconds from now; negative values lie in the past.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, profile.valid_from, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, profile.valid_until, nullptr);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) die("set public key");

  X509* signer_cert = issuer != nullptr ? issuer : cert.get();
  add_extension(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(cert.get(), signer_cert, NID_authority_key_identifier, "keyid:always");
  if (profile.is_ca) {
    add_extension(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer_cert, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Two DNS names give "DNS:a.test,DNS:b.test". With no names or addresses the extension is left
  // out.
  std::string san;
  for (const auto& d : profile.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : profile.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) add_extension(cert.get(), signer_cert, NID_subject_alt_name, san);

  // Signing comes last because the signature covers the fields and extensions set above. Without
  // an issuer key the certificate's own key signs.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) <= 0) die("sign");
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) die("encode certificate");
  TestCert out{.cert_der = Bytes(der, der + len), .key_der = key_der};
  OPENSSL_free(der);
  return out;
}

}  // namespace

Bytes make_key_der() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) die("generate P-256 key");
  return pkcs8_of(key.get());
}

Bytes key_der_of(const P256PrivateKey& key) {
  auto der = encode_pkcs8_private_key(key);
  if (!der) throw std::runtime_error(der.error().one_line());
  return Bytes(der->data(), der->data() + der->size());
}

Bytes spki_of_key(ByteView key_der) {
  Pkey key = read_key(key_der);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) die("encode public key");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

CertProfile expired_profile() {
  CertProfile profile;
  // From 172800 s ago until one hour ago, so the period is already over when the certificate is
  // made.
  profile.valid_from = -2 * 86400;
  profile.valid_until = -3600;
  return profile;
}

CertProfile ca_profile(std::string name) {
  CertProfile profile;
  profile.common_name = std::move(name);
  profile.dns_names.clear();
  profile.valid_from = -86400;
  profile.valid_until = 30 * 86400;
  profile.is_ca = true;
  return profile;
}

std::string TestCert::cert_pem() const { return to_pem("CERTIFICATE", cert_der); }
std::string TestCert::key_pem() const { return to_pem("PRIVATE KEY", key_der); }

TestCert make_self_signed(const CertProfile& profile) { return make_cert(profile, nullptr, nullptr); }

TestCert make_signed_by(const TestCert& issuer, const CertProfile& profile) {
  Cert issuer_cert = read_cert(issuer.cert_der);
  Pkey issuer_key = read_key(issuer.key_der);
  return make_cert(profile, issuer_cert.get(), issuer_key.get());
}

std::string to_pem(std::string_view label, ByteView der) {
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  std::string b64 = base64_encode(der);
  // 96 DER bytes make 128 characters, so two lines of 64; substr cuts the last line short when
  // fewer remain.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// Reads just the first PEM block and accepts any label, so it serves certificates and keys alike.
// Input without a readable block throws.
Bytes der_from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (ok != 1) die("read PEM");
  Bytes out(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

TempFile::TempFile(std::string_view content, std::string_view name_hint) {
  std::string templ = "/tmp/" + std::string(name_hint) + "-XXXXXX";
  // mkstemp replaces the X's in place, so templ must be writable and holds the real name
  // afterwards.
  int fd = ::mkstemp(templ.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = templ;
  size_t done = 0;
  // write may take just part of the content, so the loop goes on from done.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write temp file failed");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

namespace {
std::string pem_bundle(const std::vector<TestCert>& roots) {
  std::string out;
  for (const auto& r : roots) out += r.cert_pem();
  return out;
}
}  // namespace

ScopedCaRoots::ScopedCaRoots(const std::vector<TestCert>& roots)
    : file_(pem_bundle(roots), "tovra-ca"), previous_(settings()) {
  Settings s = previous_;
  s.ca_file = file_.path();
  replace_settings(std::move(s));
}

// Puts back the whole snapshot, so other settings changed in the meantime are undone too, and
// nested objects must be destroyed in reverse order. file_ is destroyed after this body, once the
// settings no longer name it.
ScopedCaRoots::~ScopedCaRoots() { replace_settings(previous_); }

}  // namespace tovra::tls_test
