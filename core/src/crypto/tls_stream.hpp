// A TLS client stream over any Asio async byte stream (a TCP socket, or a stream through the
// userspace stack), configured by a TlsConnector. The handshake is a coroutine returning Status;
// after it the negotiated ALPN protocol and the server's leaf certificate are available, and the
// stream reads and writes like any AsyncReadStream/AsyncWriteStream (any completion token).
//
// - One read and one write may run at once (on one strand); each completes through its handler's
//   executor, never inside the call that started it, and honours cancellation of its handler's slot.
//   An operation that needs records of the other one's (an answer to send, a post-handshake message such as
//   a session ticket that came in part) waits for that operation's transfer, or makes the transfer itself
//   when the other one runs none.
// - A write completes once its records have gone to the next layer; a read with records or plaintext
//   buffered completes without waiting.
// - The peer's close_notify ends reads with boost::asio::error::eof; the next layer ending without one
//   gives boost::asio::ssl::error::stream_truncated; OpenSSL's failures are codes of Asio's ssl category.
//   async_shutdown sends close_notify and waits for the peer's; the peer's end of the stream after ours counts
//   as the peer's. async_send_close_notify sends ours without waiting for the peer's.
// - Records go to and come from ciphertext page buffers of the stream (tls_engine.hpp) that hold no
//   resident memory until bytes reach them and give it back when the traffic turns small again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "crypto/tls_connector.hpp"
#include "crypto/tls_engine.hpp"

namespace tovra {

// The negotiated ALPN protocol ("" when the server chose none) and the leaf certificate DER
// (empty when the server sent none) of a finished handshake.
std::string tls_selected_alpn(const SSL* ssl);
Bytes tls_peer_leaf_der(const SSL* ssl);
// A failed handshake as an Error: OpenSSL's reason text, or the I/O error, with the verifier's
// rejection or the certificate verification error as its cause. Errors after the handshake are
// Error::from_error_code's.
Error tls_handshake_error(const SSL* ssl, const boost::system::error_code& ec);
// "TLSv1.3" or "TLSv1.2".
std::string tls_protocol_version(const SSL* ssl);

namespace detail {

// The operations of a TlsStream as steps of its engine. Those that send (all but a read) complete only
// once their records are out; a read leaves its rare records (a key update's answer, an alert) to a write in
// flight, or sends them itself when there is none.
struct TlsHandshakeAction {
  static constexpr bool kSendsOwnRecords = true;
  TlsStep step(TlsEngine& engine) { return engine.handshake(); }
};

struct TlsShutdownAction {
  static constexpr bool kSendsOwnRecords = true;
  static constexpr bool kDoneAtPeersEndAfterOurs = true;
  TlsStep step(TlsEngine& engine) {
    TlsStep step = engine.shutdown();
    if (step.ec == boost::asio::error::eof) step.ec = {};  // the peer's close_notify: done
    return step;
  }
};

struct TlsCloseNotifyAction {
  static constexpr bool kSendsOwnRecords = true;
  TlsStep step(TlsEngine& engine) { return engine.send_close_notify(); }
};

struct TlsReadAction {
  static constexpr bool kSendsOwnRecords = false;
  std::span<uint8_t> into;
  TlsStep step(TlsEngine& engine) { return engine.read(into); }
};

struct TlsWriteAction {
  static constexpr bool kSendsOwnRecords = true;
  ByteView from;
  std::size_t taken = 0;  // bytes in records so far
  TlsStep step(TlsEngine& engine) {
    TlsStep step = engine.write(from.subspan(taken));
    taken += step.bytes;
    step.bytes = taken;
    if (step.want == TlsWant::nothing && taken > 0) step.ec = {};  // an error shows on the next write
    return step;
  }
};

// Drives one operation's steps over the next layer (an async_compose implementation).
template <class Stream, class Action, bool kWithSize>
class TlsOp {
 public:
  TlsOp(Stream& stream, Action action) : stream_(&stream), action_(std::move(action)) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    TlsEngine& engine = *stream_->engine_;
    switch (phase_) {
      case Phase::start:
        break;
      case Phase::sending:
        engine.consume_output(n);
        engine.sending = false;
        stream_->wake_waiters();
        if (ec) return finish(self, {TlsWant::nothing, ec});
        break;
      case Phase::receiving:
        engine.receiving = false;
        stream_->wake_waiters();
        if (ec == boost::asio::error::eof) {
          if constexpr (requires { Action::kDoneAtPeersEndAfterOurs; }) {
            if (engine.close_notify_sent()) return finish(self, {});
          }
          ec = engine.end_of_input();
        }
        if (ec) return finish(self, {TlsWant::nothing, ec});
        engine.commit_input(n);
        break;
      case Phase::waiting:
        if (self.cancelled() != boost::asio::cancellation_type::none) {
          return finish(self, {TlsWant::nothing, boost::asio::error::operation_aborted});
        }
        break;
      case Phase::posted:
        return finish(self, *done_);
    }
    run(self);
  }

