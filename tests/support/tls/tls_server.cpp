/*
 * Serves TLS to test clients on a background thread while the test thread inspects the results.
 * The TlsTestServer constructor builds the SSL_CTX, binds a port, spawns accept_loop and then
 * starts the thread that runs io_. accept_loop gives each accepted socket its own serve coroutine,
 * which lets on_client_hello fill in the hello, finishes the handshake, records the outcome and
 * then runs the handler. Recorded connections are the state shared between the threads: record
 * adds them under mutex_ and connection() waits for them on changed_.
 */
#include "tls/tls_server.hpp"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "crypto/tls_stream.hpp"
#include "tls/test_pki.hpp"

namespace tovra::tls_test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Takes the oldest entry from OpenSSL's error queue for the message; the buffer keeps its default
// text when the queue is empty.
[[noreturn]] void die(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "no OpenSSL error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error("TLS test server: " + what + ": " + buf);
}

Bytes as_der(const Bytes& der_or_pem) {
  std::string_view text(reinterpret_cast<const char*>(der_or_pem.data()), der_or_pem.size());
  if (text.find("-----BEGIN") != std::string_view::npos) return der_from_pem(text);
  return der_or_pem;
}

// The caller owns the returned certificate and must free it. Input that does not parse throws
// through die, so the result is never null.
X509* read_cert(const Bytes& der_or_pem) {
  Bytes der = as_der(der_or_pem);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) die("read certificate");
  return cert;
}

EVP_PKEY* read_key(const Bytes& der_or_pem) {
  Bytes der = as_der(der_or_pem);
  // The d2i call advances the pointer it is given, so it gets a copy and der.data() stays the
  // start of the buffer.
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) die("read private key");
  return key;
}

uint16_t read_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The slot where a connection puts the ClientHelloInfo to fill (asio keeps the app data slot for itself).
int hello_slot() {
  // The index is allocated once for the whole process, so every connection of every server uses
  // the same slot.
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Records the ClientHello into the ClientHelloInfo the connection put in hello_slot().
int on_client_hello(SSL* ssl, int*, void*) {
  auto* hello = static_cast<ClientHelloInfo*>(SSL_get_ex_data(ssl, hello_slot()));
  // serve clears the slot after the handshake, so a later call finds null here and must not write.
  if (hello == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  *hello = ClientHelloInfo{};
  hello->legacy_version = static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) == 1 &&
      len >= 2) {
    // After a two-byte list length, each protocol is a length byte and its name. For 00 03 02 'h'
    // '2', len is 5 and i starts at 2: 2 + 1 + 2 <= 5 holds, "h2" is added and i becomes 5, which
    // ends the loop. An entry running past the extension ends it too.
    for (size_t i = 2; i < len && i + 1 + data[i] <= len; i += 1 + data[i]) {
      hello->alpn.emplace_back(reinterpret_cast<const char*>(data + i + 1), data[i]);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) == 1 && len >= 1) {
    // One byte of list length comes before the two-byte versions. With data[0] = 4 and len = 5, i
    // takes the values 1 and 3, giving two versions.
    for (size_t i = 1; i + 1 < len && i + 1 <= data[0]; i += 2) hello->versions.push_back(read_u16(data + i));
  }
  // server_name: list length (2), then entries of type (1), length (2), name.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1 && len >= 5 && data[2] == 0) {
    size_t name_len = read_u16(data + 3);
    // A name length that reaches past the extension leaves server_name empty instead of reading
    // beyond the data.
    if (5 + name_len <= len) hello->server_name.assign(reinterpret_cast<const char*>(data + 5), name_len);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Picks the first of the server's protocols that the client offered; no ALPN otherwise.
int on_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned in_len,
            void* arg) {
  const auto* preferred = static_cast<const std::vector<std::string>*>(arg);
  // The server's list is the outer loop, so its order decides: with {"h2", "http/1.1"} here and a
  // client offering http/1.1 before h2, the result is h2. The output points into the client's
  // list, so nothing is allocated.
  for (const auto& want : *preferred) {
    for (unsigned i = 0; i < in_len; i += 1u + in[i]) {
      if (in[i] == want.size() && i + 1 + in[i] <= in_len && std::equal(want.begin(), want.end(), in + i + 1)) {
        *out = in + i + 1;
        *out_len = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // NOACK lets the handshake go on without a selected protocol; it does not reject the client.
  return SSL_TLSEXT_ERR_NOACK;
}

// The context keeps the alpn pointer for its callback, so the vector must outlive it. The caller
// takes ownership of the returned context.
SSL_CTX* make_server_context(const TlsServerOptions& options, const std::vector<std::string>* alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_version);

  X509* cert = read_cert(options.cert);
  if (options.handshake_key) {
    // OpenSSL refuses a key that does not match the certificate, so the certificate is loaded
    // carrying the handshake key's public part and then given its own public key back.
    EVP_PKEY* handshake_key = read_key(*options.handshake_key);
    EVP_PKEY* presented = X509_get_pubkey(cert);
    // The context holds a reference to this same X509 object, not a copy. The last call therefore
    // changes what clients are sent, and it must come after the private key has passed the match
    // check.
    if (X509_set_pubkey(cert, handshake_key) != 1 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, handshake_key) != 1 || X509_set_pubkey(cert, presented) != 1) {
      die("load certificate with a foreign handshake key");
    }
    EVP_PKEY_free(presented);
    EVP_PKEY_free(handshake_key);
  } else {
    EVP_PKEY* key = read_key(options.key);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      die("load certificate and key");
    EVP_PKEY_free(key);
  }
  X509_free(cert);
  for (const Bytes& extra : options.chain) {
    X509* chain_cert = read_cert(extra);
    // add1 takes its own reference, so the local one is freed right after.
    if (SSL_CTX_add1_chain_cert(ctx, chain_cert) != 1) die("add chain certificate");
    X509_free(chain_cert);
  }
  SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
  if (!alpn->empty()) SSL_CTX_set_alpn_select_cb(ctx, on_alpn, const_cast<std::vector<std::string>*>(alpn));
  if (options.require_client_cert) {
    // The callback accepts whatever chain the client presents, but the second flag still fails the
    // handshake when no certificate comes.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  }
  return ctx;
}

// Completion handler for the spawned coroutines: an exception from one connection ends there
// instead of escaping io_.run() and terminating the process.
void ignore_exception(std::exception_ptr) {}

}  // namespace

ConnectionHandler echo_handler() {
  return [](ServerSession& session, const ServerConnection&) -> asio::awaitable<void> {
    std::array<char, 16384> buf;
    for (;;) {
      // as_tuple returns errors, end of stream included, as values, so a client closing ends the
      // loop without an exception.
      auto read = co_await session.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(read)) co_return;
      auto wrote = co_await asio::async_write(session, asio::buffer(buf, std::get<1>(read)),
                                              asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(wrote)) co_return;
    }
  };
}

