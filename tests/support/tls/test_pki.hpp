// Keys, certificates and CA files for TLS tests: self-signed, CA-signed, expired or wrongly named
// certificates, made with OpenSSL in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "crypto/encoding.hpp"
#include "crypto/keys.hpp"

namespace tovra::tls_test {

// A new random P-256 key as PKCS#8 DER.
Bytes make_key_der();
// The PKCS#8 DER of one of our keys (to make a certificate over a device or edge key).
Bytes key_der_of(const P256PrivateKey& key);
// The SubjectPublicKeyInfo DER of a private key (PKCS#8 or traditional DER).
Bytes spki_of_key(ByteView key_der);

struct CertProfile {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};  // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;               // subjectAltName IP entries
  int64_t valid_from = -3600;                          // seconds relative to now
  int64_t valid_until = 86400;
  bool is_ca = false;
  std::optional<Bytes> key_der;  // the certificate's key; a new one when absent
};

// A profile for an expired certificate (ended an hour ago).
CertProfile expired_profile();
// A profile for a CA certificate named `name`.
CertProfile ca_profile(std::string name = "Tovra Test Root");

struct TestCert {
  Bytes cert_der;
  Bytes key_der;  // PKCS#8 DER of the certificate's private key
  std::string cert_pem() const;
  std::string key_pem() const;
};

TestCert make_self_signed(const CertProfile& profile = {});
TestCert make_signed_by(const TestCert& issuer, const CertProfile& profile = {});

std::string to_pem(std::string_view label, ByteView der);
// The DER of the first PEM block of the text, whatever its label.
Bytes der_from_pem(std::string_view pem);

// A file removed on destruction.
class TempFile {
 public:
  explicit TempFile(std::string_view content, std::string_view name_hint = "tovra-test");
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points settings().ca_file at a PEM file holding the given roots while it lives.
class ScopedCaRoots {
 public:
  explicit ScopedCaRoots(const std::vector<TestCert>& roots);
  ~ScopedCaRoots();
  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
  Settings previous_;
};

}  // namespace tovra::tls_test
