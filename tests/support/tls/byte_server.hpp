// An OpenSSL TLS 1.3 server driven by hand over bytes, for tests that decide where the server's records go and
// when: the test hands it what the client sent and takes what it wrote, whole records at a time. It does no I/O
// and runs on the caller's thread.
//
//   ByteServer server(cert, {.max_fragment = 512, .ticket_padding = 4096});
//   server.receive(bytes_from_client);
//   if (server.handshake()) { auto records = server.take_records(); ... }
#pragma once

#include <cstddef>
#include <vector>

#include <openssl/types.h>

#include "crypto/encoding.hpp"
#include "tls/test_pki.hpp"

namespace tovra::tls_test {

struct ByteServerOptions {
  std::size_t max_fragment = 0;    // most plaintext per record (512 at least); 0: the library's 16384
  int tickets = 0;                 // session tickets sent after the handshake
  std::size_t ticket_padding = 0;  // application data put into each ticket, to make it span records
};

class ByteServer {
 public:
  explicit ByteServer(const TestCert& cert, ByteServerOptions options = {});
  ByteServer(const ByteServer&) = delete;
  ByteServer& operator=(const ByteServer&) = delete;
  ~ByteServer();

  SSL* ssl() const { return ssl_; }

  // Bytes the client sent.
  void receive(ByteView bytes);
  // Runs the handshake as far as the bytes received allow: true once it is done. A failure fails the test.
  bool handshake();
  // The plaintext of the records received so far.
  Bytes read();
  // Encrypts plaintext into records (kept until taken).
  void write(ByteView plaintext);
  void write(std::string_view plaintext);
  // What the server wrote and nobody took yet, as one run of bytes, or cut into whole records.
  Bytes take_output();
  std::vector<Bytes> take_records();

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  Bytes ticket_padding_;
};

}  // namespace tovra::tls_test
