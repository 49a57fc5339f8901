/*
 * Builds one CONNECT-IP session in stages: TCP dial, TLS handshake, HTTP/2 handshake, then the
 * request and its response. The stages after the dial are limited by what is left of a single
 * budget counted from a start time. The HTTP/2 driver has to be running before the request goes
 * out, and once a 2xx response arrives the packet writer, the capsule reader and the helper tasks
 * are spawned beside it on one strand. They are tied together by a stop watch: sending true on it,
 * from a task or from the owner of the session, ends them all.
 */
#include "masque/session.hpp"

#include <arpa/inet.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "base/time.hpp"
#include "crypto/tls_stream.hpp"
#include "masque/datagram_pumps.hpp"
#include "masque/ping_keepalive.hpp"
#include "rt/select.hpp"

namespace tovra {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Used once the budget is overspent, so a late stage still gets a short chance. After a dial that
// used up the whole budget, the two handshakes and the response wait can together add up to 250 +
// 250 + 500 ms, about one second, beyond it.
constexpr Duration kHandshakeFloor = 250ms;
constexpr Duration kResponseFloor = 500ms;

// 4194304 is 4 MiB for a stream and 8388608 is 8 MiB for the connection, so one stream can fill at
// most half of the connection's window. 16384 is the smallest maximum frame size that HTTP/2
// allows.
constexpr h2::ClientSettings kMasqueH2Settings{
    .initial_window_size = 4194304,
    .max_frame_size = 16384,
    .connection_window = 8388608,
};

using MasqueTls = TlsStream<asio::ip::tcp::socket>;

// The handshake shares ownership of the stream, so that it never outlives it, however it is ended.
asio::awaitable<Status> owned_tls_handshake(std::shared_ptr<MasqueTls> tls, std::string server_name) {
  co_return co_await tls->handshake(std::move(server_name));
}

// The characters RFC 3986 allows in an authority.
Status check_authority(std::string_view authority) {
  if (authority.empty()) return fail("empty authority");
  for (unsigned char c : authority) {
    // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
    // plain char holding a byte above 127 can be. This tests single characters, not the structure
    // of host and port.
    bool ok = std::isalnum(c) ||
              std::string_view("-._~!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return fail("invalid uri character");
  }
  return {};
}

// HTTP/2 requires lower-case field names, so a capital letter is refused here rather than
// converted. Values are checked for CR, LF and NUL alone; an empty value passes, an empty name
// does not.
Status check_header(const h2::Header& h) {
  if (h.name.empty()) return fail("invalid HTTP header name");
  for (unsigned char c : h.name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return fail("invalid HTTP header name");
  }
  for (unsigned char c : h.value) {
    if (c == '\r' || c == '\n' || c == 0) return fail("failed to parse header value");
  }
  return {};
}

// The CONNECT-IP request: the authority alone as target, then exactly these fields in this order.
Result<h2::ConnectRequest> build_connect_ip_request(std::string_view host) {
  h2::ConnectRequest request;
  request.authority = std::string(host) + ":443";
  if (auto st = check_authority(request.authority); !st) {
    return fail(st.error().context("build CONNECT authority URI"));
  }
  request.headers = {
      {"user-agent", ""},
      {"cf-connect-proto", "cf-connect-ip"},
      {"pq-enabled", "false"},
  };
  // The fields above are constants, so this loop fails only after someone edits them into
  // something invalid.
  for (const auto& h : request.headers) {
    if (auto st = check_header(h); !st) return fail(st.error().context("build H2 CONNECT-IP request"));
  }
  return request;
}

// The result points to a string literal and needs no freeing. It is null for a code outside the
// table, such as 299, and the caller has to handle that.
const char* reason_phrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

}  // namespace

bool valid_server_name(std::string_view name) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string text(name);
  in_addr v4;
  in6_addr v6;
  // Addresses are tried first because the label rules below would refuse the colons of an IPv6
  // address.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
  // The final dot goes before the length test, so it does not count towards the 253 characters.
  // Only one is removed: "a.." becomes "a." and then fails on its empty last label.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The comparison includes equality so that an empty label after a last dot is still looked at.
  // For "a." left over from "a..", the first pass ends with start at 2, equal to the size, and the
  // second finds the empty label and returns false.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::string MasqueAttempt::label() const { return fmt::format("{}:{} (sni={})", ip.to_string(), port, sni); }

// The tasks already held are stopped first, while their own stop sender is still in place;
// overwriting it earlier would send the signal to the wrong session. Emptying the source's list
// makes its later shutdown return at once, so the moved tasks keep running.
SessionTasks& SessionTasks::operator=(SessionTasks&& o) noexcept {
  if (this != &o) {
    shutdown();
    stop_tx_ = std::move(o.stop_tx_);
    handles_ = std::exchange(o.handles_, {});
  }
  return *this;
}

void SessionTasks::shutdown() {
  // An empty list means already shut down or moved from. In the second case stop_tx_ still holds a
  // moved-from sender, which must not be used.
  if (handles_.empty()) return;
  // The stop value goes out before the aborts, so holders of other receivers learn of the end as
  // well as the tasks listed here.
  if (stop_tx_) stop_tx_->send(true);
  for (auto& h : handles_) h.abort();
  handles_.clear();
}

// With a budget of 3000 ms and a floor of 250 ms, 1200 ms elapsed leaves 1800 ms and 3100 ms
// elapsed gives the floor. The floor is no minimum: 2990 ms elapsed leaves just 10 ms.
Duration remaining_or_floor(Duration budget, Duration elapsed, Duration floor) {
  return elapsed > budget ? floor : budget - elapsed;
}

std::string status_with_reason(int code) {
  const char* reason = reason_phrase(code);
  // The code is padded to three digits, so 7 would print as 007.
  return fmt::format("{:03} {}", code, reason ? reason : "<unknown status code>");
}

asio::awaitable<void> h2_driver_task(h2::Connection connection, rt::WatchReceiver<bool> stop_rx,
                                     rt::WatchSender<bool> stop_tx) {
  // The connection's loops are started on the executor this task was spawned on, which
  // connect_masque_from makes the session's shared strand.
  const rt::Executor strand = co_await asio::this_coro::executor;
  if (auto started = connection.start_on(strand); !started) {
    // Without this the other tasks would go on waiting for a connection that never started.
    stop_tx.send(true);
    co_return;
  }
  auto finished = connection.on_finished();
  auto stopped = rt::on_changed(stop_rx);
  // Index 1 means the stop came from elsewhere, so there is nothing to announce and the task just
  // returns.
  auto ended = co_await rt::select(std::move(finished), std::move(stopped));
  // The connection finished (with or without an error): the session cannot go on.
  if (ended.index() == 0) stop_tx.send(true);
  // Leaving drops the connection, which says GOAWAY and close_notify when the connection takes them within a
  // short limit, then closes the TCP connection: the edge can tell our end from a crash.
}

// The handle is a by-value parameter, so it lives in the coroutine's frame. The result of the wait
// is ignored: whatever ends it releases the handle.
asio::awaitable<void> stop_watcher_task(h2::SendRequest request, rt::WatchReceiver<bool> stop_rx) {
  // Holding the only request handle keeps the connection open; it is released when this task ends.
  [[maybe_unused]] const h2::SendRequest& held = request;
  (void)co_await stop_rx.changed();
}

asio::awaitable<Result<MasqueSession>> connect_masque(MasqueAttempt attempt, TlsConnectorPtr connector,
                                                      SocketOptions options, Duration budget, Ipv4 local_ipv4) {
  // This is a plain function, not a coroutine, so the clock is read when it is called. Time that
  // passes before the returned awaitable is awaited already counts against the budget.
  return connect_masque_from(std::chrono::steady_clock::now(), std::move(attempt), std::move(connector),
                             std::move(options), budget, local_ipv4);
}

asio::awaitable<Result<MasqueSession>> connect_masque_from(std::chrono::steady_clock::time_point start,
                                                           MasqueAttempt attempt, TlsConnectorPtr connector,
                                                           SocketOptions options, Duration budget, Ipv4 local_ipv4,
                                                           KeepaliveTimings keepalive) {
  const std::string label = attempt.label();
  auto elapsed = [start] { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start); };

