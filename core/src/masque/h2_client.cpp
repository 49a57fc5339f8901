#include "masque/h2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "rt/select.hpp"
#include "rt/task.hpp"

namespace tovra::h2 {

namespace asio = boost::asio;

namespace {

// Every user PING carries these bytes.
constexpr std::array<uint8_t, 8> kPingPayload{'t', 'o', 'v', 'r', 'a', 'p', 'n', 'g'};
constexpr size_t kReadBuffer = 64 * 1024;
// The read loop reads into what is left of its buffer while that holds a whole TLS record, then into the next free one.
constexpr size_t kMinReadRoom = 16 * 1024 + 256;
// Free read buffers kept beyond the one in use.
constexpr size_t kSpareReadBuffers = 4;
constexpr size_t kWriteBatch = 64 * 1024;
// How long a connection dropped by its owner may take to send its GOAWAY and close_notify before its transport
// is closed anyway: long enough for a connection that can take them at once, short enough that an edge that
// stopped reading never holds up the end of a session.
constexpr auto kGoodbyeLimit = std::chrono::milliseconds(250);

Error lib_error(int rv) { return Error(nghttp2_strerror(rv)); }

template <class T>
asio::awaitable<T> wait_for(StateBranch<T> branch) {
  auto r = co_await rt::select_biased(std::move(branch));
  co_return std::move(std::get<0>(r));
}

}  // namespace

namespace detail {

using NotifyPtr = std::shared_ptr<rt::Notify>;

// One of the read loop's buffers and the number of DATA chunks still borrowing bytes of it: the loop writes into
// it again only when that number is 0 (a chunk's drop releases its reads of the bytes to that write).
struct ReadBuffer {
  Bytes bytes = Bytes(kReadBuffer);
  std::atomic<size_t> borrowers{0};
};

struct StreamState {
  int32_t id = 0;
  // Response headers.
  int status = 0;
  bool headers_done = false;
  bool response_taken = false;
  // Receive side.
  std::deque<DataChunk> chunks;
  bool recv_eof = false;
  // Send side: bytes the body source has not handed to nghttp2 yet.
  std::deque<SharedBytes> pending;
  size_t pending_bytes = 0;
  size_t framed_bytes = 0;  // of pending_bytes, those in a DATA frame that nghttp2 has sized but not sent yet
  size_t reserved = 0;
  bool send_eof = false;
  // Closed by nghttp2, with the HTTP/2 error code.
  bool closed = false;
  uint32_t close_code = NGHTTP2_NO_ERROR;

  NotifyPtr response_changed = std::make_shared<rt::Notify>();
  NotifyPtr recv_changed = std::make_shared<rt::Notify>();
  NotifyPtr send_changed = std::make_shared<rt::Notify>();

  void notify_all() {
    response_changed->notify_one();
    recv_changed->notify_one();
    send_changed->notify_one();
  }
  Error stream_error() const { return Error::fmt("stream error: {}", nghttp2_http2_strerror(close_code)); }
};

// The nghttp2 session and everything the handles share. Every field is guarded by `mutex`; nghttp2 runs
// its callbacks inside mem_recv/mem_send, which are called with the mutex held. Notifications only post
// wake-ups, so they are raised under the mutex.
struct Core {
  std::mutex mutex;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<StreamState>> streams;
  int request_handles = 0;
  bool settings_received = false;
  std::string protocol_fault;  // nghttp2's reason for the last fault it reported, "" while none
  bool closed = false;
  std::string close_error;
  bool ping_in_flight = false;
  bool ping_acked = false;

  NotifyPtr io_changed = std::make_shared<rt::Notify>();  // the write loop may have something to send
  // Where take_output collects the bytes to write; DATA payloads go straight from the body's pending pieces
  // into it (nghttp2 copies none of them).
  Bytes* output = nullptr;
  // The buffer that the input being fed to nghttp2 lies in (while the read loop feeds it).
  const std::shared_ptr<ReadBuffer>* input = nullptr;
  NotifyPtr ping_changed = std::make_shared<rt::Notify>();

