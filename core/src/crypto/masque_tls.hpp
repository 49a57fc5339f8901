// The MASQUE edge connection's TLS identity: a fresh client certificate over the device key, and a
// server check that accepts exactly the pinned SubjectPublicKeyInfo (no authority, name or date).
#pragma once

#include <string_view>

#include "crypto/tls_connector.hpp"

namespace tovra {

struct WarpCredentials;

// Accepts a server exactly when its leaf's whole SubjectPublicKeyInfo DER equals the pin.
class PinnedSpkiVerifier final : public ServerCertVerifier {
 public:
  explicit PinnedSpkiVerifier(Bytes expected_spki_der) : expected_spki_der_(std::move(expected_spki_der)) {}

  const Bytes& expected_spki_der() const { return expected_spki_der_; }
  Status verify_server_cert(ByteView leaf_der) const override;
  std::string debug_string() const override;

 private:
  Bytes expected_spki_der_;
};

// From the credentials' private_key and endpoint_pub_key texts: TLS 1.3 and 1.2, PinnedSpkiVerifier,
// a one-certificate client chain made now by generate_ephemeral_mtls_identity, ALPN "h2" only.
// No network I/O; decoding errors are returned unchanged.
Result<TlsConnectorPtr> build_masque_tls_connector(std::string_view private_key, std::string_view endpoint_pub_key);
Result<TlsConnectorPtr> build_masque_tls_connector(const WarpCredentials& credentials);

}  // namespace tovra
