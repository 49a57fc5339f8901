/*
 * Runs the server side of TLS 1.3 between two memory buffers: client bytes go into in_, OpenSSL
 * reads them from there and appends its own records to out_, where they wait until taken. The
 * usual order is receive and handshake, repeated until handshake returns true, then read and
 * write, with the output taken after each step. OpenSSL failures that are checked fail the test
 * with an OpenSSL error text, except failed allocations in the constructor, which throw.
 */
#include "tls/byte_server.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <new>
#include <string>

namespace tovra::tls_test {

namespace {

std::string openssl_error() {
  char text[256] = "no OpenSSL error";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Puts the server's padding into the ticket about to be made.
int pad_ticket(SSL* ssl, void* arg) {
  // arg is the server's ticket_padding_, so that member has to keep its address while the context
  // can still make tickets. The session stores a copy of the bytes.
  const Bytes& padding = *static_cast<const Bytes*>(arg);
  return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), padding.data(), padding.size());
}

}  // namespace

ByteServer::ByteServer(const TestCert& cert, ByteServerOptions options)
    : ticket_padding_(options.ticket_padding, 0x5A) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::bad_alloc();
  SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
  // The d2i functions advance the pointer they are given, so they get local copies.
  const unsigned char* cert_der = cert.cert_der.data();
  X509* x509 = d2i_X509(nullptr, &cert_der, static_cast<long>(cert.cert_der.size()));
  const unsigned char* key_der = cert.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_der, static_cast<long>(cert.key_der.size()));
  const bool loaded = x509 != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, x509) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx_, key) == 1;
  // The context holds its own references by now. Freeing null is allowed, so this also covers a
  // failed parse.
  X509_free(x509);
  EVP_PKEY_free(key);
  EXPECT_TRUE(loaded) << "byte server: certificate and key: " << openssl_error();
  if (options.max_fragment != 0) SSL_CTX_set_max_send_fragment(ctx_, static_cast<long>(options.max_fragment));
  // Set even for 0, since OpenSSL would otherwise send two tickets after a full handshake.
  SSL_CTX_set_num_tickets(ctx_, static_cast<size_t>(options.tickets));
  if (!ticket_padding_.empty()) SSL_CTX_set_session_ticket_cb(ctx_, pad_ticket, nullptr, &ticket_padding_);
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) throw std::bad_alloc();
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

ByteServer::~ByteServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void ByteServer::receive(ByteView bytes) {
  if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

bool ByteServer::handshake() {
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return true;
  const int error = SSL_get_error(ssl_, result);
  // An empty in_ gives "want read", which just means that more client bytes are needed.
  EXPECT_EQ(error, SSL_ERROR_WANT_READ) << "byte server handshake: " << openssl_error();
  return false;
}

Bytes ByteServer::read() {
  Bytes plaintext;
  std::array<uint8_t, 16384> buf;
  std::size_t n = 0;
  int result = 0;
  while ((result = SSL_read_ex(ssl_, buf.data(), buf.size(), &n)) == 1) {
    plaintext.insert(plaintext.end(), buf.data(), buf.data() + n);
  }
  const int error = SSL_get_error(ssl_, result);
  EXPECT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN)
      << "byte server read: " << openssl_error();
  return plaintext;
}

void ByteServer::write(ByteView plaintext) {
  std::size_t n = 0;
  const bool wrote = SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &n) == 1 && n == plaintext.size();
  EXPECT_TRUE(wrote) << "byte server write: " << openssl_error();
}

void ByteServer::write(std::string_view plaintext) {
  write(ByteView(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
}

Bytes ByteServer::take_output() {
  Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
  if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
  return out;
}

std::vector<Bytes> ByteServer::take_records() {
  const Bytes out = take_output();
  std::vector<Bytes> records;
  for (std::size_t at = 0; at + 5 <= out.size();) {
    // A record is a 5-byte header, whose last two bytes are the big-endian body length, and then
    // the body. Length bytes 0x02 0x11 give 529, so a record at 0 ends at 534.
    const std::size_t end = at + 5 + (std::size_t{out[at + 3]} << 8 | out[at + 4]);
    EXPECT_LE(end, out.size()) << "byte server: a record cut short";
    records.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at),
                         out.begin() + static_cast<std::ptrdiff_t>(std::min(end, out.size())));
    at = end;
  }
  return records;
}

}  // namespace tovra::tls_test