  // The I/O side. The loops keep the transport alive themselves, so it outlives every pending operation;
  // closing it (on the strand) is what ends them.
  std::shared_ptr<ByteTransport> transport;
  std::optional<rt::Executor> strand;  // set once start() has started the loops
  std::optional<Status> finished;      // how the connection ended, once it has
  NotifyPtr finished_changed = std::make_shared<rt::Notify>();
  // Dropped by its owner while driven: the write loop still sends GOAWAY and close_notify, the read loop drops
  // what comes, and the transport closes once they are out or kGoodbyeLimit has passed.
  bool saying_goodbye = false;
  std::optional<asio::steady_timer> goodbye_limit;  // used on the strand only

  ~Core() {
    if (session) nghttp2_session_del(session);
  }

  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // The error every handle reports once the connection is gone.
  Error closed_error() const { return Error(close_error); }

  // Nothing can be used any more; the transport gets closed.
  void mark_closed(std::string why) {
    if (closed) return;
    end_use(std::move(why));
    close_transport();
  }

  // Every handle sees the connection gone from now on.
  void end_use(std::string why) {
    closed = true;
    close_error = std::move(why);
    for (auto& [id, s] : streams) s->notify_all();
    ping_changed->notify_one();
    io_changed->notify_one();
  }

  void close_transport() {
    if (!transport) return;
    if (strand) {
      boost::asio::post(*strand, [t = transport] { t->close(); });
    } else {
      transport->close();  // never driven: no operation can be pending
    }
  }

  // The owner dropped the connection: handles see it closed at once, while the loops still say GOAWAY and
  // close_notify. False when it had ended already.
  bool say_goodbye() {
    if (closed) return false;
    end_use("connection dropped");
    saying_goodbye = true;
    nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    return true;
  }

  // The first loop to end decides how the connection ended.
  void finish(Status how) {
    if (finished) return;
    mark_closed(how ? "connection closed" : how.error().message());
    if (saying_goodbye) close_transport();
    finished = std::move(how);
    finished_changed->notify_one();
  }

  // With no request handle and no open stream left nothing can use the connection again: say GOAWAY,
  // after which nghttp2 wants neither to read nor to write and the driver finishes.
  void close_if_idle() {
    if (closed || request_handles > 0 || !streams.empty()) return;
    nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    io_changed->notify_one();
  }

  size_t send_window(const StreamState& s) const {
    int64_t stream_window = nghttp2_session_get_stream_remote_window_size(session, s.id);
    int64_t conn_window = nghttp2_session_get_remote_window_size(session);
    int64_t w = std::min(stream_window, conn_window) - static_cast<int64_t>(s.pending_bytes);
    return w > 0 ? static_cast<size_t>(w) : 0;
  }
};

// Resets the stream when the last user handle to it goes while it is still open.
struct StreamGuard {
  StreamGuard(std::shared_ptr<Core> c, std::shared_ptr<StreamState> s) : core(std::move(c)), stream(std::move(s)) {}
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

