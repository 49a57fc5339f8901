/*
 * Runs a TLS and HTTP/2 server on a thread of its own and turns each accepted CONNECT request into
 * an EdgeSession whose body carries capsules. Received bytes go from serve() through nghttp2's
 * callbacks to on_body(), which hands datagrams to a packet handler or a queue. Bytes to send are
 * collected under a lock, moved to the edge's thread by a post, pulled by read_body() and written
 * by flush(). The nghttp2 sessions and connections belong to the edge's thread alone; other
 * threads reach them by posting and share the rest through mutexes and atomics. The fault settings
 * are consulted along the way to make the server misbehave on demand.
 */
#include "edge/fake_edge.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "config/settings.hpp"
#include "masque/capsule.hpp"

namespace tovra::edge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the caller frees the
  // BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<PkeyPtr> read_key(const std::string& pem) {
  // The BIO reads from pem without copying it, so pem has to outlive the BIO, as it does within
  // this function.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("fake edge: unreadable PEM private key");
  return key;
}

// A self-signed certificate: the client pins the key, nothing else.
X509Ptr self_signed(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs a little
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake-edge"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  // The signature covers the fields set above, so signing comes last; a later change would
  // invalidate it.
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

// Called once with the pinned key and once with another, so that a connection can be given either
// identity.
Result<std::shared_ptr<asio::ssl::context>> server_context(EVP_PKEY* key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  X509Ptr cert = self_signed(key);
  // The context takes its own references to the certificate and the key, so cert may be freed on
  // return.
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, key) != 1) {
    return fail("fake edge: certificate setup failed");
  }
  // A client certificate is required; any one is accepted.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This replaces OpenSSL's whole chain check, so self-signed and expired certificates pass too. A
  // client that sends none is still refused through the flag above.
  SSL_CTX_set_cert_verify_callback(
      native, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  SSL_CTX_set_alpn_select_cb(
      native,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        // The offer is a list of names, each after a length byte. With "http/1.1" before "h2", i
        // goes from 0 to 9, where the length is 2 and 9 + 3 fits the 12 bytes. The bound keeps
        // memcmp inside the list when the last name is cut short.
        for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
          if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
          }
        }
        // The handshake goes on without a chosen protocol, so a client that offers other names is
        // not turned away here.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return ctx;
}

// Builds three complete capsules of 6, 21 and 104 bytes, 131 in all. Each stated length matches
// the bytes behind it, so a parser that skips them lands exactly on the capsule that follows.
std::vector<uint8_t> junk_capsules() {
  std::vector<uint8_t> out{0x01, 0x04, 'j', 'u', 'n', 'k'};  // type 1
  out.push_back(0x00);                                       // a DATAGRAM too short to be a packet
  out.push_back(19);
  out.insert(out.end(), 19, 0x45);
  out.insert(out.end(), {0x40, 0x41, 0x40, 0x64});  // two-byte type 0x41, 100 bytes
  out.insert(out.end(), 100, 0xEE);
  return out;
}

// Declared early because a session refers to its connection, while Conn needs both Impl types
// complete.
struct Conn;

}  // namespace

// The state of one accepted request, split by who may touch it. The fields up to faults are filled
// in by answer() before the session is shared and stay as they are, so they are read without a
// lock. The handler and the packet queue are under mutex, the outgoing bytes under outgoing_mutex.
struct EdgeSession::Impl {
  uint64_t id = 0;
  HeaderList request;
  std::vector<uint8_t> client_spki;
  std::vector<std::pair<int32_t, uint32_t>> client_settings;
  uint32_t client_window_increment = 0;
  bool request_ended_stream = false;
  asio::any_io_executor ex;
  // Weak because the connection's stream table owns the session; a strong pointer would form a
  // cycle. It also lets a session held by a test outlive its connection.
  std::weak_ptr<Conn> conn;
  int32_t stream_id = 0;
  // Points into FakeEdge::Impl, so send_packet(), which reads it, may run only while the edge
  // exists.
  EdgeFaults* faults = nullptr;

  // Edge thread only.
  std::vector<uint8_t> rx;  // capsule reassembly
  std::vector<uint8_t> tx;  // body bytes not yet in DATA frames, from tx_head on
  size_t tx_head = 0;

  // Body bytes queued from other threads, moved to tx by one post to the edge's thread for all that came
  // meanwhile (a post per packet costs the edge more than the packet).
  std::mutex outgoing_mutex;
  std::vector<uint8_t> outgoing;
  // True while a posted task is still due to collect `outgoing`; guarded by outgoing_mutex.
  bool outgoing_posted = false;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Packet> packets;
  std::shared_ptr<const PacketHandler> handler;