  const SocketAddrV4 address{attempt.ip, attempt.port};
  // The dial is given the whole budget; elapsed() is first subtracted for the TLS stage.
  auto socket = co_await dial_tcp(address, budget, options);
  if (!socket) co_return fail(std::move(socket).error());

  Duration limit = remaining_or_floor(budget, elapsed(), kHandshakeFloor);
  if (!valid_server_name(attempt.sni)) co_return fail("invalid MASQUE clean SNI");
  auto tls = std::make_shared<MasqueTls>(std::move(*socket), std::move(connector));
  // The session's records flow all the time: OpenSSL keeps its record buffers instead of freeing them after
  // every record and allocating them again for the next (Asio turns the release on).
  SSL_clear_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  auto tls_handshake = owned_tls_handshake(tls, attempt.sni);
  // Two results are nested here: the outer one is empty when the limit ran out, the inner one
  // carries the handshake's own error. The HTTP/2 stage below uses the same pattern.
  auto tls_done = co_await rt::timeout(limit, std::move(tls_handshake));
  if (!tls_done) co_return fail("MASQUE TLS {} timed out", label);
  if (!*tls_done) co_return fail(tls_done->error().context(fmt::format("MASQUE TLS {} failed", label)));

  limit = remaining_or_floor(budget, elapsed(), kHandshakeFloor);
  // The finished handshake no longer uses the stream, so it can be moved out of its shared holder.
  // After this line tls points to a moved-from object.
  auto h2_handshake = h2::Connection::handshake(make_byte_transport(std::move(*tls)), kMasqueH2Settings);
  auto h2_done = co_await rt::timeout(limit, std::move(h2_handshake));
  if (!h2_done) co_return fail("MASQUE H2 handshake {} timed out", label);
  if (!*h2_done) co_return fail(h2_done->error().context(fmt::format("MASQUE H2 handshake {} failed", label)));
  h2::Handshake h2 = std::move(**h2_done);

