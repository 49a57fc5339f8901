// TCP client sockets of the userspace stack.
//
// A socket is created with its buffer sizes, connected (it then lives in a SocketSet, and the
// Interface moves its segments), and read and written through its buffers by the program between
// the interface's ingress and egress steps; a socket in a set queues itself for the next egress
// whenever the program changes it. Nothing here blocks, reads a clock or does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"
#include "netstack/assembler.hpp"
#include "netstack/congestion.hpp"
#include "netstack/device.hpp"
#include "netstack/ring_buffer.hpp"
#include "netstack/seq.hpp"

namespace tovra::netstack {

class Interface;
class ReadyList;
struct TcpHeader;
struct SegmentView;

enum class TcpState : uint8_t {
  closed,
  listen,
  syn_sent,
  syn_received,
  established,
  fin_wait1,
  fin_wait2,
  close_wait,
  closing,
  last_ack,
  time_wait,
};

// "Closed", "Listen", "SynSent", "SynReceived", "Established", "FinWait1", "FinWait2", "CloseWait",
// "Closing", "LastAck", "TimeWait".
std::string_view tcp_state_name(TcpState state);

// Why connect refused to start.
enum class ConnectError : uint8_t {
  unspecified_address,  // the remote address is 0.0.0.0
  zero_port,            // the remote or the local port is 0
  no_source_address,    // the interface has no address to send from
  no_route,             // no route leads to the remote address
  already_open,         // the socket is not closed
};

// "unspecified remote address", "zero port", "no source address", "no route", "socket already open".
std::string_view connect_error_name(ConnectError error);

// Why a connection was cut before the peer had closed its side (before its FIN arrived).
enum class TcpError : uint8_t {
  none,       // still open, closed in order, or aborted here
  reset,      // the peer sent a reset (in SYN-SENT: it refused the connection)
  timed_out,  // the peer stayed silent: the inactivity timeout, or the retransmissions gave up
};

// Counters of one socket, for tests and benchmarks.
struct TcpStats {
  uint64_t segments_sent = 0;
  uint64_t segments_received = 0;
  uint64_t bytes_sent = 0;  // payload bytes, first transmissions
  uint64_t retransmitted_segments = 0;
  uint64_t spurious_retransmissions = 0;  // retransmissions the peer reported as duplicates (D-SACK)
  uint64_t fast_recoveries = 0;
  uint64_t tail_loss_probes = 0;
  uint64_t timeouts = 0;  // retransmission timer expiries
  uint64_t out_of_order_segments = 0;
  uint64_t duplicate_segments = 0;  // received again (the peer resent what we had)
  uint64_t window_probes = 0;
  uint64_t keep_alive_probes = 0;
};

class TcpSocket {
 public:
  // Largest segment payload on a 1280-byte MTU (1280 - 20 IPv4 - 20 TCP).
  static constexpr uint32_t default_mss = 1240;

  // Receive and send buffers of the given sizes (bytes), allocated now; their pages are first touched
  // when bytes use them, so a socket opens in the same time whatever its buffer sizes.
  TcpSocket(std::size_t rx_buffer_size, std::size_t tx_buffer_size);
  TcpSocket(TcpSocket&&) noexcept;
  TcpSocket& operator=(TcpSocket&&) noexcept;
  ~TcpSocket();

  // Abort with a reset when the peer sends nothing for this long while data is unacknowledged or
  // keep-alive is on. None (the default) disables it.
  void set_timeout(std::optional<StackDuration> timeout) {
    timeout_ = timeout;
    wake();
  }
  // Send a keep-alive probe after this long without a segment from the peer. None disables it.
  void set_keep_alive(std::optional<StackDuration> interval) {
    keep_alive_ = interval;
    wake();
  }
  std::optional<StackDuration> timeout() const { return timeout_; }
  std::optional<StackDuration> keep_alive() const { return keep_alive_; }