  std::shared_ptr<Core> core;
  std::shared_ptr<StreamState> stream;
  ~StreamGuard() {
    std::lock_guard lk(core->mutex);
    if (core->closed || stream->closed) return;
    nghttp2_submit_rst_stream(core->session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    core->io_changed->notify_one();
  }
};

namespace {

Core& core_of(void* user_data) { return *static_cast<Core*>(user_data); }

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = core_of(user_data).find(frame->hd.stream_id);
  if (!s || s->headers_done) return 0;
  // nghttp2's HTTP checks guarantee a three-digit :status in a response.
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status" && valuelen == 3) {
    s->status = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Core& core = core_of(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) break;
      core.settings_received = true;
      for (auto& [id, s] : core.streams) s->send_changed->notify_one();  // the initial window may have grown
      break;
    case NGHTTP2_WINDOW_UPDATE:
      if (frame->hd.stream_id == 0) {
        for (auto& [id, s] : core.streams) s->send_changed->notify_one();
      } else if (auto s = core.find(frame->hd.stream_id)) {
        s->send_changed->notify_one();
      }
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto s = core.find(frame->hd.stream_id);
      if (!s) break;
      if (frame->hd.type == NGHTTP2_HEADERS && s->status != 0 && !s->headers_done) {
        s->headers_done = true;
        s->response_changed->notify_one();
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->recv_eof = true;
        s->recv_changed->notify_one();
      }
      break;
    }
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && core.ping_in_flight &&
          std::memcmp(frame->ping.opaque_data, kPingPayload.data(), kPingPayload.size()) == 0) {
        core.ping_acked = true;
        core.ping_changed->notify_one();
      }
      break;
    default:
      break;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                       void* user_data) {
  Core& core = core_of(user_data);
  auto s = core.find(stream_id);
  if (!s || !core.input) {
    // Nobody will read it: give the credit back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  // nghttp2 hands DATA payloads over where they lie in the input.
  s->chunks.emplace_back(*core.input, ByteView(data, len));
  s->recv_changed->notify_one();
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
  Core& core = core_of(user_data);
  auto it = core.streams.find(stream_id);
  if (it == core.streams.end()) return 0;
  auto s = it->second;
  core.streams.erase(it);
  s->closed = true;
  s->close_code = error_code;
  s->notify_all();
  core.close_if_idle();
  return 0;
}

int on_error(nghttp2_session*, int, const char* msg, size_t len, void* user_data) {
  core_of(user_data).protocol_fault.assign(msg, len);
  return 0;
}

// Sizes the next DATA frame; its payload is copied later, by send_body, straight into the output.
ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t*, size_t length, uint32_t* data_flags,
                  nghttp2_data_source*, void* user_data) {
  auto s = core_of(user_data).find(stream_id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const size_t n = std::min(length, s->pending_bytes - s->framed_bytes);
  s->framed_bytes += n;
  if (n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (s->framed_bytes == s->pending_bytes && s->send_eof) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

// Writes one DATA frame sized by read_body: its header, the padding length, `length` bytes of the pending
// pieces, the padding.
int send_body(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length, nghttp2_data_source*,
              void* user_data) {
  Core& core = core_of(user_data);
  auto s = core.find(frame->hd.stream_id);
  if (!s || !core.output || s->framed_bytes < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  Bytes& out = *core.output;
  const size_t padlen = frame->data.padlen;
  out.insert(out.end(), framehd, framehd + 9);
  if (padlen > 0) out.push_back(static_cast<uint8_t>(padlen - 1));
  size_t left = length;
  while (left > 0) {
    SharedBytes& front = s->pending.front();
    const SharedBytes piece = front.split_to(left);
    const ByteView bytes = piece.span();
    out.insert(out.end(), bytes.begin(), bytes.end());
    left -= piece.size;
    if (front.size == 0) s->pending.pop_front();
  }
  s->pending_bytes -= length;
  s->framed_bytes -= length;
  if (padlen > 1) out.insert(out.end(), padlen - 1, uint8_t{0});
  // A full batch ends this round of take_output; the rest goes in the next.
  return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

Result<nghttp2_session*> new_client_session(Core* core) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return fail(lib_error(rv));
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_error_callback2(cbs, on_error);
  nghttp2_session_callbacks_set_send_data_callback(cbs, send_body);
  nghttp2_option* opt = nullptr;
  if (int rv = nghttp2_option_new(&opt); rv != 0) {
    nghttp2_session_callbacks_del(cbs);
    return fail(lib_error(rv));
  }
  // Receive credit goes back only when the reader says so.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_client_new2(&session, cbs, core, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fail(lib_error(rv));
  return session;
}

// Appends what nghttp2 wants to send, up to about one batch. Mutex held.
Status take_output(Core& core, Bytes& out) {
  core.output = &out;
  while (out.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(core.session, &data);
    if (n < 0) {
      core.output = nullptr;
      return fail(lib_error(static_cast<int>(n)));
    }
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  core.output = nullptr;
  return {};
}

// Mutex held.
Status feed_input(Core& core, ByteView in) {
  ssize_t rv = nghttp2_session_mem_recv(core.session, in.data(), in.size());
  if (rv < 0) return fail(lib_error(static_cast<int>(rv)));
  core.io_changed->notify_one();  // acknowledgements may be due
  return {};
}

Status read_some_into(Core& core, const std::shared_ptr<ReadBuffer>& buffer, ByteView in) {
  std::lock_guard lk(core.mutex);
  if (core.closed) return core.saying_goodbye ? Status{} : fail(core.closed_error());
  core.input = &buffer;
  Status fed = feed_input(core, in);
  core.input = nullptr;
  return fed;
}

// The read loop's buffers: a read goes to the start of the current buffer when no DATA chunk borrows from it, else
// to what is left of it while that holds a TLS record, else to a free buffer (a new one when none is free).
class ReadBuffers {
 public:
  // Room for the next read.
  std::span<uint8_t> room() {
    if (used_ > 0 && !borrowed(*current_)) {
      used_ = 0;
    } else if (kReadBuffer - used_ < kMinReadRoom) {
      next_buffer();
    }
    return std::span(current_->bytes).subspan(used_);
  }
  // n bytes were read at the start of room(); returns them.
  ByteView commit(size_t n) {
    const ByteView read(current_->bytes.data() + used_, n);
    used_ += n;
    return read;
  }
  const std::shared_ptr<ReadBuffer>& current() const { return current_; }

 private:
  static bool borrowed(const ReadBuffer& b) { return b.borrowers.load(std::memory_order_acquire) > 0; }

  // Moves on to a free buffer; free buffers beyond kSpareReadBuffers go.
  void next_buffer() {
    std::shared_ptr<ReadBuffer> free;
    size_t kept = 0;
    std::erase_if(all_, [&](const std::shared_ptr<ReadBuffer>& b) {
      if (b == current_ || borrowed(*b)) return false;
      if (!free) free = b;
      return ++kept > kSpareReadBuffers;
    });
    if (!free) {
      free = std::make_shared<ReadBuffer>();
      all_.push_back(free);
    }
    current_ = std::move(free);
    used_ = 0;
  }

  std::shared_ptr<ReadBuffer> current_ = std::make_shared<ReadBuffer>();
  std::vector<std::shared_ptr<ReadBuffer>> all_{current_};
  size_t used_ = 0;
};

asio::awaitable<void> read_loop(Core* core, ByteTransport* transport) {
  ReadBuffers buffers;
  Status ended;
  for (;;) {
    const std::span<uint8_t> room = buffers.room();
    auto n = co_await transport->read_some(room);
    if (!n) {
      ended = fail(n.error());
      break;
    }
    if (*n == 0) {
      ended = fail("connection closed by peer");
      break;
    }
    const ByteView read = buffers.commit(*n);
    if (ended = read_some_into(*core, buffers.current(), read); !ended) break;
  }
  std::lock_guard lk(core->mutex);
  core->finish(std::move(ended));
}

asio::awaitable<void> write_loop(Core* core, ByteTransport* transport) {
  Bytes out;
  Status ended;
  for (;;) {
    bool finished = false;
    {
      std::lock_guard lk(core->mutex);
      if (core->closed && !core->saying_goodbye) co_return;
      if (ended = take_output(*core, out); !ended) break;
      finished = out.empty() && (core->saying_goodbye || (!nghttp2_session_want_read(core->session) &&
                                                          !nghttp2_session_want_write(core->session)));
    }
    if (!out.empty()) {
      auto writing = transport->write_all(out);
      if (ended = co_await std::move(writing); !ended) break;
      out.clear();
      continue;
    }
    if (finished) {  // GOAWAY went out and nothing is left: a clean end, which close_notify tells the peer
      auto ending = transport->end_writing();
      ended = co_await std::move(ending);
      break;
    }
    co_await core->io_changed->notified();
  }
  std::lock_guard lk(core->mutex);
  core->finish(std::move(ended));
  if (core->goodbye_limit) core->goodbye_limit->cancel();
}

// Gives the goodbye of a dropped connection kGoodbyeLimit; on the strand.
void limit_goodbye(const std::shared_ptr<Core>& core) {
  std::lock_guard lk(core->mutex);
  if (core->finished) return;  // the write loop was quicker
  core->goodbye_limit.emplace(*core->strand, kGoodbyeLimit);
  // The timer lives in the core: its handler must not keep the core alive.
  core->goodbye_limit->async_wait([weak = std::weak_ptr<Core>(core)](boost::system::error_code) {
    if (const std::shared_ptr<Core> core = weak.lock()) {
      std::lock_guard lk(core->mutex);
      core->finish(fail("connection dropped"));
    }
  });
}

// A select branch that fires once the connection has finished, with how it ended.
StateBranch<Status> finished_branch(const std::shared_ptr<Core>& core) {
  return StateBranch<Status>(core->finished_changed, [core]() -> std::optional<Status> {
    std::lock_guard lk(core->mutex);
    return core->finished;
  });
}

}  // namespace
}  // namespace detail

using detail::Core;
using detail::StreamGuard;
using detail::StreamState;

// ---- SharedBytes

SharedBytes SharedBytes::split_to(size_t n) {
  n = std::min(n, size);
  SharedBytes head{owner, data, n};
  data += n;
  size -= n;
  return head;
}

// ---- DataChunk

DataChunk::DataChunk(std::shared_ptr<detail::ReadBuffer> buffer, ByteView bytes)
    : buffer_(std::move(buffer)), bytes_(bytes) {
  buffer_->borrowers.fetch_add(1, std::memory_order_relaxed);
}

DataChunk& DataChunk::operator=(DataChunk&& o) noexcept {
  if (this != &o) {
    release();
    buffer_ = std::move(o.buffer_);
    bytes_ = std::exchange(o.bytes_, {});
  }
  return *this;
}

void DataChunk::release() {
  if (buffer_) buffer_->borrowers.fetch_sub(1, std::memory_order_release);
  buffer_.reset();
}

// ---- RecvStream

RecvStream::RecvStream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> stream,
                       std::shared_ptr<StreamGuard> guard)
    : core_(std::move(core)), stream_(std::move(stream)), guard_(std::move(guard)) {}
RecvStream::~RecvStream() = default;

// The branches of the data path hold plain pointers (a branch never outlives the handle it was made from), which
// std::function keeps without a heap allocation.
StateBranch<DataResult> RecvStream::on_data() {
  return StateBranch<DataResult>(stream_->recv_changed,
                                 [core = core_.get(), s = stream_.get()]() -> std::optional<DataResult> {
                                   std::lock_guard lk(core->mutex);
                                   if (!s->chunks.empty()) {
                                     DataChunk chunk = std::move(s->chunks.front());
                                     s->chunks.pop_front();
                                     return DataResult(std::move(chunk));
                                   }
                                   if (s->recv_eof) return DataResult(std::nullopt);
                                   if (s->closed) return DataResult(fail(s->stream_error()));
                                   if (core->closed) return DataResult(fail(core->closed_error()));
                                   return std::nullopt;
                                 });
}

asio::awaitable<DataResult> RecvStream::data() { return wait_for(on_data()); }

Status RecvStream::release_capacity(size_t n) {
  std::lock_guard lk(core_->mutex);
  if (core_->closed) return fail(core_->closed_error());
  if (int rv = nghttp2_session_consume(core_->session, stream_->id, n); rv != 0) return fail(lib_error(rv));
  core_->io_changed->notify_one();
  return {};
}

// ---- ResponseFuture

ResponseFuture::ResponseFuture(std::shared_ptr<Core> core, std::shared_ptr<StreamState> stream,
                               std::shared_ptr<StreamGuard> guard)
    : core_(std::move(core)), stream_(std::move(stream)), guard_(std::move(guard)) {}
ResponseFuture::~ResponseFuture() = default;

StateBranch<Result<Response>> ResponseFuture::on_response() {
  return StateBranch<Result<Response>>(
      stream_->response_changed, [core = core_, s = stream_, guard = guard_]() -> std::optional<Result<Response>> {
        std::lock_guard lk(core->mutex);
        if (s->response_taken) return Result<Response>(fail("response already taken"));
        if (s->headers_done) {
          s->response_taken = true;
          return Result<Response>(Response{s->status, RecvStream(core, s, guard)});
        }
        if (s->closed) return Result<Response>(fail(s->stream_error()));
        if (core->closed) return Result<Response>(fail(core->closed_error()));
        return std::nullopt;
      });
}

asio::awaitable<Result<Response>> ResponseFuture::get() { return wait_for(on_response()); }

// ---- SendStream

SendStream::SendStream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> stream,
                       std::shared_ptr<StreamGuard> guard)
    : core_(std::move(core)), stream_(std::move(stream)), guard_(std::move(guard)) {}
SendStream::~SendStream() = default;

void SendStream::reserve_capacity(size_t n) {
  std::lock_guard lk(core_->mutex);
  stream_->reserved = n;
}

StateBranch<Result<size_t>> SendStream::on_capacity() {
  return StateBranch<Result<size_t>>(stream_->send_changed,
                                     [core = core_.get(), s = stream_.get()]() -> std::optional<Result<size_t>> {
                                       std::lock_guard lk(core->mutex);
                                       if (core->closed) return Result<size_t>(fail(core->closed_error()));
                                       if (s->closed || s->send_eof)
                                         return Result<size_t>(fail("stream closed for sending"));
                                       if (s->reserved == 0) return Result<size_t>(0);
                                       if (size_t avail = core->send_window(*s); avail > 0)
                                         return Result<size_t>(std::min(avail, s->reserved));
                                       return std::nullopt;
                                     });
}

asio::awaitable<Result<size_t>> SendStream::capacity() { return wait_for(on_capacity()); }

Status SendStream::send_data(SharedBytes bytes, bool end_of_stream) {
  std::lock_guard lk(core_->mutex);
  if (core_->closed) return fail(core_->closed_error());
  if (stream_->closed || stream_->send_eof) return fail("stream closed for sending");
  stream_->reserved -= std::min(stream_->reserved, bytes.size);
  stream_->pending_bytes += bytes.size;
  if (bytes.size > 0) stream_->pending.push_back(std::move(bytes));
  stream_->send_eof = end_of_stream;
  nghttp2_session_resume_data(core_->session, stream_->id);  // fails harmlessly when not deferred
  core_->io_changed->notify_one();
  return {};
}

// ---- SendRequest

SendRequest::SendRequest(std::shared_ptr<Core> core) : core_(std::move(core)) {
  std::lock_guard lk(core_->mutex);
  ++core_->request_handles;
}
SendRequest::SendRequest(const SendRequest& other) : SendRequest(other.core_) {}
SendRequest& SendRequest::operator=(const SendRequest& other) {
  if (this != &other) *this = SendRequest(other);
  return *this;
}
SendRequest::SendRequest(SendRequest&& other) noexcept : core_(std::move(other.core_)) {}
SendRequest& SendRequest::operator=(SendRequest&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}
SendRequest::~SendRequest() { release(); }

void SendRequest::release() {
  if (!core_) return;
  {
    std::lock_guard lk(core_->mutex);
    --core_->request_handles;
    core_->close_if_idle();
  }
  core_.reset();
}

Result<SendRequest::Sent> SendRequest::send_connect(const ConnectRequest& request, bool end_of_stream) {
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva;
  nva.push_back(nv(":method", "CONNECT"));
  nva.push_back(nv(":authority", request.authority));
  for (const auto& h : request.headers) nva.push_back(nv(h.name, h.value));

  auto stream = std::make_shared<StreamState>();
  {
    std::lock_guard lk(core_->mutex);
    if (core_->closed) return fail(core_->closed_error());
    nghttp2_data_provider body{};
    body.read_callback = detail::read_body;
    int32_t id = nghttp2_submit_request(core_->session, nullptr, nva.data(), nva.size(),
                                        end_of_stream ? nullptr : &body, nullptr);
    if (id < 0) return fail(lib_error(id));
    stream->id = id;
    stream->send_eof = end_of_stream;
    core_->streams.emplace(id, stream);
    core_->io_changed->notify_one();
  }
  auto guard = std::make_shared<StreamGuard>(core_, stream);
  return Sent{ResponseFuture(core_, stream, guard), SendStream(core_, stream, guard)};
}

// ---- PingPong

Status PingPong::send_ping() {
  std::lock_guard lk(core_->mutex);
  if (core_->closed) return fail(core_->closed_error());
  if (core_->ping_in_flight) return fail("a PING is already in flight");
  if (int rv = nghttp2_submit_ping(core_->session, NGHTTP2_FLAG_NONE, kPingPayload.data()); rv != 0) {
    return fail(lib_error(rv));
  }
  core_->ping_in_flight = true;
  core_->ping_acked = false;
  core_->io_changed->notify_one();
  return {};
}

StateBranch<Status> PingPong::on_pong() {
  return StateBranch<Status>(core_->ping_changed, [core = core_]() -> std::optional<Status> {
    std::lock_guard lk(core->mutex);
    if (core->ping_in_flight && core->ping_acked) {
      core->ping_in_flight = false;
      return Status{};
    }
    if (core->closed) return Status(fail(core->closed_error()));
    if (!core->ping_in_flight) return Status(fail("no PING in flight"));
    return std::nullopt;
  });
}

asio::awaitable<Status> PingPong::ping() {
  if (auto st = send_ping(); !st) co_return st;
  co_return co_await wait_for(on_pong());
}

// ---- Connection

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    ping_taken_ = other.ping_taken_;
  }
  return *this;
}
Connection::~Connection() { close(); }

