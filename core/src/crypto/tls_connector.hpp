// TLS client configurations: an immutable OpenSSL SSL_CTX shared by every connection made with it,
// plus the per-connection setup (server name indication, host-name check). The builders for the
// exit server (pinned by fingerprint after the handshake) and for public web servers live here;
// the MASQUE one lives in masque_tls.hpp. The stream that uses a connector is in tls_stream.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"
#include "crypto/encoding.hpp"

namespace tovra {

// Judges the server's leaf certificate in place of OpenSSL's chain, name and date checks. The
// handshake signature (TLS 1.2 ServerKeyExchange, TLS 1.3 CertificateVerify) is still checked by
// OpenSSL against the presented certificate's key whatever the verifier says.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  virtual Status verify_server_cert(ByteView leaf_der) const = 0;
  virtual std::string debug_string() const = 0;
};

// Accepts every server certificate without looking at it; the caller compares the leaf's
// fingerprint after the handshake.
class NoVerify final : public ServerCertVerifier {
 public:
  Status verify_server_cert(ByteView) const override { return {}; }
  std::string debug_string() const override { return "NoVerify"; }
};

class TlsConnector;
using TlsConnectorPtr = std::shared_ptr<const TlsConnector>;

class TlsConnector {
 public:
  class Builder;

  TlsConnector(const TlsConnector&) = delete;
  TlsConnector& operator=(const TlsConnector&) = delete;
  ~TlsConnector();

  SSL_CTX* native_handle() const { return ctx_; }
  const std::vector<std::string>& alpn() const { return alpn_; }
  // True when the server is judged by the web PKI (chain, dates and the connection's host name).
  bool verifies_web_pki() const { return verifier_ == nullptr; }
  const ServerCertVerifier* verifier() const { return verifier_.get(); }
  std::string debug_string() const;

  // A new connection object (owned by the caller); throws std::bad_alloc when OpenSSL is out of memory.
  SSL* new_ssl() const;
  // Per-connection setup before the handshake: server name indication (not for IP literals) and,
  // under the web PKI, the host name or address the leaf must be issued for.
  Status configure_connection(SSL* ssl, std::string_view server_name) const;

 private:
  TlsConnector(SSL_CTX* ctx, std::vector<std::string> alpn, std::shared_ptr<const ServerCertVerifier> verifier)
      : ctx_(ctx), alpn_(std::move(alpn)), verifier_(std::move(verifier)) {}

  SSL_CTX* ctx_;
  std::vector<std::string> alpn_;
  std::shared_ptr<const ServerCertVerifier> verifier_;
};

// The steps of a client configuration; each builder wraps a step's error in its own context.
// Server authentication is the web PKI over the public roots when use_public_roots() was called,
// else the verifier given to set_verifier(); a configuration must have one of the two.
class TlsConnector::Builder {
 public:
  // TLS 1.3 and 1.2, nothing older.
  static Result<Builder> start();

  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // The public roots: the PEM bundle `ca_file` (a setting), loaded once per file and shared by every
  // configuration. Only a regular file of at most kMaxCaBundleSize bytes is read; a bigger one is the error
  // "load public CA roots from {ca_file}: larger than {size} bytes".
  Status use_public_roots(const std::string& ca_file);
  void set_verifier(std::shared_ptr<const ServerCertVerifier> verifier);
  Status use_client_identity(ByteView cert_der, ByteView pkcs8_key_der);
  Status set_alpn(std::vector<std::string> protocols);
  TlsConnectorPtr finish() &&;

 private:
  explicit Builder(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_ = nullptr;
  std::vector<std::string> alpn_;
  std::shared_ptr<const ServerCertVerifier> verifier_;
  bool public_roots_ = false;
};

// The largest PEM bundle of public roots read (a system's bundle is a few hundred KiB).
inline constexpr size_t kMaxCaBundleSize = size_t{4} << 20;

// The exit-server configuration: NoVerify, ALPN "h2" then "http/1.1".
TlsConnectorPtr build_pinning_tls_connector();
// The same for an exit server without a configured fingerprint: web PKI verification over the
// public roots of `ca_file` instead of NoVerify.
Result<TlsConnectorPtr> build_pinning_tls_connector_public_roots(const std::string& ca_file);
// Public web servers: web PKI verification over the public roots of `ca_file`, ALPN "http/1.1".
Result<TlsConnectorPtr> build_webpki_tls_connector(const std::string& ca_file);

// The message a ServerCertVerifier rejected this connection's server certificate with, if any.
std::optional<std::string> tls_verifier_rejection(const SSL* ssl);
// The outcome of a failed handshake: the OpenSSL reason text (or the I/O error), with the
// verifier's rejection or the web PKI verification error as its cause.
Error tls_handshake_error(const SSL* ssl, std::string reason);

}  // namespace tovra
