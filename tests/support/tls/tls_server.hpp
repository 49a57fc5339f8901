// An in-process OpenSSL TLS server on loopback for tests. It runs on its own thread and io_context,
// records what each client offered in its ClientHello and how the handshake ended, and hands each
// established connection to a handler coroutine (echo by default).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "crypto/encoding.hpp"

namespace tovra::tls_test {

struct ClientHelloInfo {
  std::string server_name;         // SNI host name, "" when none was sent
  std::vector<std::string> alpn;   // ALPN protocols offered, in order; empty when none
  std::vector<uint16_t> versions;  // supported_versions offered, in order (0x0304 = TLS 1.3)
  uint16_t legacy_version = 0;     // the ClientHello's legacy version field
};

struct ServerConnection {
  ClientHelloInfo hello;
  bool handshake_ok = false;
  std::string error;      // server-side handshake error text when it failed
  std::string alpn;       // protocol the server selected, "" for none
  std::string version;    // negotiated version, e.g. "TLSv1.3"
  Bytes client_cert_der;  // the client's certificate, when it sent one
};

struct TlsServerOptions {
  Bytes cert;                // leaf certificate, DER or PEM
  Bytes key;                 // its private key, DER (PKCS#8 or traditional) or PEM
  std::vector<Bytes> chain;  // further certificates sent after the leaf, DER or PEM
  // Sign the handshake with this key while presenting `cert` (a server that does not own its
  // certificate); DER or PEM.
  std::optional<Bytes> handshake_key;
  std::vector<std::string> alpn;     // protocols the server selects, in its preference; none: no ALPN
  bool require_client_cert = false;  // ask for a client certificate, fail without one (any is accepted)
  int min_version = 0;               // e.g. TLS1_2_VERSION; 0 = library default
  int max_version = 0;
  std::string bind_address = "127.0.0.1";
};

using ServerSession = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// Runs on the server's thread after a successful handshake; the connection closes when it returns.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(ServerSession&, const ServerConnection&)>;

// Writes back everything it reads until the client closes.
ConnectionHandler echo_handler();

class TlsTestServer {
 public:
  explicit TlsTestServer(TlsServerOptions options, ConnectionHandler handler = echo_handler());
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  ~TlsTestServer();

  uint16_t port() const { return endpoint_.port(); }
  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // The index-th connection (0-based, in the order their handshakes ended), waiting up to timeout for it.
  std::optional<ServerConnection> connection(size_t index,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t connection_count();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  void record(ServerConnection connection);

  std::vector<std::string> alpn_;  // read by the ALPN callback of ssl_
  boost::asio::ssl::context ssl_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  ConnectionHandler handler_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServerConnection> connections_;

  std::thread thread_;
};

}  // namespace tovra::tls_test