 private:
  enum class Phase : uint8_t { start, sending, receiving, waiting, posted };

  template <class Self>
  void run(Self& self) {
    TlsEngine& engine = *stream_->engine_;
    TlsWant want = TlsWant::nothing;
    if (!done_) {
      TlsStep step = action_.step(engine);
      if (step.want == TlsWant::nothing) done_ = step;
      want = step.want;
    }
    const bool must_send = !engine.output().empty() && (Action::kSendsOwnRecords || !engine.sending);
    // A cancellation that came while no operation of the next layer was pending ends the operation here.
    if ((must_send || (!done_ && want != TlsWant::nothing)) &&
        self.cancelled() != boost::asio::cancellation_type::none) {
      return finish(self, {TlsWant::nothing, boost::asio::error::operation_aborted});
    }
    if (must_send) {
      if (engine.sending) return wait(self);  // the other operation's write is out first
      phase_ = Phase::sending;
      started_io_ = true;
      engine.sending = true;
      auto records = boost::asio::buffer(engine.output().data(), engine.output().size());
      return stream_->next_.async_write_some(records, std::move(self));
    }
    if (done_) {
      if (started_io_) return finish(self, *done_);
      phase_ = Phase::posted;  // never complete inside the initiating call
      return boost::asio::post(std::move(self));
    }
    if (want == TlsWant::input) {
      if (engine.receiving) return wait(self);  // the other operation's read brings the input
      phase_ = Phase::receiving;
      started_io_ = true;
      engine.receiving = true;
      const std::span<uint8_t> space = engine.input_space();
      return stream_->next_.async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(self));
    }
    wait(self);  // room in the output, which the other operation is sending
  }

  template <class Self>
  void wait(Self& self) {
    phase_ = Phase::waiting;
    started_io_ = true;
    stream_->sent_signal().async_wait(std::move(self));
  }

  template <class Self>
  void finish(Self& self, const TlsStep& step) {
    if constexpr (kWithSize) {
      self.complete(step.ec, step.ec ? 0 : step.bytes);
    } else {
      self.complete(step.ec);
    }
  }

  Stream* stream_;
  Action action_;
  Phase phase_ = Phase::start;
  bool started_io_ = false;
  std::optional<TlsStep> done_;  // the outcome, once the steps are done
};

template <class Byte, class Buffers>
std::span<Byte> first_buffer(const Buffers& buffers, std::size_t limit) {
  using Buffer = std::conditional_t<std::is_const_v<Byte>, boost::asio::const_buffer, boost::asio::mutable_buffer>;
  const auto end = boost::asio::buffer_sequence_end(buffers);
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
    const Buffer buffer(*it);
    if (buffer.size() != 0) return {static_cast<Byte*>(buffer.data()), std::min(buffer.size(), limit)};
  }
  return {};
}

}  // namespace detail

template <class Next>
class TlsStream {
 public:
  using next_layer_type = std::remove_reference_t<Next>;
  using executor_type = typename next_layer_type::executor_type;

  // The most plaintext one write takes.
  static constexpr std::size_t kMaxWriteSize = 64 * 1024;