void Connection::close() {
  if (!core_) return;
  std::lock_guard lk(core_->mutex);
  if (!core_->strand) {
    core_->mark_closed("connection dropped");
    return;
  }
  if (core_->say_goodbye()) {
    core_->io_changed->notify_one();
    asio::post(*core_->strand, [core = core_] { detail::limit_goodbye(core); });
  }
}

Status Connection::start(const rt::Executor& ex) {
  // Reading and writing share the transport: both loops run on one strand of their own.
  return start_on(rt::new_strand(ex));
}

Status Connection::start_on(const rt::Executor& strand) {
  std::shared_ptr<ByteTransport> transport;
  {
    std::lock_guard lk(core_->mutex);
    if (core_->strand) return fail("connection already started");
    if (core_->closed) return fail(core_->closed_error());
    core_->strand = strand;
    transport = core_->transport;
  }
  // Started outside the lock: a loop may begin running inside co_spawn. Each loop's function object
  // holds the core and the transport until the loop has ended.
  asio::co_spawn(
      strand, [core = core_, transport]() { return detail::read_loop(core.get(), transport.get()); }, asio::detached);
  asio::co_spawn(
      strand, [core = core_, transport]() { return detail::write_loop(core.get(), transport.get()); }, asio::detached);
  return {};
}