  std::atomic<uint64_t> packets_received{0};
  std::atomic<uint64_t> body_received{0};
  std::atomic<uint64_t> body_sent{0};
  std::atomic<uint64_t> body_queued{0};
  std::atomic<uint64_t> pings{0};
  std::atomic<bool> closed{false};

  // Runs on the edge's thread. The handler is copied under the lock and called outside it, so it
  // may call back into the session, and one that is replaced meanwhile lives until its call
  // returns. Packets queued before a handler was set stay in the queue for next_packet().
  void deliver(EdgeSession& self, Packet packet) {
    packets_received.fetch_add(1);
    std::shared_ptr<const PacketHandler> h;
    {
      std::lock_guard lk(mutex);
      h = handler;
      if (!h) packets.push_back(std::move(packet));
    }
    if (h) {
      (*h)(self, std::move(packet));
    } else {
      cv.notify_all();
    }
  }

  // Appends body bytes on the edge's thread: those queued from other threads first.
  void take_outgoing() {
    std::lock_guard lk(outgoing_mutex);
    tx.insert(tx.end(), outgoing.begin(), outgoing.end());
    outgoing.clear();
    // Cleared under the same lock that empties the buffer, so a sender that comes later sees false
    // and posts again; otherwise its bytes would wait with nobody to collect them.
    outgoing_posted = false;
  }

  // Moves up to `length` body bytes to `out`.
  size_t take_tx(uint8_t* out, size_t length) {
    const size_t n = std::min(length, tx.size() - tx_head);
    std::copy_n(tx.begin() + static_cast<ptrdiff_t>(tx_head), n, out);
    tx_head += n;
    if (tx_head == tx.size()) {
      tx.clear();
      tx_head = 0;
    } else if (tx_head >= 65536 && tx_head * 2 >= tx.size()) {
      // Consumed bytes are dropped only when they are at least 64 KiB and half of the buffer, so a
      // long queue is not shifted for every frame. With 200000 bytes and reads of 16384, this
      // first happens at 114688, moving 85312 down.
      tx.erase(tx.begin(), tx.begin() + static_cast<ptrdiff_t>(tx_head));
      tx_head = 0;
    }
    return n;
  }
};

// What the edge's thread and its callers share. new_sessions, requests and ends are under mutex
// and the counters are atomic; next_session_id and conns need no lock as one thread uses them.
struct FakeEdge::Impl {
  EdgeOptions options;
  EdgeFaults faults;
  std::string authority;
  std::string pin_pem;
  std::shared_ptr<asio::ssl::context> good_ctx;
  std::shared_ptr<asio::ssl::context> wrong_ctx;

  // One thread runs this context, so coroutines, timers and nghttp2 callbacks never overlap and
  // need no strand.
  asio::io_context io{1};
  // Keeps run() from returning while nothing is pending, until stop() resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Declared after io because it is built on it and has to be destroyed before it.
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool stopped = false;

  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> pings{0};
  uint64_t next_session_id = 1;            // edge thread
  // Weak, so that a connection goes away when its coroutines end; stop() and release_held_credit()
  // skip the dead ones.
  std::vector<std::weak_ptr<Conn>> conns;  // edge thread

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<EdgeSession>> new_sessions;
  std::vector<HeaderList> requests;
  std::vector<ConnectionEnd> ends;

  void record_end(const ConnectionEnd& end) {
    {
      std::lock_guard lk(mutex);
      ends.push_back(end);
    }
    // Called without the lock, so the callback may use connection_ends() itself. It runs on the
    // edge's thread and holds up every connection while it lasts.
    if (options.on_connection_end) options.on_connection_end(end);
  }
};

namespace {

// One request stream. Headers gather here until the request is complete; session stays null unless
// answer() accepts it, and the other callbacks take that as the test for a live body.
struct StreamInfo {
  HeaderList headers;
  bool ended_stream = false;
  std::shared_ptr<EdgeSession> session;
  size_t held_credit = 0;
};

// One client connection, used on the edge's thread only. The serve() and flush() coroutines own
// it, while timers hold weak pointers and so do not prolong its life. nghttp2 gets a raw pointer
// to it, which stays valid because the destructor deletes the session.
struct Conn : std::enable_shared_from_this<Conn> {
  FakeEdge::Impl& edge;
  // Comes before tls because the stream is constructed from *ctx and members are initialised in
  // declaration order.
  std::shared_ptr<asio::ssl::context> ctx;
  asio::ssl::stream<tcp::socket> tls;
  asio::steady_timer close_timer;
  nghttp2_session* h2 = nullptr;
  std::unordered_map<int32_t, StreamInfo> streams;
  std::vector<uint8_t> client_spki;
  std::vector<std::pair<int32_t, uint32_t>> client_settings;  // the first SETTINGS frame
  bool settings_seen = false;
  uint32_t client_window_increment = 0;  // the first connection WINDOW_UPDATE
  bool goaway_received = false;
  uint32_t goaway_error = 0;
  // True while flush() runs. A TLS stream allows one write at a time, so there must not be two
  // flushes.
  bool writing = false;
  bool closed = false;