  // Nothing is sent before handshake(). The stream keeps the connector alive. Throws std::bad_alloc
  // when OpenSSL or the system is out of memory.
  TlsStream(Next next, TlsConnectorPtr connector)
      : next_(std::forward<Next>(next)),
        connector_(std::move(connector)),
        engine_(std::make_unique<detail::TlsEngine>(connector_->new_ssl())) {}

  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = default;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  SSL* native_handle() { return engine_->ssl(); }
  const TlsConnectorPtr& connector() const { return connector_; }
  // Resident bytes of the ciphertext buffers, for tests and measurements.
  std::size_t buffer_resident_bytes() const { return engine_->buffer_resident_bytes(); }

  // The client handshake for server_name (SNI unless it is an IP literal; the host name the
  // certificate must name under the web PKI).
  boost::asio::awaitable<Status> handshake(std::string server_name) {
    if (auto setup = connector_->configure_connection(engine_->ssl(), server_name); !setup) co_return setup;
    auto shaking = async_handshake(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto done = co_await std::move(shaking);
    const boost::system::error_code ec = std::get<0>(done);
    if (ec) co_return fail(tls_handshake_error(engine_->ssl(), ec));
    alpn_ = tls_selected_alpn(engine_->ssl());
    peer_certificate_der_ = tls_peer_leaf_der(engine_->ssl());
    co_return Status{};
  }

  // After the handshake: the protocol the server selected ("" for none), and its leaf certificate.
  const std::string& alpn() const { return alpn_; }
  const Bytes& peer_certificate_der() const { return peer_certificate_der_; }
  // "TLSv1.3" or "TLSv1.2" after the handshake.
  std::string protocol_version() { return tls_protocol_version(engine_->ssl()); }

  // Reads into the first non-empty buffer.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    detail::TlsReadAction read{detail::first_buffer<uint8_t>(buffers, SIZE_MAX)};
    return start<void(boost::system::error_code, std::size_t), true>(std::move(read), std::forward<Token>(token));
  }
  // Writes from the first non-empty buffer, at most kMaxWriteSize bytes.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    detail::TlsWriteAction write{detail::first_buffer<const uint8_t>(buffers, kMaxWriteSize)};
    return start<void(boost::system::error_code, std::size_t), true>(std::move(write), std::forward<Token>(token));
  }
  // Sends close_notify and waits for the peer's (or for the peer's end of the stream after ours).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(boost::system::error_code), false>(detail::TlsShutdownAction{}, std::forward<Token>(token));
  }
  // Sends close_notify; completes once it has gone to the next layer, without waiting for the peer's.
  template <class Token>
  auto async_send_close_notify(Token&& token) {
    return start<void(boost::system::error_code), false>(detail::TlsCloseNotifyAction{}, std::forward<Token>(token));
  }

 private:
  template <class, class, bool>
  friend class detail::TlsOp;
  using Signal = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                   boost::asio::wait_traits<std::chrono::steady_clock>, executor_type>;

  template <class Token>
  auto async_handshake(Token&& token) {
    return start<void(boost::system::error_code, std::size_t), true>(detail::TlsHandshakeAction{},
                                                                     std::forward<Token>(token));
  }

  template <class Signature, bool kWithSize, class Action, class Token>
  auto start(Action action, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(
        detail::TlsOp<TlsStream, Action, kWithSize>(*this, std::move(action)), token, next_);
  }

  // Where an operation waits while the other one's transfer with the next layer runs; made on first use.
  Signal& sent_signal() {
    if (!sent_) {
      sent_.emplace(next_.get_executor());
      sent_->expires_at(Signal::time_point::max());
    }
    return *sent_;
  }
  void wake_waiters() {
    if (sent_) sent_->cancel();
  }

  Next next_;
  TlsConnectorPtr connector_;
  std::unique_ptr<detail::TlsEngine> engine_;
  std::optional<Signal> sent_;
  std::string alpn_;
  Bytes peer_certificate_der_;
};

}  // namespace tovra