  // Starts an active open from local_port to remote:remote_port; the SYN leaves on the next egress.
  std::expected<void, ConnectError> connect(Interface& iface, Ipv4 remote, uint16_t remote_port, uint16_t local_port);
  // Drops the connection at once: state Closed now, and one reset on the next egress when a SYN
  // was sent and the peer may still think the connection open (SynSent, SynReceived, Established,
  // FinWait1, FinWait2, CloseWait); none from Closing, LastAck and TimeWait (RFC 9293 3.10.5).
  void abort();
  // Closes the send side: a FIN follows the queued data. Established -> FinWait1, CloseWait ->
  // LastAck, SynSent -> Closed (nothing more is sent). In SynReceived the FIN waits until our SYN is
  // acknowledged, and the state then moves to FinWait1. Later states are left as they are.
  void close();

  TcpState state() const { return state_; }
  // Why the connection ended, once it is Closed (none before).
  TcpError error() const { return error_; }
  bool is_open() const { return state_ != TcpState::closed && state_ != TcpState::time_wait; }
  bool is_active() const {
    return state_ != TcpState::closed && state_ != TcpState::time_wait && state_ != TcpState::listen;
  }
  // The send side is open for new bytes (before the FIN is queued).
  bool may_send() const;
  // The peer may still send bytes (no FIN received yet) and the connection is up.
  bool may_recv() const;
  bool can_send() const { return may_send() && tx_.free() > 0; }
  bool can_recv() const { return !rx_.empty(); }

  Ipv4 local_address() const { return local_addr_; }
  uint16_t local_port() const { return local_port_; }
  Ipv4 remote_address() const { return remote_addr_; }
  uint16_t remote_port() const { return remote_port_; }

  // Receive buffer.
  std::size_t recv_capacity() const { return rx_capacity_; }
  std::size_t recv_queue() const { return rx_.size(); }  // bytes ready to read
  // Moves up to out.size() received bytes into out; returns how many.
  std::size_t recv(std::span<uint8_t> out);
  // The ready bytes that are contiguous in the buffer (possibly fewer than recv_queue()).
  ByteView recv_peek() const { return rx_.front_span(); }
  // Drops n ready bytes (after recv_peek).
  void recv_consume(std::size_t n);

  // Send buffer.
  std::size_t send_capacity() const { return tx_.capacity(); }
  std::size_t send_queue() const { return tx_.size(); }  // queued, not yet acknowledged
  std::size_t send_free() const { return may_send() ? tx_.free() : 0; }
  // Queues up to data.size() bytes for sending; returns how many were taken (0 once closed).
  std::size_t send(ByteView data);

  // Gives back the pages of each buffer that is empty and was not written since the previous call (the
  // receive buffer only while no out-of-order bytes are held): a connection that stays idle from one call
  // to the next holds no buffer memory, and its buffers fill again as bytes come. Returns whether a buffer
  // still holds pages.
  bool release_idle_buffers();
  // Bytes of the two buffers in resident pages (for tests and measurements).
  std::size_t buffer_resident_bytes() const { return rx_.resident_bytes() + tx_.resident_bytes(); }

  // Whether a segment arrived for the socket or it had an egress turn since the last call (and so
  // may have new bytes, room or state); the program need look at an unchanged socket only after
  // changing it itself.
  bool take_stack_changes() { return std::exchange(stack_changed_, false); }

  const TcpStats& stats() const { return stats_; }
  // Current retransmission timeout and smoothed round-trip time (none before the first sample).
  StackDuration rto() const { return StackDuration(rto_us_); }
  std::optional<StackDuration> srtt() const;
  uint32_t congestion_window() const { return cc_.cwnd(); }

 private:
  friend class Interface;
  friend class SocketSet;

  enum class Verdict : uint8_t { ok, reset_reply };
  enum class DispatchResult : uint8_t { sent, idle, blocked };
  struct TxRecord;
  struct Planned;