  Conn(FakeEdge::Impl& e, tcp::socket sock, std::shared_ptr<asio::ssl::context> c)
      : edge(e), ctx(std::move(c)), tls(std::move(sock), *ctx), close_timer(e.io) {}
  ~Conn() {
    if (h2) nghttp2_session_del(h2);
  }

  // May be called repeatedly; the first call does the work. Closing the socket makes the pending
  // read and write fail, which ends the coroutines. No close_notify is sent, so the client sees
  // the stream cut off.
  void close() {
    if (closed) return;
    closed = true;
    close_timer.cancel();
    boost::system::error_code ec;
    tls.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    tls.lowest_layer().close(ec);
    // The entries are marked but not erased, since on_body() closes from inside a callback that
    // still refers to one of them.
    for (auto& [id, s] : streams) {
      if (s.session) s.session->impl().closed = true;
    }
  }

  // Closes the connection `ms` from now, if it is still open then (0: never).
  void close_after(int ms) {
    if (ms <= 0) return;
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and does
    // nothing, so the last positive value counts. After 5000 at the start, a call with 200 closes
    // 200 ms from that call; a call with 0 leaves the 5000 in force.
    close_timer.expires_after(std::chrono::milliseconds(ms));
    close_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto conn = weak.lock(); conn && !ec) conn->close();
    });
  }

  void kick() {
    // A running flush() keeps asking nghttp2 until it has nothing left, so frames submitted
    // meanwhile go out without a second one. Before start_h2() there is no session and nothing to
    // send.
    if (writing || closed || !h2) return;
    writing = true;
    asio::co_spawn(edge.io, flush(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> flush(std::shared_ptr<Conn> c) {
    std::vector<uint8_t> out;
    while (!c->closed) {
      out.clear();
      // Gathers frames into one TLS write until 64 KiB is reached. The pointer from nghttp2 is
      // good only until its next send call, so each piece is copied.
      while (out.size() < 65536) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(c->h2, &data);
        if (n < 0) {
          c->close();
          break;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (out.empty() || c->closed) break;
      // `out` must not change until this completes. as_tuple returns the error as a value where
      // the plain form would throw out of the coroutine.
      auto written = co_await asio::async_write(c->tls, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(written)) c->close();
    }
    // Nothing suspends between finding no output and this line, so a kick() cannot fall in between
    // and be lost.
    c->writing = false;
    // nghttp2 has finished with the connection. After a GOAWAY from the client it stays open,
    // because serve() still wants to see how the client ends it.
    if (!c->closed && !c->goaway_received && !nghttp2_session_want_read(c->h2) && !nghttp2_session_want_write(c->h2)) {
      c->close();
    }
  }

  // Returns once the edge is no longer frozen (or the connection closed).
  static asio::awaitable<void> thaw(std::shared_ptr<Conn> c) {
    asio::steady_timer pause(c->edge.io);
    // Nothing signals a change of the setting, so it is polled every 5 ms. Only reading stops: a
    // read that was already pending still completes, and flush() goes on sending.
    while (c->edge.faults.frozen && !c->closed) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Automatic window updates are off, so the client gets window back only for bytes reported as
  // consumed. While credit is held, its windows run dry. Once that ends, the next chunk returns
  // everything: 30000 held and 1000 new report 31000.
  void give_credit(int32_t id, StreamInfo& s, size_t n) {
    if (edge.faults.hold_credit) {
      s.held_credit += n;
    } else {
      nghttp2_session_consume(h2, id, s.held_credit + n);
      s.held_credit = 0;
    }
  }

  // A client whose window is used up sends no further chunk that would make give_credit() pay
  // back, so this does it directly. Consuming only queues the WINDOW_UPDATE frames; kick() sends
  // them.
  void release_held_credit() {
    if (closed || !h2) return;
    for (auto& [id, s] : streams) {
      if (s.held_credit) nghttp2_session_consume(h2, id, s.held_credit);
      s.held_credit = 0;
    }
    kick();
  }

  // Accepts a plain CONNECT only: a :scheme, :path or :protocol header refuses the request at
  // once, and the three required values must match exactly. If a name comes twice, its last value
  // decides.
  bool valid_request(const HeaderList& headers) const {
    bool method = false, authority = false, proto = false;
    for (const auto& [name, value] : headers) {
      if (name == ":scheme" || name == ":path" || name == ":protocol") return false;
      if (name == ":method") method = value == "CONNECT";
      if (name == ":authority") authority = value == edge.authority;
      if (name == "cf-connect-proto") proto = value == "cf-connect-ip";
    }
    return method && authority && proto;
  }

  // Decides one request, in this order: malformed, left unanswered, client refused, status set by
  // the faults, accepted. The request is recorded first, so requests() also lists those that were
  // refused. It runs inside nghttp2's receive call; serve() sends the queued response afterwards.
  void answer(int32_t id, StreamInfo& s) {
    {
      std::lock_guard lk(edge.mutex);
      edge.requests.push_back(s.headers);
    }
    auto respond = [&](int status, const nghttp2_data_provider* body) {
      std::string code = std::to_string(status);
      nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(code.data()),
                    7, code.size(), NGHTTP2_NV_FLAG_NONE};
      // Without the no-copy flags nghttp2 copies name and value, so `code` may end with the
      // lambda. A null body closes the stream's sending side with the headers.
      nghttp2_submit_response(h2, id, &nv, 1, body);
    };
    if (!valid_request(s.headers)) {
      respond(400, nullptr);
      return;
    }
    if (edge.faults.never_answer) {
      // The stream stays open without a session. Its data is still consumed on arrival, so the
      // client is not slowed down by flow control.
      close_after(edge.faults.close_stalled_after_ms);
      return;
    }
    if (edge.options.accept_client && !edge.options.accept_client(client_spki)) {
      respond(403, nullptr);
      return;
    }
    int status = edge.faults.status;
    // Only 200 to 299 opens a session; 199 or 300 is sent as a final answer.
    if (status < 200 || status > 299) {
      respond(status, nullptr);
      return;
    }
    auto impl = std::make_unique<EdgeSession::Impl>();
    impl->id = edge.next_session_id++;
    impl->request = s.headers;
    impl->client_spki = client_spki;
    impl->client_settings = client_settings;
    impl->client_window_increment = client_window_increment;
    impl->request_ended_stream = s.ended_stream;
    impl->ex = edge.io.get_executor();
    impl->conn = weak_from_this();
    impl->stream_id = id;
    impl->faults = &edge.faults;
    s.session = std::make_shared<EdgeSession>(std::move(impl));
    nghttp2_data_provider body{};
    // read_body() defers while tx is empty, so the headers go out at once and the stream stays
    // open for later packets.
    body.read_callback = read_body;
    respond(status, &body);
    if (edge.faults.oversized_capsule) {
      const uint8_t too_large[] = {0x00, 0x80, 0x01, 0x00, 0x01};  // DATAGRAM, Length 65537
      // Written straight to tx before the session is shared, so these bytes precede anything a
      // sender can queue.
      s.session->impl().tx.insert(s.session->impl().tx.end(), std::begin(too_large), std::end(too_large));
    }
    {
      std::lock_guard lk(edge.mutex);
      edge.new_sessions.push_back(s.session);
    }
    edge.cv.notify_all();
    // Runs on the edge's thread inside an nghttp2 callback: blocking here stalls every connection.
    // The session is already in new_sessions, so wait_session() returns it as well.
    if (edge.options.on_session) edge.options.on_session(s.session);
  }

  // DATA frames may cut capsules anywhere, so bytes gather in rx and each complete capsule is
  // taken from the front. If 10 bytes hold a 6-byte capsule and 4 bytes of the next, `at` ends at
  // 6 and the 4 stay for the next call. Types other than DATAGRAM are stepped over.
  void on_body(StreamInfo& s, const uint8_t* data, size_t len) {
    auto& impl = s.session->impl();
    impl.body_received.fetch_add(len);
    impl.rx.insert(impl.rx.end(), data, data + len);
    size_t at = 0;
    for (;;) {
      auto parsed = parse_capsule(std::span(impl.rx).subspan(at));
      if (std::holds_alternative<CapsuleIncomplete>(parsed)) break;
      if (std::holds_alternative<CapsuleError>(parsed)) {
        // After a framing error the start of the next capsule is unknown, so the connection ends.
        close();
        return;
      }
      const auto& c = std::get<Capsule>(parsed);
      if (c.capsule_type == kDatagramCapsuleType) {
        auto first = impl.rx.begin() + static_cast<ptrdiff_t>(at + c.header_len);
        impl.deliver(*s.session, Packet(first, first + static_cast<ptrdiff_t>(c.payload_len)));
      }
      at += c.total_len();
    }
    // Erased once after the loop, so the remainder moves once however many capsules were parsed.
    impl.rx.erase(impl.rx.begin(), impl.rx.begin() + static_cast<ptrdiff_t>(at));
  }

  // nghttp2 callbacks; user_data is the Conn.
  static Conn& of(void* user_data) { return *static_cast<Conn*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only a request's own HEADERS make an entry; trailers would otherwise wipe the stream's
    // state.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user_data).streams[frame->hd.stream_id] = StreamInfo{};
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    auto& c = of(user_data);
    auto it = c.streams.find(frame->hd.stream_id);
    // Headers that follow once a session exists are trailers and are ignored.
    if (it == c.streams.end() || it->second.session) return 0;
    it->second.headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                    std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  // Called when a frame is complete; for HEADERS this is after on_header() has seen all fields, so
  // the request can be answered here.
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = of(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c.settings_seen) {
      c.settings_seen = true;
      for (size_t i = 0; i < frame->settings.niv; ++i) {
        c.client_settings.emplace_back(frame->settings.iv[i].settings_id, frame->settings.iv[i].value);
      }
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.goaway_received = true;
      c.goaway_error = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0 && c.client_window_increment == 0) {
      // answer() copies this value, so an increment that arrives after the request appears as 0 in
      // that session.
      c.client_window_increment = static_cast<uint32_t>(frame->window_update.window_size_increment);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto it = c.streams.find(frame->hd.stream_id);
      if (it != c.streams.end()) {
        it->second.ended_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        c.answer(frame->hd.stream_id, it->second);
      }
    } else if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      // Counted before the faults are looked at, so ignored pings show up too. A ping belongs to
      // the connection, so every session on it counts it.
      c.edge.pings.fetch_add(1);
      for (auto& [id, s] : c.streams) {
        if (s.session) s.session->impl().pings.fetch_add(1);
      }
      if (c.edge.faults.ignore_pings) return 0;
      if (int delay = c.edge.faults.ping_ack_delay_ms; delay > 0) {
        auto timer = std::make_shared<asio::steady_timer>(c.edge.io, std::chrono::milliseconds(delay));
        // The frame is valid only during this callback, so the payload is copied for the later
        // ACK. The handler holds the timer itself, which would otherwise be cancelled on return.
        std::array<uint8_t, 8> opaque;
        std::memcpy(opaque.data(), frame->ping.opaque_data, 8);
        timer->async_wait([timer, opaque, weak = c.weak_from_this()](boost::system::error_code ec) {
          auto conn = weak.lock();
          if (ec || !conn || conn->closed) return;
          nghttp2_submit_ping(conn->h2, NGHTTP2_FLAG_ACK, opaque.data());
          // The timer fires outside serve()'s receive loop, so nothing else would send this ACK;
          // the immediate one below goes out with that loop's kick().
          conn->kick();
        });
      } else {
        nghttp2_submit_ping(session, NGHTTP2_FLAG_ACK, frame->ping.opaque_data);
      }
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                void* user_data) {
    auto& c = of(user_data);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end() || !it->second.session) {
      // Data for a stream without a session is credited back at once; otherwise it would use up
      // the window shared by the whole connection.
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    c.on_body(it->second, data, len);
    // on_body() may have closed the connection, and then no credit is due.
    if (!c.closed) c.give_credit(stream_id, it->second, len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& c = of(user_data);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    if (it->second.session) it->second.session->impl().closed = true;
    // Drops the edge's reference to the session; a test that holds one can still read its counters
    // and packets.
    c.streams.erase(it);
    return 0;
  }

  // Called by nghttp2 when it builds a DATA frame, with length already kept within the frame size
  // and the client's windows. Deferring parks the stream until queue_body() resumes it. The end
  // flag is never set, so the body lasts until the stream or connection closes.
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t*,
                           nghttp2_data_source*, void* user_data) {
    auto& c = of(user_data);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end() || !it->second.session) return NGHTTP2_ERR_DEFERRED;
    auto& impl = it->second.session->impl();
    const size_t n = impl.take_tx(buf, length);
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    impl.body_sent.fetch_add(n);
    impl.body_queued.fetch_sub(n);
    return static_cast<ssize_t>(n);
  }

  bool start_h2() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // With automatic ACKs off, on_frame_recv() has to submit each one, which lets the faults delay
    // or omit it.
    nghttp2_option_set_no_auto_ping_ack(opt, 1);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&h2, cbs, this, opt);
    // The session has copied what it needs, and freeing both objects before the check covers the
    // failure path too.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, edge.options.stream_window},
    };
    // Submitting only queues the frame; serve() sends it with its first kick().
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    // Twice the stream window, worked out in 64 bits and capped at the largest window HTTP/2
    // allows, then raised to the protocol's default of 65535 if smaller. A stream window of
    // 1048576 gives 2097152; 20000 gives 40000 and so 65535.
    int32_t conn_window =
        static_cast<int32_t>(std::min<uint64_t>(uint64_t{edge.options.stream_window} * 2, 0x7fffffff));
    nghttp2_session_set_local_window_size(h2, NGHTTP2_FLAG_NONE, 0, std::max(conn_window, 65535));
    return true;
  }
};