// Members initialise in declaration order: alpn_ before the context that points to it, and
// acceptor_ before endpoint_, which reads the port the kernel chose for port 0. The socket already
// listens when the constructor returns, so clients may connect at once.
TlsTestServer::TlsTestServer(TlsServerOptions options, ConnectionHandler handler)
    : alpn_(options.alpn),
      ssl_(make_server_context(options, &alpn_)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address(options.bind_address), 0)),
      endpoint_(acceptor_.local_endpoint()),
      handler_(std::move(handler)) {
  // The accept loop is spawned before the thread starts, because io_.run() returns immediately
  // when there is no work.
  asio::co_spawn(io_, accept_loop(), ignore_exception);
  thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
  // stop() makes run() return without waiting for open connections. The join must finish before
  // the members used by the coroutines are destroyed.
  io_.stop();
  thread_.join();
}

asio::awaitable<void> TlsTestServer::accept_loop() {
  for (;;) {
    auto accepted = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(accepted);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(io_, serve(std::move(std::get<1>(accepted))), ignore_exception);
  }
}

asio::awaitable<void> TlsTestServer::serve(tcp::socket socket) {
  ServerSession session(std::move(socket), ssl_);
  ServerConnection connection;
  SSL* ssl = session.native_handle();
  SSL_set_ex_data(ssl, hello_slot(), &connection.hello);
  auto shook = co_await session.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(shook);
  // The slot points into this coroutine's local connection, so it is cleared before that object is
  // moved from or goes away.
  SSL_set_ex_data(ssl, hello_slot(), nullptr);
  if (ec) {
    connection.error = tls_handshake_error(ssl, ec).one_line();
    record(std::move(connection));
    co_return;
  }
  connection.handshake_ok = true;
  connection.alpn = tls_selected_alpn(ssl);
  connection.version = SSL_get_version(ssl);
  connection.client_cert_der = tls_peer_leaf_der(ssl);
  // Recorded before the handler runs, so a test can fetch the connection while it is still open.
  // It is a copy because the handler still uses the original.
  record(connection);
  if (handler_) co_await handler_(session, connection);
}

void TlsTestServer::record(ServerConnection connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
  }
  changed_.notify_all();
}

std::optional<ServerConnection> TlsTestServer::connection(size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock, so a connection recorded before this call returns at
  // once. Index 0 needs a size of at least 1.
  if (!changed_.wait_for(lock, timeout, [&] { return connections_.size() > index; })) return std::nullopt;
  return connections_[index];
}

size_t TlsTestServer::connection_count() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace tovra::tls_test
