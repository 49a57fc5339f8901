// A TLS client stream over any Asio async byte stream (a TCP socket, or a stream through the
// userspace stack), configured by a TlsConnector. The handshake is a coroutine returning Status;
// after it the negotiated ALPN protocol and the server's leaf certificate are available, and the
// stream reads and writes like any AsyncReadStream/AsyncWriteStream.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/tls_connector.hpp"

namespace tovra {

namespace detail {

// Gives any async byte stream the lowest_layer() that asio's ssl::stream asks of its next layer.
template <class Next>
class SslNextLayer {
 public:
  using next_type = std::remove_reference_t<Next>;
  using executor_type = typename next_type::executor_type;
  using lowest_layer_type = SslNextLayer;

  explicit SslNextLayer(Next next) : next_(std::forward<Next>(next)) {}

  executor_type get_executor() { return next_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  next_type& next() { return next_; }
  const next_type& next() const { return next_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
};

}  // namespace detail

// The negotiated ALPN protocol ("" when the server chose none) and the leaf certificate DER
// (empty when the server sent none) of a finished handshake.
std::string tls_selected_alpn(const SSL* ssl);
Bytes tls_peer_leaf_der(const SSL* ssl);
// A failed handshake as an Error: OpenSSL's reason text, or the I/O error, with the verifier's
// rejection or the certificate verification error as its cause. Errors after the handshake are
// Error::from_error_code's.
Error tls_handshake_error(const SSL* ssl, const boost::system::error_code& ec);

template <class Next>
class TlsStream {
 public:
  using next_layer_type = std::remove_reference_t<Next>;
  using executor_type = typename next_layer_type::executor_type;

  // Nothing is sent before handshake(). The stream keeps the connector alive.
  TlsStream(Next next, TlsConnectorPtr connector)
      : connector_(std::move(connector)),
        stream_(detail::SslNextLayer<Next>(std::forward<Next>(next)), connector_->new_ssl()) {}

  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = default;

  executor_type get_executor() { return stream_.next_layer().get_executor(); }
  next_layer_type& next_layer() { return stream_.next_layer().next(); }
  const next_layer_type& next_layer() const { return stream_.next_layer().next(); }
  SSL* native_handle() { return stream_.native_handle(); }
  const TlsConnectorPtr& connector() const { return connector_; }

  // The client handshake for server_name (SNI unless it is an IP literal; the host name the
  // certificate must name under the web PKI).
  boost::asio::awaitable<Status> handshake(std::string server_name) {
    if (auto setup = connector_->configure_connection(stream_.native_handle(), server_name); !setup) co_return setup;
    auto done = co_await stream_.async_handshake(boost::asio::ssl::stream_base::client,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(done);
    if (ec) co_return fail(tls_handshake_error(stream_.native_handle(), ec));
    alpn_ = tls_selected_alpn(stream_.native_handle());
    peer_certificate_der_ = tls_peer_leaf_der(stream_.native_handle());
    co_return Status{};
  }

  // After the handshake: the protocol the server selected ("" for none), and its leaf certificate.
  const std::string& alpn() const { return alpn_; }
  const Bytes& peer_certificate_der() const { return peer_certificate_der_; }
  // "TLSv1.3" or "TLSv1.2" after the handshake.
  std::string protocol_version() { return SSL_get_version(stream_.native_handle()); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }
  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return stream_.async_shutdown(std::forward<Token>(token));
  }

 private:
  TlsConnectorPtr connector_;
  boost::asio::ssl::stream<detail::SslNextLayer<Next>> stream_;
  std::string alpn_;
  Bytes peer_certificate_der_;
};

}  // namespace tovra