  // Called by the interface.
  bool accepts(Ipv4 src, uint16_t src_port, Ipv4 dst, uint16_t dst_port) const;
  Verdict process(int64_t now, const SegmentView& seg);
  // Runs due timers and sends the next segment if one is due.
  DispatchResult dispatch(int64_t now, Interface& iface, Device& device);
  // Earliest time the egress should run for this socket (INT64_MAX when never).
  int64_t poll_at(int64_t now) const;

  Verdict process_syn_sent(int64_t now, const SegmentView& seg);
  void process_ack(int64_t now, const SegmentView& seg);
  void process_sack(int64_t now, const SegmentView& seg, bool& new_sack);
  void process_text(int64_t now, const SegmentView& seg);
  void process_fin(int64_t now);
  void note_delivered(int64_t now, const TxRecord& r);
  void detect_losses(int64_t now);
  void maybe_enter_recovery(int64_t now);
  void mark_lost(TxRecord& r);
  int64_t reo_wnd() const;
  void schedule_tlp(int64_t now);
  void on_tlp_sent(int64_t now);
  void on_timers(int64_t now);
  void on_rto(int64_t now);
  void check_persist(int64_t now);
  // The segment due now, if any (no side effects).
  bool plan(Planned& out) const;
  int write_sack_option(uint8_t* out, uint32_t room) const;
  uint32_t sack_option_len() const;

  // Queues the socket for the next egress when it is in a set (the program changed it).
  void wake();
  void reset_state();
  void enter_closed();
  // Ends the connection because of the peer: a reset it sent (nothing goes back) or its silence (a
  // reset goes out, should it come back). The reason is kept unless the peer's FIN had arrived.
  void cut(TcpError why);
  void enter_time_wait(int64_t now);
  void update_rtt(int64_t sample_us);
  void arm_rto(int64_t now);
  int64_t current_rto() const;
  uint32_t smss() const;
  uint32_t unsent_bytes() const;
  uint32_t window_edge_offer() const;
  Seq next_window_edge() const;
  uint16_t window_field(Seq edge) const;
  void note_read();
  void check_invariants() const;

  TxRecord& rec(std::size_t i);
  const TxRecord& rec(std::size_t i) const;
  void push_record(const TxRecord& r);
  void pop_record();
  std::size_t tx_record_index(Seq seq) const;

  // The set's ready list and this socket's entry, while it is in a set.
  ReadyList* ready_ = nullptr;
  std::size_t entry_ = 0;
  bool stack_changed_ = false;

  // Connection identity.
  Ipv4 local_addr_;
  Ipv4 remote_addr_;
  uint16_t local_port_ = 0;
  uint16_t remote_port_ = 0;
  TcpState state_ = TcpState::closed;
  TcpError error_ = TcpError::none;
  uint32_t mss_limit_ = default_mss;  // our MSS: interface MTU - 40

  // Settings.
  std::optional<StackDuration> timeout_;
  std::optional<StackDuration> keep_alive_;

