/*
 * Copies what a finished handshake left on an OpenSSL SSL object into owned strings and bytes, and
 * turns a failed one into an Error.
 */
#include "crypto/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl/error.hpp>

namespace tovra {

std::string tls_selected_alpn(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

Bytes tls_peer_leaf_der(const SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the output itself, so it is released with OPENSSL_free once
  // copied.
  int len = i2d_X509(leaf, &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Error tls_handshake_error(const SSL* ssl, const boost::system::error_code& ec) {
  const Error error = Error::from_error_code(ec);
  // An I/O error keeps its plain conversion; only ssl-category codes need the SSL object.
  if (ec.category() != boost::asio::error::get_ssl_category()) return error;
  return tls_handshake_error(ssl, error.message());
}

std::string tls_protocol_version(const SSL* ssl) { return SSL_get_version(ssl); }

}  // namespace tovra