// Reads and drops whatever arrives until the peer or the edge closes.
template <class Stream>
asio::awaitable<void> drain(Stream& s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto got = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(got)) co_return;
  }
}

// Counts a connection as open while its serve() runs.
struct OpenCount {
  std::atomic<uint64_t>& n;
  explicit OpenCount(std::atomic<uint64_t>& n) : n(n) { n.fetch_add(1); }
  ~OpenCount() { n.fetch_sub(1); }
};

// Takes a connection from accept to its end: handshake, client key, then the HTTP/2 read loop. The
// faults branch off at fixed points, and those branches, like a failed handshake, return without a
// ConnectionEnd; only the read loop records one.
asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
  OpenCount open(c->edge.open);
  auto& faults = c->edge.faults;
  // Armed before the handshake, so the deadline also covers the silent and stalled branches.
  c->close_after(faults.close_after_ms);
  if (faults.silent_tcp) {
    // Reads below the TLS layer: the ClientHello is swallowed and the client waits for an answer
    // that does not come.
    co_await drain(c->tls.next_layer());
    c->close();
    co_return;
  }
  auto shake = co_await c->tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(shake)) {
    c->close();
    co_return;
  }
  // get1 returns a reference of our own, hence X509_free. The X509_PUBKEY is the certificate's
  // internal part and is not freed.
  if (X509* peer = SSL_get1_peer_certificate(c->tls.native_handle())) {
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(peer);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself. On failure the length is not positive
    // and client_spki stays empty.
    int len = i2d_X509_PUBKEY(spki, &der);
    if (len > 0) c->client_spki.assign(der, der + len);
    OPENSSL_free(der);
    X509_free(peer);
  }
  if (Greeting greeting = faults.greeting; greeting != Greeting::h2_settings) {
    // Well formed in itself; what is wrong is its place, as an HTTP/2 server has to open with
    // SETTINGS.
    constexpr uint8_t kPing[] = {0, 0, 8, 0x6, 0, 0, 0, 0, 0, 'n', 'o', 't', 'a', 'p', 'e', 'e', 'r'};
    constexpr std::string_view kHttp1 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto bytes = greeting == Greeting::h2_ping ? asio::buffer(kPing) : asio::buffer(kHttp1);
    auto written = co_await asio::async_write(c->tls, bytes, asio::as_tuple(asio::use_awaitable));
    // Keeps the connection open after the greeting, so that the client is the one to react.
    if (!std::get<0>(written)) co_await drain(c->tls);
    c->close();
    co_return;
  }
  // When stalling, start_h2() is not called at all, so h2 stays null and no frame can be sent.
  if (faults.stall_before_settings || !c->start_h2()) {
    if (faults.stall_before_settings) c->close_after(faults.close_stalled_after_ms);
    co_await drain(c->tls);
    c->close();
    co_return;
  }
  c->kick();
  std::vector<uint8_t> buf(65536);
  ConnectionEnd end;
  while (!c->closed) {
    co_await Conn::thaw(c);
    auto got = co_await c->tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (const boost::system::error_code ec = std::get<0>(got)) {
      end.close_notify = ec == asio::error::eof;  // stream_truncated: the end came without close_notify
      break;
    }
    // A timer or a session may have closed the connection while the read was pending.
    if (c->closed) break;
    // Runs the callbacks before it returns: requests are answered and packets delivered within
    // this call.
    if (nghttp2_session_mem_recv(c->h2, buf.data(), std::get<1>(got)) < 0) break;
    // Done when neither side has more to say; after the client's GOAWAY its close_notify is still read.
    if (!nghttp2_session_want_read(c->h2) && !nghttp2_session_want_write(c->h2) && !c->goaway_received) break;
    c->kick();
  }
  end.goaway = c->goaway_received;
  end.goaway_error = c->goaway_error;
  // Recorded before OpenCount is released, so once such a connection has left connections_open(),
  // its end is in connection_ends().
  c->edge.record_end(end);
  c->close();
}