  // This has to happen before the connection is moved into the driver task below.
  std::optional<h2::PingPong> ping = h2.connection.take_ping_handle();

  // Every receiver exists before the driver starts, so none can miss an early stop.
  auto stop = rt::watch_channel<bool>(false);
  rt::WatchSender<bool> stop_tx = std::move(stop.first);
  rt::WatchReceiver<bool> driver_stop = std::move(stop.second);
  rt::WatchReceiver<bool> writer_stop = stop_tx.subscribe();
  rt::WatchReceiver<bool> reader_stop = stop_tx.subscribe();
  rt::WatchReceiver<bool> watcher_stop = stop_tx.subscribe();
  rt::WatchReceiver<bool> keepalive_stop = stop_tx.subscribe();
  // One strand for the whole data path: the HTTP/2 loops, the datagram writer, the capsule reader (and the
  // stack's pump, which takes the session over) hand packets on without waking another thread.
  const rt::Executor strand = rt::new_strand(co_await asio::this_coro::executor);
  // The driver starts the loops that carry the request and its answer, so it is spawned before
  // anything is sent. It gets a copy of stop_tx, since later tasks and the returned record need
  // the sender too.
  rt::JoinHandle<void> driver =
      rt::spawn_on(strand, h2_driver_task(std::move(h2.connection), std::move(driver_stop), stop_tx));

  // On the two failures below the request handle, the stop sender and the driver's handle are simply
  // released: the connection then closes by itself, having no request handle and no stream left.
  auto request = build_connect_ip_request(attempt.connect_ip_host);
  if (!request) co_return fail(std::move(request).error());
  // The result has two parts with different uses: the response is awaited just below, and the body
  // is kept for the datagram writer.
  auto sent = h2.send_request.send_connect(*request, false);
  if (!sent) co_return fail(sent.error().context(fmt::format("send H2 CONNECT-IP on {}", label)));

