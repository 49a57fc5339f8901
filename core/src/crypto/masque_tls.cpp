/*
 * Builds the TLS client configuration for the MASQUE connection. Both key texts are decoded and a
 * client identity is generated before a builder exists; the builder then takes the pin verifier,
 * the identity and the ALPN list. The verifier does its work later, when a handshake presents the
 * server's leaf.
 */
#include "crypto/masque_tls.hpp"

#include "config/config.hpp"
#include "crypto/client_cert.hpp"
#include "crypto/der.hpp"
#include "crypto/keys.hpp"

namespace tovra {

// Compares the encoded key byte for byte, so a renewed leaf with the same key and encoding still
// passes.
Status PinnedSpkiVerifier::verify_server_cert(ByteView leaf_der) const {
  auto spki = extract_x509_spki(leaf_der);
  if (!spki) return fail("extract MASQUE server SPKI: {}", spki.error().message());
  if (!std::ranges::equal(*spki, expected_spki_der_))
    return fail("MASQUE server public key mismatch against config pin");
  return {};
}

std::string PinnedSpkiVerifier::debug_string() const {
  return fmt::format("PinnedSpkiVerifier {{ expected_spki_der: {}, provider: OpenSSL default }}",
                     hex_encode(expected_spki_der_));
}

Result<TlsConnectorPtr> build_masque_tls_connector(std::string_view private_key, std::string_view endpoint_pub_key) {
  const P256PrivateKey key = TOVRA_TRY(decode_warp_private_key_b64(private_key));
  Bytes pin = TOVRA_TRY(decode_endpoint_pubkey_spki_der(endpoint_pub_key));
  const MtlsIdentity identity = TOVRA_TRY(generate_ephemeral_mtls_identity(key));

  auto builder = with_context(TlsConnector::Builder::start(), "select TLS protocol versions");
  if (!builder) return fail(std::move(builder.error()));
  builder->set_verifier(std::make_shared<PinnedSpkiVerifier>(std::move(pin)));
  if (auto s = builder->use_client_identity(identity.cert_der, identity.pkcs8_key_der.view()); !s) {
    return fail(std::move(s.error()).context("configure MASQUE mTLS client cert"));
  }
  TOVRA_TRY(builder->set_alpn({"h2"}));
  // finish() aborts when no server check was chosen; the verifier set above meets that condition.
  return std::move(*builder).finish();
}

Result<TlsConnectorPtr> build_masque_tls_connector(const WarpCredentials& credentials) {
  return build_masque_tls_connector(credentials.private_key, credentials.endpoint_pub_key);
}

}  // namespace tovra