asio::awaitable<void> accept_loop(FakeEdge::Impl& e) {
  for (;;) {
    auto accepted = co_await e.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(accepted)) {
      // An error with the acceptor still open concerns a single attempt, so the loop goes on;
      // stop() closes the acceptor, which ends it.
      if (!e.acceptor.is_open()) co_return;
      continue;
    }
    e.accepted.fetch_add(1);
    tcp::socket& socket = std::get<1>(accepted);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // small frames go at once, not after a delayed ACK
    // Chosen for each connection, so a change of wrong_key affects the next one and not those
    // already open.
    auto ctx = e.faults.wrong_key ? e.wrong_ctx : e.good_ctx;
    auto c = std::make_shared<Conn>(e, std::move(socket), std::move(ctx));
    // Entries of finished connections are removed here, or the list would grow with every accept.
    std::erase_if(e.conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    e.conns.push_back(c);
    asio::co_spawn(e.io, serve(std::move(c)), asio::detached);
  }
}

// Posts even when the caller is on the edge's thread, so work started from on_session or a packet
// handler runs after the nghttp2 callback around it has returned.
template <class F>
void run_on_edge(const asio::any_io_executor& ex, F f) {
  asio::post(ex, std::move(f));
}

}  // namespace

// ---- EdgeSession

