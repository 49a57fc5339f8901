#include "crypto/tls_engine.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace tovra::detail {

namespace {

namespace asio = boost::asio;

// The largest record on the wire (TLS 1.2 with its widest cipher overhead; TLS 1.3 is below it): the
// input keeps room for a whole one behind what it holds.
constexpr std::size_t kMaxRecordSize = 5 + 16384 + 2048;

}  // namespace

void CipherBuffer::commit(std::size_t n) {
  end_ += n;
  high_water_ = std::max(high_water_, end_);
  last_transfer_ = n;
  if (n >= page_size()) last_bulk_ = Clock::now();
}

void CipherBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  // Bulk traffic is over when a transfer of less than a page empties a buffer that held more and no transfer of
  // a page or more came for kBulkQuiet: a small write or read in the middle of bulk traffic keeps the pages, which
  // would otherwise be given back and faulted in again many times a second.
  if (high_water_ > page_size() && last_transfer_ < page_size() && Clock::now() - last_bulk_ >= kBulkQuiet) {
    pages_.release();
    high_water_ = 0;
  }
}

void CipherBuffer::compact() {
  if (begin_ == 0) return;
  std::memmove(pages_.data(), pages_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

// The BIO between the SSL object and the engine's buffers: writes append to the output, reads take from
// the input; either asks for a retry when its buffer is full or empty.
struct TlsBio {
  static TlsEngine& engine(BIO* bio) { return *static_cast<TlsEngine*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    const std::span<uint8_t> space = engine(bio).out_.space();
    if (space.empty()) {
      BIO_set_retry_write(bio);
      return 0;
    }
    const std::size_t n = std::min(len, space.size());
    std::memcpy(space.data(), data, n);
    engine(bio).out_.commit(n);
    *written = n;
    return 1;
  }

  static int read(BIO* bio, char* data, std::size_t len, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    const ByteView held = engine(bio).in_.data();
    if (held.empty()) {
      BIO_set_retry_read(bio);
      return 0;
    }
    const std::size_t n = std::min(len, held.size());
    std::memcpy(data, held.data(), n);
    engine(bio).in_.consume(n);
    *read = n;
    return 1;
  }

  static long ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(engine(bio).in_.data().size());
      case BIO_CTRL_WPENDING:
        return static_cast<long>(engine(bio).out_.data().size());
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovra TLS buffers");
      if (m == nullptr || BIO_meth_set_write_ex(m, write) != 1 || BIO_meth_set_read_ex(m, read) != 1 ||
          BIO_meth_set_ctrl(m, ctrl) != 1 || BIO_meth_set_create(m, create) != 1) {
        throw std::bad_alloc();
      }
      return m;
    }();
    return made;
  }
};

void TlsEngine::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsEngine::TlsEngine(SSL* ssl) : ssl_(ssl), in_(kInputCapacity), out_(kOutputCapacity) {
  BIO* bio = BIO_new(TlsBio::method());
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);  // the SSL object owns it now
  // Writes go out a record at a time, unused record buffers are freed, and a server's renegotiation is
  // refused: a write waits for input only to finish a TLS 1.3 post-handshake message that came in part.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_connect_state(ssl);
}

TlsStep TlsEngine::outcome(int result) const {
  const int error = SSL_get_error(ssl(), result);
  const unsigned long reason = ERR_get_error();
  switch (error) {
    case SSL_ERROR_NONE:
      return {};
    case SSL_ERROR_WANT_READ:
      return {TlsWant::input};
    case SSL_ERROR_WANT_WRITE:
      return {TlsWant::output};
    case SSL_ERROR_ZERO_RETURN:
      return {TlsWant::nothing, asio::error::eof};
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      if (reason != 0) return {TlsWant::nothing, {static_cast<int>(reason), asio::error::get_ssl_category()}};
      return {TlsWant::nothing, error == SSL_ERROR_SSL ? asio::ssl::error::unexpected_result
                                                       : asio::ssl::error::unspecified_system_error};
    default:
      return {TlsWant::nothing, asio::ssl::error::unexpected_result};
  }
}

TlsStep TlsEngine::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl());
  if (result != 1) return outcome(result);
  give_back_record_buffers();
  return {};
}

bool TlsEngine::between_records() const {
  // SSL_has_pending covers the bytes of a record that OpenSSL holds beyond what it has parsed: a record or a
  // part of its header, or a part of its body. It misses a record whose header was parsed while nothing of its
  // body has come yet, the read state "RB"; OpenSSL before the fix for CVE-2024-4741 (3.0.14, 3.1.6, 3.2.2,
  // 3.3.1, or a distribution's backport of it) freed the buffer under such a header anyway.
  return SSL_has_pending(ssl()) == 0 && std::strcmp(SSL_rstate_string(ssl()), "RB") != 0;
}

void TlsEngine::give_back_record_buffers() {
  // SSL_MODE_RELEASE_BUFFERS alone leaves a record buffer taken after some reads of TLS 1.3; a connection
  // that keeps its buffers for speed has cleared the mode. Never while a record is in the buffer, read or
  // not, or partly read.
  if ((SSL_get_mode(ssl()) & SSL_MODE_RELEASE_BUFFERS) != 0 && between_records()) {
    (void)SSL_free_buffers(ssl());
  }
}

TlsStep TlsEngine::read(std::span<uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl(), into.data() + got, into.size() - got, &n);
    if (result == 1) {
      got += n;
      // Another call only for what is buffered: one that finds nothing would leave OpenSSL's record buffer
      // taken while the stream waits.
      if (in_.data().empty() && SSL_pending(ssl()) == 0) break;
      continue;
    }
    const TlsStep step = outcome(result);
    if (got == 0) return step;
    break;  // what arrived is the outcome; an end or error shows again on the next read
  }
  give_back_record_buffers();
  return {TlsWant::nothing, {}, got};
}

TlsStep TlsEngine::write(ByteView from) {
  std::size_t taken = 0;
  while (taken < from.size()) {
    std::size_t n = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl(), from.data() + taken, from.size() - taken, &n);
    if (result == 1) {
      taken += n;
      continue;
    }
    // Input is wanted when a post-handshake message (a session ticket) came in part, which OpenSSL finishes
    // before it writes again.
    TlsStep step = outcome(result);
    if (step.want == TlsWant::output || taken == 0) {
      step.bytes = taken;
      return step;
    }
    break;  // what was taken is the outcome; a wait or an error shows again on the next write
  }
  give_back_record_buffers();
  return {TlsWant::nothing, {}, taken};
}

TlsStep TlsEngine::shutdown() {
  ERR_clear_error();
  int result = SSL_shutdown(ssl());
  if (result == 0) result = SSL_shutdown(ssl());  // ours is sent: now the peer's
  return result == 1 ? TlsStep{} : outcome(result);
}

TlsStep TlsEngine::send_close_notify() {
  ERR_clear_error();
  const int result = SSL_shutdown(ssl());
  return result >= 0 ? TlsStep{} : outcome(result);
}

bool TlsEngine::close_notify_sent() const {
  return out_.data().empty() && (SSL_get_shutdown(ssl()) & SSL_SENT_SHUTDOWN) != 0;
}

std::span<uint8_t> TlsEngine::input_space() {
  if (in_.space().size() < kMaxRecordSize) in_.compact();
  return in_.space();
}

boost::system::error_code TlsEngine::end_of_input() const {
  if (!out_.data().empty() || (SSL_get_shutdown(ssl()) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return asio::ssl::error::stream_truncated;
  }
  return asio::error::eof;
}

}  // namespace tovra::detail
