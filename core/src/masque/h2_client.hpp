// A small HTTP/2 client on nghttp2, made for one long-lived CONNECT stream: the client handshake with
// chosen settings, requests whose target is an authority alone, DATA both ways under stream and
// connection flow control with explicit credit on both sides, and user PINGs.
//
// nghttp2 is used as an I/O-free engine behind a mutex; `Connection::run` moves the bytes over the
// transport on a strand of its own. Every handle may be used from any thread. Each wait is also offered
// as an rt select branch (`on_...`), which takes nothing unless it is the branch chosen and must not outlive
// the handle it was made from.
//
// Received DATA is handed on where it was read: the read loop fills its buffers one after the other, each
// received chunk is a view into one of them (DataChunk), and a buffer is written again only once every chunk
// of it has been dropped, so the bytes held are about what the peer may send unread under flow control.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "masque/byte_transport.hpp"
#include "rt/sync.hpp"
#include "rt/waker.hpp"

namespace tovra::h2 {

namespace detail {
struct Core;
struct StreamState;
struct StreamGuard;
struct ReadBuffer;
}  // namespace detail

// A select branch over connection state: `poll` looks at the state (under the connection's lock) and
// yields the result once there is one; `changed` is notified whenever that state may have changed.
template <class T>
class StateBranch {
 public:
  using result_type = T;
  StateBranch(std::shared_ptr<rt::Notify> changed, std::function<std::optional<T>()> poll)
      : changed_(std::move(changed)), wait_(*changed_), poll_(std::move(poll)) {}
  StateBranch(StateBranch&& o) noexcept : changed_(o.changed_), wait_(std::move(o.wait_)), poll_(std::move(o.poll_)) {}
  StateBranch(const StateBranch&) = delete;

  std::optional<T> try_take() {
    (void)wait_.try_take();  // a stale notification must not wake us again
    return poll_();
  }
  void arm(const rt::Executor& ex, const std::shared_ptr<rt::detail::Waker>& w) { wait_.arm(ex, w); }
  void disarm() { wait_.disarm(); }

 private:
  std::shared_ptr<rt::Notify> changed_;
  rt::NotifiedBranch wait_;
  std::function<std::optional<T>()> poll_;
};

struct ClientSettings {
  uint32_t initial_window_size = 65535;  // each stream's receive window
  uint32_t max_frame_size = 16384;
  int32_t connection_window = 65535;  // connection receive window, raised right after the preface
};

struct Header {
  std::string name;
  std::string value;
};

// Bytes shared with the caller, so that cutting a send into granted pieces copies nothing: `owner` keeps the
// `size` bytes at `data` alive (and may take their storage back for reuse once the last piece is dropped).
struct SharedBytes {
  std::shared_ptr<const void> owner;
  const uint8_t* data = nullptr;
  size_t size = 0;

  ByteView span() const { return {data, size}; }
  // Cuts the first n bytes off and returns them.
  SharedBytes split_to(size_t n);
};

// A DATA chunk, read where it arrived: a view into the connection's read buffer, whose bytes are not written
// again while the chunk exists. Dropping the chunk lets the buffer be reused (on any thread).
class DataChunk {
 public:
  DataChunk(std::shared_ptr<detail::ReadBuffer> buffer, ByteView bytes);
  DataChunk(DataChunk&& o) noexcept : buffer_(std::move(o.buffer_)), bytes_(std::exchange(o.bytes_, {})) {}
  DataChunk& operator=(DataChunk&& o) noexcept;
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;
  ~DataChunk() { release(); }

  ByteView bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void release();
  std::shared_ptr<detail::ReadBuffer> buffer_;
  ByteView bytes_;
};

// A DATA chunk; nullopt once the body has ended; an error when the stream or the connection failed.
using DataResult = Result<std::optional<DataChunk>>;

// The body of a response, with receive flow control left to the caller: received bytes count against
// the windows until release_capacity gives them back.
class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept = default;
  ~RecvStream();

  StateBranch<DataResult> on_data();
  boost::asio::awaitable<DataResult> data();
  Status release_capacity(size_t n);

 private:
  friend class ResponseFuture;
  RecvStream(std::shared_ptr<detail::Core>, std::shared_ptr<detail::StreamState>, std::shared_ptr<detail::StreamGuard>);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> stream_;
  std::shared_ptr<detail::StreamGuard> guard_;
};

struct Response {
  int status = 0;
  RecvStream body;
};

class ResponseFuture {
 public:
  ResponseFuture(ResponseFuture&&) noexcept = default;
  ResponseFuture& operator=(ResponseFuture&&) noexcept = default;
  ~ResponseFuture();