EdgeSession::EdgeSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
EdgeSession::~EdgeSession() = default;

uint64_t EdgeSession::id() const { return impl_->id; }
const HeaderList& EdgeSession::request() const { return impl_->request; }
const std::vector<uint8_t>& EdgeSession::client_spki_der() const { return impl_->client_spki; }
const std::vector<std::pair<int32_t, uint32_t>>& EdgeSession::client_settings() const { return impl_->client_settings; }
uint32_t EdgeSession::client_connection_window_increment() const { return impl_->client_window_increment; }
bool EdgeSession::request_ended_stream() const { return impl_->request_ended_stream; }

// Appends under the lock and posts only if no task is due yet. Three packets sent before the edge
// gets to run make one post: the first sets outgoing_posted, the other two find it set, and
// take_outgoing() moves all three.
template <class Append>
void EdgeSession::queue_body(Append append) {
  auto& impl = *impl_;
  bool post = false;
  {
    std::lock_guard lk(impl.outgoing_mutex);
    const size_t before = impl.outgoing.size();
    append(impl.outgoing);
    impl.body_queued.fetch_add(impl.outgoing.size() - before);
    post = !std::exchange(impl.outgoing_posted, true);
  }
  if (!post) return;
  // Holding the session keeps it alive until the task has run.
  run_on_edge(impl.ex, [self = shared_from_this()] {
    auto& impl = *self->impl_;
    impl.take_outgoing();
    auto conn = impl.conn.lock();
    if (!conn || conn->closed) return;
    // Wakes a stream that read_body() had deferred. If it was not deferred the call fails
    // harmlessly, as read_body() finds the bytes in tx on its next turn.
    nghttp2_session_resume_data(conn->h2, impl.stream_id);
    conn->kick();
  });
}