  // Send side.
  RingBuffer tx_;                  // bytes from tx_base_ on (data only; SYN and FIN have no byte)
  std::vector<TxRecord> records_;  // ring (power-of-two size) of segments not yet acknowledged
  std::size_t rec_head_ = 0;
  std::size_t rec_count_ = 0;
  Seq iss_;
  Seq snd_una_;
  Seq snd_nxt_;           // highest sequence sent + 1 (never rewound)
  Seq tx_base_;           // sequence number of tx_'s first byte
  uint32_t snd_wnd_ = 0;  // peer's window, scaled
  uint32_t max_snd_wnd_ = 0;
  Seq snd_wl1_;
  Seq snd_wl2_;
  uint8_t snd_shift_ = 0;  // peer's window scale
  uint32_t peer_mss_ = 536;
  bool sack_ok_ = false;     // both SYNs carried SACK-permitted
  bool fin_queued_ = false;  // close() was called: a FIN follows the data
  bool fin_sent_ = false;
  bool syn_due_ = false;  // a SYN (or SYN-ACK) should leave
  uint32_t syn_xmits_ = 0;
  int64_t syn_xmit_ = 0;
  uint32_t syn_window_ = 0;   // window announced in our SYN
  bool rst_pending_ = false;  // abort(): one reset on the next egress
  bool rst_with_ack_ = false;
  Seq rst_seq_;
  Seq rst_ack_;
  CongestionControl cc_;
  bool cwnd_limited_ = false;
  uint32_t bytes_in_flight_ = 0;  // RFC 6675 pipe
  bool in_recovery_ = false;
  bool rto_recovery_ = false;    // resending after a timeout
  bool retransmit_now_ = false;  // the first retransmission of a recovery ignores the window
  uint32_t inflation_ = 0;       // NewReno window inflation (peers without SACK)
  Seq recovery_point_;
  uint32_t dupacks_ = 0;
  CongestionControl cc_before_;   // state before the recovery, to undo a spurious one
  uint32_t recovery_retx_ = 0;    // segments resent in this recovery
  uint32_t recovery_dsacks_ = 0;  // of them reported as duplicates
  Seq high_sacked_;               // end of the highest SACKed range
  uint32_t lost_pending_ = 0;     // records marked lost, not yet resent
  uint32_t retransmitted_in_flight_ = 0;
  // RACK-TLP loss detection (RFC 8985).
  int64_t rack_xmit_ = 0;  // send time of the most recently sent delivered record
  Seq rack_end_;
  int64_t rack_rtt_ = 0;
  bool reordering_seen_ = false;
  uint32_t reo_wnd_mult_ = 1;
  uint32_t recoveries_since_dsack_ = 0;
  int64_t rack_timer_at_ = 0;  // reordering timer
  int64_t tlp_at_ = 0;         // probe timeout
  bool tlp_due_ = false;
  bool tlp_out_ = false;
  Seq tlp_end_;
  bool probe_out_ = false;  // a zero-window probe byte is outstanding
  Seq probe_end_;

  // Round-trip estimation (RFC 6298), microseconds.
  int64_t srtt_us_ = 0;
  int64_t rttvar_us_ = 0;
  int64_t min_rtt_us_ = 0;
  int64_t rto_us_ = 1'000'000;
  uint32_t backoff_ = 0;  // consecutive timer expiries

  // Timers: absolute microseconds, 0 when not armed.
  int64_t rto_at_ = 0;
  int64_t persist_at_ = 0;
  int64_t persist_backoff_ = 0;
  int64_t delack_at_ = 0;
  int64_t time_wait_at_ = 0;
  int64_t keep_alive_at_ = 0;
  int64_t last_rx_ = 0;       // last acceptable segment from the peer
  int64_t last_tx_data_ = 0;  // last data sent (idle restart)
  int64_t flight_start_ = 0;  // first send after everything was acknowledged

  // Receive side.
  std::size_t rx_capacity_;
  RingBuffer rx_;  // in-order bytes, then out-of-order bytes past the end
  Assembler ooo_;
  Seq irs_;
  Seq rcv_nxt_;
  Seq rcv_adv_;             // right edge of the window announced last
  uint8_t rcv_shift_ = 0;   // our window scale
  uint32_t rcv_mss_ = 536;  // largest segment seen from the peer
  bool fin_received_ = false;
  bool ooo_fin_ = false;  // a FIN arrived ahead of missing data
  Seq ooo_fin_seq_;
  uint32_t unacked_bytes_ = 0;  // received in order since our last ACK
  bool ack_now_ = false;
  bool sack_owed_ = false;  // a segment left without the SACK blocks it should have had
  bool keep_alive_due_ = false;
  bool probe_due_ = false;
  std::optional<SeqRange> dsack_;  // duplicate to report first (RFC 2883)
  Seq sack_recent_[4];             // a sequence number inside each recently changed range, newest first
  uint8_t sack_recent_count_ = 0;

  TcpStats stats_;
};

}  // namespace tovra::netstack