StateBranch<Status> Connection::on_finished() const { return detail::finished_branch(core_); }

std::optional<PingPong> Connection::take_ping_handle() {
  if (ping_taken_ || !core_) return std::nullopt;
  ping_taken_ = true;
  return PingPong(core_);
}

asio::awaitable<Result<Handshake>> Connection::handshake(std::unique_ptr<ByteTransport> transport,
                                                         ClientSettings settings) {
  auto core = std::make_shared<Core>();
  Bytes out;
  {
    std::lock_guard lk(core->mutex);
    auto session = detail::new_client_session(core.get());
    if (!session) co_return fail(session.error());
    core->session = *session;
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size},
    };
    if (int rv = nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, entries, std::size(entries)); rv != 0) {
      co_return fail(lib_error(rv));
    }
    if (int rv = nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0, settings.connection_window);
        rv != 0) {
      co_return fail(lib_error(rv));
    }
    if (auto st = detail::take_output(*core, out); !st) co_return fail(st.error());
  }
  if (auto st = co_await transport->write_all(out); !st) co_return fail(st.error());

  Bytes buf(kReadBuffer);
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      if (core->settings_received) break;
    }
    auto n = co_await transport->read_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("connection closed before the server's SETTINGS");
    // A first frame other than SETTINGS (a peer that does not speak HTTP/2) makes nghttp2 end the
    // session with a GOAWAY and swallow all further input: send that and stop, with nghttp2's reason.
    std::optional<std::string> refusal;
    out.clear();
    {
      std::lock_guard lk(core->mutex);
      if (auto st = detail::feed_input(*core, std::span(buf).first(*n)); !st) co_return fail(st.error());
      if (!core->settings_received) {
        if (auto st = detail::take_output(*core, out); !st) co_return fail(st.error());
        if (!nghttp2_session_want_read(core->session)) {
          refusal =
              core->protocol_fault.empty() ? "HTTP/2 session ended before the server's SETTINGS" : core->protocol_fault;
        }
      }
    }
    if (!out.empty()) {
      auto wrote = co_await transport->write_all(out);
      if (!wrote && !refusal) co_return fail(wrote.error());
    }
    if (refusal) co_return fail(std::move(*refusal));
  }
  {
    std::lock_guard lk(core->mutex);
    core->transport = std::move(transport);
  }
  Handshake done{Connection(core), SendRequest(core)};
  co_return done;
}

}  // namespace tovra::h2