// The bytes go into the body as they are, without a capsule header, so broken or partial capsules
// can be sent.
void EdgeSession::send_raw(std::vector<uint8_t> bytes) {
  queue_body([&](std::vector<uint8_t>& out) { out.insert(out.end(), bytes.begin(), bytes.end()); });
}

void EdgeSession::send_packet(ByteView packet) {
  queue_body([&](std::vector<uint8_t>& out) {
    // Junk and packet are appended under one lock, so nothing from another thread gets between
    // them.
    if (impl_->faults->junk_capsules) {
      const std::vector<uint8_t> junk = junk_capsules();
      out.insert(out.end(), junk.begin(), junk.end());
    }
    append_datagram_capsule(out, packet);
  });
}

void EdgeSession::set_packet_handler(PacketHandler handler) {
  // An empty handler is stored as null, which sends packets back to the queue.
  auto shared = handler ? std::make_shared<const PacketHandler>(std::move(handler)) : nullptr;
  std::lock_guard lk(impl_->mutex);
  impl_->handler = std::move(shared);
}

// Returns the oldest queued packet, or nothing after the timeout. Packets that went to a handler
// do not appear here.
std::optional<Packet> EdgeSession::next_packet(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mutex);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->packets.empty(); })) return std::nullopt;
  Packet p = std::move(impl_->packets.front());
  impl_->packets.pop_front();
  return p;
}