  limit = remaining_or_floor(budget, elapsed(), kResponseFloor);
  auto answer = co_await rt::select_biased(sent->response.on_response(), rt::on_sleep(limit));
  if (answer.index() == 1) {
    // A request stream has been opened by now, so this and the next two failures abort the driver
    // instead of relying on the connection to close by itself.
    driver.abort();
    co_return fail("MASQUE CONNECT-IP response {} timed out", label);
  }
  Result<h2::Response>& response = std::get<0>(answer);
  if (!response) {
    driver.abort();
    co_return fail("MASQUE CONNECT-IP response {}: {}", label, response.error().message());
  }
  // Success for CONNECT is the whole 2xx class, so 204 is accepted as well as 200, while 199 and
  // 300 are refused.
  if (response->status < 200 || response->status > 299) {
    driver.abort();
    co_return fail("MASQUE CONNECT-IP {} rejected: HTTP {}", label, status_with_reason(response->status));
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
  // A connect faster than one millisecond counts as 1, so connect_ms is never 0. The upper bound
  // keeps the narrowing cast from wrapping.
  const uint32_t connect_ms = static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, std::numeric_limits<uint32_t>::max()));

  auto outbound = std::make_shared<OutboundCapsules>(kOutboundQueueSlots);
  auto inbound = rt::channel<Bytes>(kInboundQueueSlots);
  auto netstack_wake = std::make_shared<rt::Notify>();
  auto tx_blocked = std::make_shared<std::atomic<bool>>(false);
  auto probe_request = std::make_shared<rt::Notify>();
  // Starting at the current time keeps a new session from looking as if it had been silent since
  // 1970.
  auto last_receive_ms = std::make_shared<std::atomic<uint64_t>>(now_unix_ms());
  auto ping_rtt_ms = std::make_shared<std::atomic<uint32_t>>(connect_ms);
  auto packets = std::make_shared<PacketPool>(kSessionPacketCapacity);

  // The push order below is the start order that handles() promises and the order in which
  // shutdown() aborts.
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.push_back(std::move(driver));
  tasks.push_back(rt::spawn_on(strand, datagram_writer_task(std::move(sent->body), outbound, netstack_wake, tx_blocked,
                                                            stop_tx, std::move(writer_stop))));
  // The sending half of the inbound queue moves into the reader, while the receiving half goes
  // into the session record. The packet pool is shared by both sides, so it is passed as a copy of
  // the pointer.
  tasks.push_back(rt::spawn_on(strand, capsule_reader_task(std::move(response->body), std::move(inbound.first),
                                                           last_receive_ms, packets, stop_tx, std::move(reader_stop))));
  // The request handle can be given away now because send_connect was its last use here.
  tasks.push_back(rt::spawn_on(strand, stop_watcher_task(std::move(h2.send_request), std::move(watcher_stop))));
  // Without a ping handle the session runs with four tasks instead of five, and ping_rtt_ms keeps
  // the connect time.
  if (ping) {
    tasks.push_back(
        rt::spawn_on(strand, ping_keepalive_task(std::move(*ping), probe_request, last_receive_ms, ping_rtt_ms, stop_tx,
                                                 std::move(keepalive_stop), keepalive)));
  }

  // The stop sender is copied twice, once for users of the record and once for SessionTasks. From
  // here the record owns the tasks, so a caller that drops the result ends the session.
  co_return MasqueSession{
      .sni = attempt.sni,
      .outbound = std::move(outbound),
      .netstack_wake = std::move(netstack_wake),
      .tx_blocked = std::move(tx_blocked),
      .probe_request = std::move(probe_request),
      .ping_rtt_ms = std::move(ping_rtt_ms),
      .stop_tx = stop_tx,
      .inbound_rx = std::move(inbound.second),
      .endpoint_ip = attempt.ip,
      .connect_ms = connect_ms,
      .local_ipv4 = local_ipv4,
      .endpoint_port = attempt.port,
      .strand = strand,
      .packets = std::move(packets),
      .tasks = SessionTasks(stop_tx, std::move(tasks)),
  };
}

}  // namespace tovra
