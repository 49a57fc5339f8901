// A fake MASQUE edge for tests and the lab: TLS with a chosen key and a required client certificate,
// an HTTP/2 server that accepts only the CONNECT-IP request, and DATAGRAM capsules both ways. It runs
// on a thread of its own; every method may be called from any thread. Faults can be switched at any
// time and apply from the next point where the edge consults them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"

namespace tovra::edge {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the edge sends first once TLS is up.
enum class Greeting {
  h2_settings,  // HTTP/2: its SETTINGS frame
  h2_ping,      // an HTTP/2 PING frame, then silence
  http1,        // an HTTP/1.1 response, then silence
};

struct EdgeFaults {
  std::atomic<bool> silent_tcp{false};             // accept TCP, never speak TLS
  std::atomic<bool> stall_before_settings{false};  // finish TLS, never send HTTP/2 SETTINGS
  std::atomic<Greeting> greeting{Greeting::h2_settings};
  std::atomic<bool> never_answer{false};       // take the CONNECT, never answer it
  std::atomic<int> status{200};                // status of the answer to a valid CONNECT-IP
  std::atomic<bool> wrong_key{false};          // present a certificate with another key
  std::atomic<int> close_after_ms{0};          // close each connection this long after accept (0: never)
  std::atomic<int> close_stalled_after_ms{0};  // close a connection held by one of the stalls above this
                                               // long after the stall began (0: never)
  std::atomic<bool> ignore_pings{false};       // stop acknowledging PINGs
  std::atomic<int> ping_ack_delay_ms{0};       // acknowledge PINGs this late
  std::atomic<bool> oversized_capsule{false};  // after answering, send a capsule of declared length 65537
  std::atomic<bool> junk_capsules{false};      // put skippable capsules before every packet sent
  std::atomic<bool> hold_credit{false};        // stop giving receive credit back (the client must stall)
  std::atomic<bool> frozen{false};             // stop reading every connection, as a hung edge does
};

// How a client ended one of its HTTP/2 connections, as the edge saw it.
struct ConnectionEnd {
  bool goaway = false;        // the client sent GOAWAY
  uint32_t goaway_error = 0;  // its error code
  bool close_notify = false;  // the client's TLS close_notify came before its end of the stream

  // "GOAWAY (error 0), close_notify", "no GOAWAY, unexpected eof".
  std::string describe() const;
};

class EdgeSession;
using PacketHandler = std::function<void(EdgeSession&, Packet)>;

struct EdgeOptions {
  std::string listen_ip = "127.0.0.1";  // any address of 127.0.0.0/8, or a lab address
  uint16_t port = 0;                    // 0: any free port
  std::string connect_ip_host;          // authority host to accept; empty: the setting in force
  std::string key_pem;                  // PEM private key of the pinned identity; empty: a fresh P-256 key
  uint32_t stream_window = 4u << 20;    // INITIAL_WINDOW_SIZE the edge advertises
  // Called on the edge's thread for each session that has been answered with 2xx.
  std::function<void(std::shared_ptr<EdgeSession>)> on_session;
  // Decides, on the edge's thread, whether a client key (DER SubjectPublicKeyInfo of its certificate) may
  // open a session; a refused one gets 403 for its CONNECT-IP. None: every key may.
  std::function<bool(const std::vector<uint8_t>& client_spki)> accept_client;
  // Called on the edge's thread whenever an HTTP/2 connection ends (see connection_ends()).
  std::function<void(const ConnectionEnd&)> on_connection_end;
};

// One accepted CONNECT-IP stream.
class EdgeSession : public std::enable_shared_from_this<EdgeSession> {
 public:
  struct Impl;
  explicit EdgeSession(std::unique_ptr<Impl> impl);
  ~EdgeSession();

  uint64_t id() const;
  // The request as received: pseudo-header and header fields in order.
  const HeaderList& request() const;
  // DER SubjectPublicKeyInfo of the client certificate.
  const std::vector<uint8_t>& client_spki_der() const;
  // The client's first SETTINGS frame as (identifier, value) pairs in wire order, the increment of its
  // first connection-level WINDOW_UPDATE (0 if none came before the request), and whether the request
  // HEADERS ended the stream.
  const std::vector<std::pair<int32_t, uint32_t>>& client_settings() const;
  uint32_t client_connection_window_increment() const;
  bool request_ended_stream() const;

  // Sends one packet as a DATAGRAM capsule (queued; HTTP/2 flow control applies). What is queued from other
  // threads goes to the edge's thread with one hand-off for all that came meanwhile.
  void send_packet(ByteView packet);
  // Sends raw bytes on the stream body.
  void send_raw(std::vector<uint8_t> bytes);
  // Received packets go to the handler (on the edge's thread) instead of the queue below.
  void set_packet_handler(PacketHandler handler);
  // The next packet received from the client, waiting up to timeout.
  std::optional<Packet> next_packet(std::chrono::milliseconds timeout);
  // Waits until pred() holds for this session's counters, up to timeout.
  bool wait_until(const std::function<bool(const EdgeSession&)>& pred, std::chrono::milliseconds timeout) const;

  uint64_t packets_received() const;
  uint64_t body_bytes_received() const;
  uint64_t body_bytes_sent() const;    // handed to DATA frames
  uint64_t body_bytes_queued() const;  // waiting for the client's window
  uint64_t pings_received() const;
  bool closed() const;
  // Closes the whole HTTP/2 connection of this session.
  void close();

  Impl& impl() { return *impl_; }

 private:
  template <class Append>
  void queue_body(Append append);

  std::unique_ptr<Impl> impl_;
};

class FakeEdge {
 public:
  static Result<std::unique_ptr<FakeEdge>> start(EdgeOptions options);
  ~FakeEdge();

  Ipv4 ip() const;
  uint16_t port() const;
  // The pinned key as a PEM "PUBLIC KEY" block (what the credentials' endpoint_pub_key holds).
  std::string pin_pem() const;
  EdgeFaults& faults();
  // Gives held receive credit back on every connection (after hold_credit was switched off).
  void release_held_credit();

  // The next session answered with 2xx, waiting up to timeout.
  std::shared_ptr<EdgeSession> wait_session(std::chrono::milliseconds timeout);
  uint64_t connections_accepted() const;
  // Connections accepted and not yet closed.
  uint64_t connections_open() const;
  // Every CONNECT request seen, valid or not, in arrival order.
  std::vector<HeaderList> requests() const;
  uint64_t pings_received() const;
  // How each HTTP/2 connection ended, in the order they ended.
  std::vector<ConnectionEnd> connection_ends() const;
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  explicit FakeEdge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A P-256 key for a test identity, as a PEM private key.
std::string generate_key_pem();
// The PEM "PUBLIC KEY" block of a PEM private key.
Result<std::string> public_key_pem(const std::string& key_pem);

}  // namespace tovra::edge