bool EdgeSession::wait_until(const std::function<bool(const EdgeSession&)>& pred,
                             std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every millisecond, since the counters are atomics that notify nobody. The predicate
  // comes before the deadline check, so a timeout of 0 still tests once. It runs without a lock.
  while (!pred(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint64_t EdgeSession::packets_received() const { return impl_->packets_received; }
uint64_t EdgeSession::body_bytes_received() const { return impl_->body_received; }
uint64_t EdgeSession::body_bytes_sent() const { return impl_->body_sent; }
uint64_t EdgeSession::body_bytes_queued() const { return impl_->body_queued; }
uint64_t EdgeSession::pings_received() const { return impl_->pings; }
bool EdgeSession::closed() const { return impl_->closed; }

// Returns before the connection is closed; closed() turns true once the posted task has run.
void EdgeSession::close() {
  run_on_edge(impl_->ex, [self = shared_from_this()] {
    if (auto conn = self->impl_->conn.lock()) conn->close();
  });
}

// ---- FakeEdge

FakeEdge::FakeEdge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Everything that can be reported as an error happens before the thread starts, so a failed start
// only has to destroy Impl.
Result<std::unique_ptr<FakeEdge>> FakeEdge::start(EdgeOptions options) {
  auto impl = std::make_unique<Impl>();
  std::string host = options.connect_ip_host.empty() ? settings().connect_ip_host : options.connect_ip_host;
  // The port in the authority is fixed at 443 and does not depend on the port listened on.
  impl->authority = host + ":443";
  if (options.key_pem.empty()) options.key_pem = generate_key_pem();
  auto key = TOVRA_TRY(read_key(options.key_pem));
  // A fresh key, unrelated to the pinned one, for the context that wrong_key selects.
  auto other = TOVRA_TRY(read_key(generate_key_pem()));
  impl->pin_pem = TOVRA_TRY(public_key_pem(options.key_pem));
  impl->good_ctx = TOVRA_TRY(server_context(key.get()));
  impl->wrong_ctx = TOVRA_TRY(server_context(other.get()));

  auto ip = Ipv4::parse(options.listen_ip);
  if (!ip) return fail("fake edge: listen address must be dotted IPv4: {}", options.listen_ip);
  tcp::endpoint ep(asio::ip::address_v4(ip->value()), options.port);
  boost::system::error_code ec;
  // After the first error the remaining steps are skipped and ec keeps that error for the message.
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(Error::from_error_code(ec).context(fmt::format("fake edge: listen on {}", ep.address().to_string())));
  // Has to be in place before the thread runs, as connections read their options from Impl.
  impl->options = std::move(options);

  impl->work.emplace(impl->io.get_executor());
  asio::co_spawn(impl->io, accept_loop(*impl), asio::detached);
  // Moving the unique_ptr does not move Impl, so the raw pointer stays good; stop() joins the
  // thread before Impl is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<FakeEdge>(new FakeEdge(std::move(impl)));
}

FakeEdge::~FakeEdge() { stop(); }

// Closes everything on the edge's thread and waits for it to finish; later calls return at once.
// It must not be called from an edge callback, as the thread cannot join itself.
void FakeEdge::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& w : impl->conns) {
      if (auto c = w.lock()) c->close();
    }
    impl->work.reset();  // run() returns once every connection has wound down
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the acceptor, so port() gives the real port when the system chose one. It needs an open
// acceptor: after stop() the query throws.
Ipv4 FakeEdge::ip() const { return Ipv4(impl_->acceptor.local_endpoint().address().to_v4().to_uint()); }
uint16_t FakeEdge::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeEdge::pin_pem() const { return impl_->pin_pem; }
EdgeFaults& FakeEdge::faults() { return impl_->faults; }

void FakeEdge::release_held_credit() {
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& w : impl->conns) {
      if (auto c = w.lock()) c->release_held_credit();
    }
  });
}

// Hands out each session once, in the order accepted, or null after the timeout.
std::shared_ptr<EdgeSession> FakeEdge::wait_session(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mutex);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->new_sessions.empty(); })) return nullptr;
  auto s = std::move(impl_->new_sessions.front());
  impl_->new_sessions.pop_front();
  return s;
}

uint64_t FakeEdge::connections_accepted() const { return impl_->accepted; }
uint64_t FakeEdge::connections_open() const { return impl_->open; }
uint64_t FakeEdge::pings_received() const { return impl_->pings; }

std::vector<ConnectionEnd> FakeEdge::connection_ends() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->ends;
}

// A client that shuts down properly gives "GOAWAY (error 0), close_notify"; one that just drops
// the connection gives "no GOAWAY, unexpected eof".
std::string ConnectionEnd::describe() const {
  return fmt::format("{}, {}", goaway ? fmt::format("GOAWAY (error {})", goaway_error) : "no GOAWAY",
                     close_notify ? "close_notify" : "unexpected eof");
}

std::vector<HeaderList> FakeEdge::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->requests;
}

// ---- keys

std::string generate_key_pem() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM is unencrypted and read_key() can load it without a password.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

Result<std::string> public_key_pem(const std::string& key_pem) {
  auto key = TOVRA_TRY(read_key(key_pem));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Writes the public half only, as the SubjectPublicKeyInfo that a client pins.
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  return bio_text(bio.get());
}

}  // namespace tovra::edge
