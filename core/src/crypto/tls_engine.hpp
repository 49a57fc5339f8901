// The byte side of a TLS client connection, without I/O: an OpenSSL SSL object whose records go
// through two ciphertext buffers of ours instead of a socket. TlsStream (tls_stream.hpp) moves the
// buffers' bytes to and from the next layer; this file drives the SSL state machine over them.
//
// - Every step (handshake, read, write, shutdown) runs until it is done or needs the next layer: records
//   it produced wait in output() to be sent, and it asks for input when input() has no full record. A
//   step that failed or asked for input or output is simply run again once that is done.
// - OpenSSL writes its records straight into the output buffer that goes to the next layer, and reads them
//   from the input buffer the next layer filled (a BIO of ours): one copy per direction fewer than Asio's
//   staging buffers and BIO pair.
// - Under SSL_MODE_RELEASE_BUFFERS (set by the engine; a connection may clear it to keep them) OpenSSL's own
//   record buffers are freed after every step that ends between records, never while OpenSSL holds any part
//   of a record (whatever the OpenSSL version).
// - A write may ask for input: OpenSSL finishes a post-handshake message (a session ticket) that came in part
//   before it writes again.
// - Both buffers are page buffers: a page becomes resident when bytes first reach it, and a buffer that
//   held more than a page gives its pages back when it empties after a transfer of less than a page, once
//   no transfer of a page or more came for CipherBuffer::kBulkQuiet (a stream past its bulk traffic keeps
//   nothing of it; one in the middle of it keeps its pages).
// - Errors are the codes Asio's ssl::stream gives: an OpenSSL error in Asio's ssl category,
//   boost::asio::error::eof for the peer's close_notify, ssl::error::stream_truncated for the next
//   layer's end without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>
#include <boost/system/error_code.hpp>

#include "base/bytes.hpp"
#include "base/pages.hpp"
#include "base/time.hpp"

namespace tovra::detail {

// What a step needs before it can go on.
enum class TlsWant : uint8_t {
  nothing,  // done: `ec` and `bytes` are its outcome
  input,    // more bytes from the next layer
  output,   // room: send output() first
};

struct TlsStep {
  TlsWant want = TlsWant::nothing;
  boost::system::error_code ec{};
  std::size_t bytes = 0;
};

// One page buffer with a byte range in use; the range restarts at the front whenever it empties.
class CipherBuffer {
 public:
  // How long bulk traffic must have stopped before an emptied buffer gives its pages back.
  static constexpr Duration kBulkQuiet = std::chrono::seconds(1);

  explicit CipherBuffer(std::size_t capacity) : pages_(capacity) {}

  ByteView data() const { return {pages_.data() + begin_, end_ - begin_}; }
  std::span<uint8_t> space() { return {pages_.data() + end_, pages_.size() - end_}; }
  void commit(std::size_t n);
  void consume(std::size_t n);
  // Moves the bytes in use to the front, so that space() has all the rest.
  void compact();
  std::size_t resident_bytes() const { return pages_.resident_bytes(); }

 private:
  PageBuffer pages_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t high_water_ = 0;  // the end of the bytes touched since the pages were last given back
  std::size_t last_transfer_ = 0;
  TimePoint last_bulk_{};  // when a transfer of a page or more last came
};

class TlsEngine {
 public:
  // Input room for several records per read of the next layer; output room for a 32 KiB write in one go.
  static constexpr std::size_t kInputCapacity = 64 * 1024;
  static constexpr std::size_t kOutputCapacity = 68 * 1024;

  // Takes ownership of ssl (freed with the engine) and connects it to the buffers as a client.
  explicit TlsEngine(SSL* ssl);
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;
  ~TlsEngine() = default;

  SSL* ssl() const { return ssl_.get(); }

  TlsStep handshake();
  // Fills `into` with the plaintext of as many buffered records as it holds; done as soon as some arrived.
  TlsStep read(std::span<uint8_t> into);
  // Encrypts as much of `from` as output() has room for; done with the count when any was taken. It asks for
  // input (with nothing taken) while a post-handshake message is incomplete.
  TlsStep write(ByteView from);
  // Sends close_notify and waits for the peer's; the peer's end of the stream after ours counts as done.
  TlsStep shutdown();
  // Sends close_notify without waiting for the peer's: done once it is in output().
  TlsStep send_close_notify();
  // Whether our close_notify has gone to the next layer.
  bool close_notify_sent() const;
  // Whether OpenSSL holds no part of a record (so that its record buffers may be freed).
  bool between_records() const;

  // Ciphertext from the next layer: read into input_space(), then commit_input() what arrived.
  std::span<uint8_t> input_space();
  void commit_input(std::size_t n) { in_.commit(n); }
  // Records to send: write output(), then consume_output() what was sent.
  ByteView output() const { return out_.data(); }
  void consume_output(std::size_t n) { out_.consume(n); }

  // The outcome of the next layer ending: eof after the peer's close_notify, else stream_truncated.
  boost::system::error_code end_of_input() const;

  // Resident bytes of the two buffers, for tests and measurements.
  std::size_t buffer_resident_bytes() const { return in_.resident_bytes() + out_.resident_bytes(); }

  // Set while a write to, or a read from, the next layer is in flight (only one of each may be).
  bool sending = false;
  bool receiving = false;

 private:
  friend struct TlsBio;
  // The step outcome of an SSL call that returned `result`.
  TlsStep outcome(int result) const;
  // Frees OpenSSL's record buffers between records, unless the connection keeps them.
  void give_back_record_buffers();

  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  std::unique_ptr<SSL, SslFree> ssl_;
  CipherBuffer in_;
  CipherBuffer out_;
};

}  // namespace tovra::detail