  // The response headers (taken once).
  StateBranch<Result<Response>> on_response();
  boost::asio::awaitable<Result<Response>> get();

 private:
  friend class SendRequest;
  ResponseFuture(std::shared_ptr<detail::Core>, std::shared_ptr<detail::StreamState>,
                 std::shared_ptr<detail::StreamGuard>);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> stream_;
  std::shared_ptr<detail::StreamGuard> guard_;
};

// The request body. Send capacity works as a reservation: reserve what you want to send, wait for the
// grant (bounded by the peer's stream and connection windows less what is still buffered), then send
// at most the grant.
class SendStream {
 public:
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept = default;
  ~SendStream();

  void reserve_capacity(size_t n);
  // How much of the reservation may be sent now (> 0; 0 when nothing is reserved); an error when the
  // stream can no longer send.
  StateBranch<Result<size_t>> on_capacity();
  boost::asio::awaitable<Result<size_t>> capacity();
  Status send_data(SharedBytes bytes, bool end_of_stream);

 private:
  friend class SendRequest;
  SendStream(std::shared_ptr<detail::Core>, std::shared_ptr<detail::StreamState>, std::shared_ptr<detail::StreamGuard>);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> stream_;
  std::shared_ptr<detail::StreamGuard> guard_;
};

struct ConnectRequest {
  std::string authority;        // host:port, the whole request target
  std::vector<Header> headers;  // regular header fields, sent in this order after :method and :authority
};

// A request handle. The connection closes by itself once no request handle and no open stream remain.
class SendRequest {
 public:
  SendRequest(const SendRequest&);
  SendRequest& operator=(const SendRequest&);
  SendRequest(SendRequest&&) noexcept;
  SendRequest& operator=(SendRequest&&) noexcept;
  ~SendRequest();

  struct Sent {
    ResponseFuture response;
    SendStream body;
  };
  // Submits a CONNECT request: HEADERS with :method CONNECT and :authority only, then the given fields;
  // END_STREAM only when end_of_stream is set.
  Result<Sent> send_connect(const ConnectRequest& request, bool end_of_stream);

 private:
  friend class Connection;
  explicit SendRequest(std::shared_ptr<detail::Core>);
  void release();
  std::shared_ptr<detail::Core> core_;
};

// User PINGs: one in flight at a time; every PING carries the same payload.
class PingPong {
 public:
  PingPong(PingPong&&) noexcept = default;
  PingPong& operator=(PingPong&&) noexcept = default;

  // Queues a PING; fails while another is unanswered or when the connection is gone.
  Status send_ping();
  // The acknowledgement of the PING in flight.
  StateBranch<Status> on_pong();
  // send_ping, then wait for its acknowledgement.
  boost::asio::awaitable<Status> ping();

 private:
  friend class Connection;
  explicit PingPong(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

struct Handshake;

// The connection: must be driven by `run` for anything to move. Destroying it ends the connection: every
// handle sees it closed at once; once driven, it still sends GOAWAY (NO_ERROR) and then ends the transport's
// writing (close_notify over TLS) if the transport takes them within a short limit, and closes the transport
// after them or after the limit, so that a peer that stopped reading never holds the end up.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends the client preface with SETTINGS (ENABLE_PUSH 0, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE, in this
  // order), raises the connection window, and waits for the server's SETTINGS.
  static boost::asio::awaitable<Result<Handshake>> handshake(std::unique_ptr<ByteTransport> transport,
                                                             ClientSettings settings);

  // Starts driving the connection: a read loop and a write loop on a strand of their own (over ex's
  // io_context) that own the transport. They run until the connection ends: closed by the peer, an
  // I/O or protocol error, closed by itself because nothing can use it any more (GOAWAY, then close_notify),
  // or this object is destroyed (see above).
  Status start(const rt::Executor& ex);
  // The same on `strand` itself (an rt strand, rt::new_strand), so that the loops never run at the same time
  // as the other tasks on it and hand work to them without a wake-up on another thread.
  Status start_on(const rt::Executor& strand);
  // How the connection ended: an error, or success for a clean close of its own.
  StateBranch<Status> on_finished() const;
  // The user-PING handle; handed out once.
  std::optional<PingPong> take_ping_handle();

 private:
  explicit Connection(std::shared_ptr<detail::Core>);
  void close();
  std::shared_ptr<detail::Core> core_;
  bool ping_taken_ = false;
};

struct Handshake {
  Connection connection;
  SendRequest send_request;
};

}  // namespace tovra::h2
