#include "netstack/tcp.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netstack/interface.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/wire.hpp"

namespace tovra::netstack {

namespace {

// RFC 6298 bounds. The lower bound is Linux's 200 ms rather than the RFC's 1 s: the RFC's value
// dates from coarse timers, we measure round trips in microseconds, and on a VPN a 1 s floor turns
// every tail loss into a second-long stall.
constexpr int64_t min_rto_us = 200'000;
constexpr int64_t max_rto_us = 60'000'000;
constexpr int64_t initial_rto_us = 1'000'000;
constexpr int64_t clock_granularity_us = 1'000;
constexpr int64_t delayed_ack_us = 40'000;
// A client stack needs TIME-WAIT only to answer a retransmitted FIN; local ports are not reused soon.
constexpr int64_t time_wait_us = 2'000'000;
constexpr int64_t max_persist_us = 60'000'000;
constexpr uint32_t max_syn_retries = 6;
constexpr uint32_t max_retries = 15;
constexpr uint32_t dup_thresh = 3;
constexpr uint8_t max_window_shift = 14;

constexpr int64_t never = INT64_MAX;

int64_t us(StackDuration d) { return d.count(); }

}  // namespace

// One transmitted segment that is not yet cumulatively acknowledged.
struct TcpSocket::TxRecord {
  Seq seq;
  uint32_t len = 0;    // data bytes
  int64_t xmit = 0;    // time of the latest transmission
  uint16_t xmits = 0;  // transmissions so far
  bool fin = false;
  bool sacked = false;
  bool lost = false;       // waiting for retransmission
  bool in_flight = false;  // counted in bytes_in_flight_ (the RFC 6675 pipe)

  uint32_t seq_len() const { return len + (fin ? 1 : 0); }
  Seq end() const { return seq + seq_len(); }
};

// The segment the next dispatch would send.
struct TcpSocket::Planned {
  enum class Kind : uint8_t { syn, syn_ack, data, retransmit, window_probe, keep_alive, ack, reset };
  Kind kind = Kind::ack;
  Seq seq;
  uint32_t len = 0;  // payload bytes
  bool fin = false;
  std::size_t record = 0;
  uint8_t option_len = 0;
};

std::string_view tcp_state_name(TcpState state) {
  switch (state) {
    case TcpState::closed:
      return "Closed";
    case TcpState::listen:
      return "Listen";
    case TcpState::syn_sent:
      return "SynSent";
    case TcpState::syn_received:
      return "SynReceived";
    case TcpState::established:
      return "Established";
    case TcpState::fin_wait1:
      return "FinWait1";
    case TcpState::fin_wait2:
      return "FinWait2";
    case TcpState::close_wait:
      return "CloseWait";
    case TcpState::closing:
      return "Closing";
    case TcpState::last_ack:
      return "LastAck";
    case TcpState::time_wait:
      return "TimeWait";
  }
  return "Closed";
}

std::string_view connect_error_name(ConnectError error) {
  switch (error) {
    case ConnectError::unspecified_address:
      return "unspecified remote address";
    case ConnectError::zero_port:
      return "zero port";
    case ConnectError::no_source_address:
      return "no source address";
    case ConnectError::no_route:
      return "no route";
    case ConnectError::already_open:
      return "socket already open";
  }
  return "unknown";
}

TcpSocket::TcpSocket(std::size_t rx_buffer_size, std::size_t tx_buffer_size)
    : tx_(tx_buffer_size),
      rx_capacity_(rx_buffer_size),
      // Room past the capacity for the part of a window that scaling rounds up (never shrinking).
      rx_(rx_buffer_size + (std::size_t{1} << max_window_shift)) {
  records_.resize(64);
}

bool TcpSocket::release_idle_buffers() {
  const bool tx_held = tx_.release_if_idle();
  const bool rx_held = ooo_.empty() ? rx_.release_if_idle() : true;
  return tx_held || rx_held;
}

TcpSocket::TcpSocket(TcpSocket&&) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&&) noexcept = default;
TcpSocket::~TcpSocket() = default;

// ---------------------------------------------------------------------------------------------
// Public operations

std::expected<void, ConnectError> TcpSocket::connect(Interface& iface, Ipv4 remote, uint16_t remote_port,
                                                     uint16_t local_port) {
  if (state_ != TcpState::closed) return std::unexpected(ConnectError::already_open);
  if (remote.value() == 0) return std::unexpected(ConnectError::unspecified_address);
  if (remote_port == 0 || local_port == 0) return std::unexpected(ConnectError::zero_port);
  if (!iface.address()) return std::unexpected(ConnectError::no_source_address);
  if (!iface.has_route(remote)) return std::unexpected(ConnectError::no_route);

  reset_state();
  int64_t now = iface.last_now();
  local_addr_ = *iface.address();
  remote_addr_ = remote;
  local_port_ = local_port;
  remote_port_ = remote_port;
  mss_limit_ = static_cast<uint32_t>(std::min<std::size_t>(iface.mtu() - ipv4_header_len - tcp_header_len, 65535));
  iss_ = Seq(iface.initial_sequence(now));
  snd_una_ = iss_;
  snd_nxt_ = iss_;
  tx_base_ = iss_ + 1;
  // Every sequence-valued marker starts at the ISS: compared modulo 2^32, a stale 0 could read as ahead.
  high_sacked_ = rack_end_ = recovery_point_ = tlp_end_ = probe_end_ = snd_wl2_ = iss_;
  rcv_shift_ = 0;
  while (rcv_shift_ < max_window_shift && (rx_capacity_ >> rcv_shift_) > 65535) ++rcv_shift_;
  cc_.init(mss_limit_);
  syn_window_ = static_cast<uint32_t>(std::min<std::size_t>(rx_capacity_, 65535));
  last_rx_ = now;
  state_ = TcpState::syn_sent;
  syn_due_ = true;
  wake();
  return {};
}

void TcpSocket::wake() {
  if (ready_) ready_->push(entry_);
}

void TcpSocket::abort() {
  wake();
  switch (state_) {
    case TcpState::closed:
    case TcpState::listen:
    case TcpState::closing:
    case TcpState::last_ack:
    case TcpState::time_wait:
      enter_closed();
      return;
    case TcpState::syn_sent:
      rst_pending_ = syn_xmits_ > 0;
      rst_seq_ = snd_nxt_;
      rst_with_ack_ = false;
      break;
    default:
      rst_pending_ = true;
      rst_seq_ = snd_nxt_;
      rst_ack_ = rcv_nxt_;
      rst_with_ack_ = true;
      break;
  }
  bool pending = rst_pending_;
  enter_closed();
  rst_pending_ = pending;
}

void TcpSocket::close() {
  wake();
  switch (state_) {
    case TcpState::syn_sent:
    case TcpState::listen:
      enter_closed();
      break;
    case TcpState::syn_received:
      // The FIN would follow a SYN the peer has not acknowledged: it is queued, and the ACK of our
      // SYN moves the socket to FinWait1 (RFC 9293 3.10.4 lets it wait for that as it does for data).
      fin_queued_ = true;
      break;
    case TcpState::established:
      fin_queued_ = true;
      state_ = TcpState::fin_wait1;
      break;
    case TcpState::close_wait:
      fin_queued_ = true;
      state_ = TcpState::last_ack;
      break;
    default:
      break;
  }
}

bool TcpSocket::may_send() const {
  switch (state_) {
    case TcpState::syn_sent:
    case TcpState::syn_received:
    case TcpState::established:
    case TcpState::close_wait:
      return !fin_queued_;
    default:
      return false;
  }
}

bool TcpSocket::may_recv() const {
  switch (state_) {
    case TcpState::established:
    case TcpState::fin_wait1:
    case TcpState::fin_wait2:
      return true;
    default:
      return false;
  }
}

std::size_t TcpSocket::recv(std::span<uint8_t> out) {
  std::size_t n = rx_.pop(out);
  if (n) note_read();
  return n;
}

void TcpSocket::recv_consume(std::size_t n) {
  rx_.discard(n);
  if (n) note_read();
}

std::size_t TcpSocket::send(ByteView data) {
  if (!may_send()) return 0;
  std::size_t n = tx_.push(data);
  if (n) wake();
  return n;
}

std::optional<StackDuration> TcpSocket::srtt() const {
  if (srtt_us_ == 0) return std::nullopt;
  return StackDuration(srtt_us_);
}

// ---------------------------------------------------------------------------------------------
// State helpers

void TcpSocket::reset_state() {
  error_ = TcpError::none;
  tx_.discard(tx_.size());
  rx_.discard(rx_.size());
  rec_head_ = rec_count_ = 0;
  snd_wnd_ = max_snd_wnd_ = 0;
  snd_shift_ = 0;
  peer_mss_ = 536;
  sack_ok_ = false;
  fin_queued_ = fin_sent_ = false;
  syn_due_ = false;
  syn_xmits_ = 0;
  syn_xmit_ = 0;
  rst_pending_ = false;
  bytes_in_flight_ = 0;
  in_recovery_ = rto_recovery_ = false;
  retransmit_now_ = false;
  inflation_ = 0;
  dupacks_ = 0;
  lost_pending_ = 0;
  retransmitted_in_flight_ = 0;
  rack_xmit_ = rack_rtt_ = 0;
  reordering_seen_ = false;
  reo_wnd_mult_ = 1;
  recoveries_since_dsack_ = 0;
  tlp_at_ = rack_timer_at_ = 0;
  tlp_due_ = tlp_out_ = false;
  probe_out_ = false;
  cwnd_limited_ = false;
  srtt_us_ = rttvar_us_ = min_rtt_us_ = 0;
  rto_us_ = initial_rto_us;
  backoff_ = 0;
  rto_at_ = persist_at_ = delack_at_ = time_wait_at_ = keep_alive_at_ = 0;
  persist_backoff_ = 0;
  last_tx_data_ = flight_start_ = 0;
  ooo_.clear();
  fin_received_ = ooo_fin_ = false;
  unacked_bytes_ = 0;
  rcv_mss_ = 536;
  ack_now_ = keep_alive_due_ = probe_due_ = false;
  sack_owed_ = false;
  dsack_.reset();
  sack_recent_count_ = 0;
  stats_ = {};
}

void TcpSocket::enter_closed() {
  state_ = TcpState::closed;
  rst_pending_ = false;
  syn_due_ = false;
  ack_now_ = keep_alive_due_ = probe_due_ = false;
  rto_at_ = persist_at_ = delack_at_ = time_wait_at_ = keep_alive_at_ = 0;
  tlp_at_ = rack_timer_at_ = 0;
  tlp_due_ = tlp_out_ = false;
  rec_head_ = rec_count_ = 0;
  bytes_in_flight_ = 0;
  lost_pending_ = retransmitted_in_flight_ = 0;
}

void TcpSocket::cut(TcpError why) {
  if (why == TcpError::timed_out)
    abort();
  else
    enter_closed();
  if (!fin_received_) error_ = why;
}

void TcpSocket::enter_time_wait(int64_t now) {
  state_ = TcpState::time_wait;
  time_wait_at_ = now + time_wait_us;
  rto_at_ = persist_at_ = keep_alive_at_ = 0;
  tlp_at_ = rack_timer_at_ = 0;
  tlp_due_ = tlp_out_ = false;
  probe_due_ = keep_alive_due_ = false;
  rec_head_ = rec_count_ = 0;
  bytes_in_flight_ = 0;
  lost_pending_ = retransmitted_in_flight_ = 0;
}

uint32_t TcpSocket::smss() const { return std::min(peer_mss_, mss_limit_); }

TcpSocket::TxRecord& TcpSocket::rec(std::size_t i) { return records_[(rec_head_ + i) & (records_.size() - 1)]; }
const TcpSocket::TxRecord& TcpSocket::rec(std::size_t i) const {
  return records_[(rec_head_ + i) & (records_.size() - 1)];
}

void TcpSocket::push_record(const TxRecord& r) {
  if (rec_count_ == records_.size()) {
    std::vector<TxRecord> grown(records_.size() * 2);
    for (std::size_t i = 0; i < rec_count_; ++i) grown[i] = rec(i);
    records_ = std::move(grown);
    rec_head_ = 0;
  }
  records_[(rec_head_ + rec_count_) & (records_.size() - 1)] = r;
  ++rec_count_;
}

void TcpSocket::pop_record() {
  rec_head_ = (rec_head_ + 1) & (records_.size() - 1);
  --rec_count_;
}

std::size_t TcpSocket::tx_record_index(Seq seq) const {
  // First record whose start is at or after seq (records are in sequence order).
  std::size_t lo = 0, hi = rec_count_;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (rec(mid).seq < seq)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

uint32_t TcpSocket::unsent_bytes() const {
  Seq data_end = tx_base_ + static_cast<uint32_t>(tx_.size());
  int32_t n = data_end - snd_nxt_;
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int64_t TcpSocket::current_rto() const {
  int64_t rto = rto_us_;
  for (uint32_t i = 0; i < backoff_ && rto < max_rto_us; ++i) rto *= 2;
  return std::min(rto, max_rto_us);
}

void TcpSocket::arm_rto(int64_t now) { rto_at_ = now + current_rto(); }

void TcpSocket::update_rtt(int64_t sample) {
  if (sample <= 0) sample = 1;
  if (min_rtt_us_ == 0 || sample < min_rtt_us_) min_rtt_us_ = sample;
  if (srtt_us_ == 0) {
    srtt_us_ = sample;
    rttvar_us_ = sample / 2;
  } else {
    int64_t err = srtt_us_ - sample;
    if (err < 0) err = -err;
    rttvar_us_ = (3 * rttvar_us_ + err) / 4;
    srtt_us_ = (7 * srtt_us_ + sample) / 8;
  }
  rto_us_ = std::clamp(srtt_us_ + std::max(clock_granularity_us, 4 * rttvar_us_), min_rto_us, max_rto_us);
}

// ---------------------------------------------------------------------------------------------
// Receive window

uint32_t TcpSocket::window_edge_offer() const {
  std::size_t used = rx_.size();
  std::size_t free = used < rx_capacity_ ? rx_capacity_ - used : 0;
  std::size_t max_wnd = std::size_t{65535} << rcv_shift_;
  free = std::min(free, max_wnd);
  return static_cast<uint32_t>((free >> rcv_shift_) << rcv_shift_);
}

Seq TcpSocket::next_window_edge() const {
  Seq offer = rcv_nxt_ + window_edge_offer();
  if (offer <= rcv_adv_) return rcv_adv_;  // never shrink (RFC 9293 3.8.6.2.2)
  // Receiver silly-window avoidance: move the edge by at least one MSS or half the buffer.
  uint32_t step = std::min<uint32_t>(mss_limit_, static_cast<uint32_t>(rx_capacity_ / 2));
  if (static_cast<uint32_t>(offer - rcv_adv_) < step) return rcv_adv_;
  return offer;
}

uint16_t TcpSocket::window_field(Seq edge) const {
  uint32_t wnd = edge > rcv_nxt_ ? static_cast<uint32_t>(edge - rcv_nxt_) : 0;
  uint32_t field = (wnd + (uint32_t{1} << rcv_shift_) - 1) >> rcv_shift_;  // round up: keeps the edge
  return static_cast<uint16_t>(std::min<uint32_t>(field, 65535));
}

void TcpSocket::note_read() {
  wake();
  if (!may_recv()) return;
  Seq offer = rcv_nxt_ + window_edge_offer();
  if (offer <= rcv_adv_) return;
  uint32_t growth = static_cast<uint32_t>(offer - rcv_adv_);
  uint32_t remaining = rcv_adv_ > rcv_nxt_ ? static_cast<uint32_t>(rcv_adv_ - rcv_nxt_) : 0;
  uint32_t offered = static_cast<uint32_t>(offer - rcv_nxt_);
  // Tell the peer at once when the window opens by a lot: at least two segments and to at least
  // twice what it has left, or by half the buffer.
  if ((growth >= 2 * mss_limit_ && offered >= 2 * remaining) || growth >= rx_capacity_ / 2) ack_now_ = true;
}

// ---------------------------------------------------------------------------------------------
// Input

// Build with -DTOVRA_NETSTACK_CHECKS to verify the send scoreboard's counters after every segment.
#ifdef TOVRA_NETSTACK_CHECKS
#define CHECK_INVARIANTS() check_invariants()
void TcpSocket::check_invariants() const {
  uint64_t pipe = 0;
  uint32_t lost = 0, rif = 0;
  for (std::size_t i = 0; i < rec_count_; ++i) {
    const TxRecord& r = rec(i);
    if (r.in_flight) pipe += r.seq_len();
    if (r.lost) ++lost;
    if (r.in_flight && r.xmits > 1) ++rif;
    if (r.lost && (r.in_flight || r.sacked)) {
      std::fprintf(stderr, "lost record in flight/sacked\n");
      std::abort();
    }
    if (i > 0 && rec(i - 1).end() != r.seq) {
      std::fprintf(stderr, "records not contiguous\n");
      std::abort();
    }
  }
  if (rec_count_ && rec(0).seq != snd_una_ && !(state_ == TcpState::syn_sent)) {
    std::fprintf(stderr, "front %u != una %u\n", rec(0).seq.value(), snd_una_.value());
    std::abort();
  }
  if (rec_count_ && rec(rec_count_ - 1).end() != snd_nxt_) {
    std::fprintf(stderr, "back != nxt\n");
    std::abort();
  }
  if (pipe != bytes_in_flight_ || lost != lost_pending_ || rif != retransmitted_in_flight_) {
    std::fprintf(stderr, "pipe %llu/%u lost %u/%u rif %u/%u\n", (unsigned long long)pipe, bytes_in_flight_, lost,
                 lost_pending_, rif, retransmitted_in_flight_);
    std::abort();
  }
}
#else
#define CHECK_INVARIANTS() (void)0
void TcpSocket::check_invariants() const {}
#endif

bool TcpSocket::accepts(Ipv4 src, uint16_t src_port, Ipv4 dst, uint16_t dst_port) const {
  return state_ != TcpState::closed && state_ != TcpState::listen && src_port == remote_port_ &&
         dst_port == local_port_ && src == remote_addr_ && dst == local_addr_;
}

TcpSocket::Verdict TcpSocket::process(int64_t now, const SegmentView& seg) {
  const TcpHeader& h = seg.tcp;
  ++stats_.segments_received;

  if (state_ == TcpState::syn_sent) return process_syn_sent(now, seg);

  // Synchronized states (RFC 9293 3.10.7.4).
  uint32_t seg_len = seg.seq_len();
  uint32_t wnd = rcv_adv_ > rcv_nxt_ ? static_cast<uint32_t>(rcv_adv_ - rcv_nxt_) : 0;
  bool acceptable;
  if (seg_len == 0) {
    acceptable = wnd == 0 ? h.seq == rcv_nxt_ : (h.seq >= rcv_nxt_ && h.seq < rcv_nxt_ + wnd);
  } else if (wnd == 0) {
    // Nothing fits, but the ACK, RST and window information of a segment at the edge still count.
    acceptable = h.seq == rcv_nxt_;
  } else {
    Seq last = h.seq + (seg_len - 1);
    acceptable = (h.seq >= rcv_nxt_ && h.seq < rcv_nxt_ + wnd) || (last >= rcv_nxt_ && last < rcv_nxt_ + wnd);
  }
  if (!acceptable) {
    if (!h.has(tcp_flag::rst)) {
      // A duplicate: report it (D-SACK, RFC 2883) so the peer can tell a spurious retransmission.
      if (!seg.payload.empty() && h.seq + static_cast<uint32_t>(seg.payload.size()) <= rcv_nxt_) {
        ++stats_.duplicate_segments;
        if (sack_ok_) dsack_ = SeqRange{h.seq, h.seq + static_cast<uint32_t>(seg.payload.size())};
      }
      ack_now_ = true;
      // A retransmitted FIN in TIME-WAIT: our last ACK was lost, so wait the full time again.
      if (state_ == TcpState::time_wait && h.has(tcp_flag::fin)) time_wait_at_ = now + time_wait_us;
    }
    return Verdict::ok;
  }

  last_rx_ = now;
  if (keep_alive_) keep_alive_at_ = now + us(*keep_alive_);

  if (h.has(tcp_flag::rst)) {
    // RFC 5961 3.2: only an exact match resets; another in-window reset gets a challenge ACK.
    if (h.seq == rcv_nxt_)
      cut(TcpError::reset);
    else
      ack_now_ = true;
    return Verdict::ok;
  }
  if (h.has(tcp_flag::syn)) {
    // RFC 5961 4: a SYN on a synchronized connection gets a challenge ACK (this also answers a
    // retransmitted SYN-ACK whose ACK was lost).
    ack_now_ = true;
    return Verdict::ok;
  }
  if (!h.has(tcp_flag::ack)) return Verdict::ok;

  if (state_ == TcpState::syn_received) {
    if (h.ack > snd_una_ && h.ack <= snd_nxt_) {
      state_ = fin_queued_ ? TcpState::fin_wait1 : TcpState::established;
      snd_una_ = iss_ + 1;
      syn_due_ = false;
      rto_at_ = 0;
      backoff_ = 0;
      snd_wnd_ = uint32_t{h.window} << snd_shift_;
      max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
      snd_wl1_ = h.seq;
      snd_wl2_ = h.ack;
    } else {
      return Verdict::reset_reply;
    }
  }

  Seq snd_max = probe_out_ ? probe_end_ : snd_nxt_;
  if (h.ack > snd_max) {
    ack_now_ = true;  // acknowledges something never sent
    return Verdict::ok;
  }
  if (h.ack < snd_una_ - max_snd_wnd_ - 1) {
    ack_now_ = true;  // RFC 5961 5.2: too old to be genuine
    return Verdict::ok;
  }
  process_ack(now, seg);
  CHECK_INVARIANTS();
  if (state_ == TcpState::closed) return Verdict::ok;

  if (!seg.payload.empty() || h.has(tcp_flag::fin)) process_text(now, seg);
  return Verdict::ok;
}

TcpSocket::Verdict TcpSocket::process_syn_sent(int64_t now, const SegmentView& seg) {
  const TcpHeader& h = seg.tcp;
  if (h.has(tcp_flag::ack) && (h.ack <= iss_ || h.ack > snd_nxt_))
    return h.has(tcp_flag::rst) ? Verdict::ok : Verdict::reset_reply;
  bool ack_ok = h.has(tcp_flag::ack);
  if (h.has(tcp_flag::rst)) {
    if (ack_ok) cut(TcpError::reset);  // refused
    return Verdict::ok;
  }
  if (!h.has(tcp_flag::syn)) return Verdict::ok;

  last_rx_ = now;
  irs_ = h.seq;
  rcv_nxt_ = h.seq + 1;
  peer_mss_ = h.mss.value_or(536);
  if (peer_mss_ < 64) peer_mss_ = 64;
  if (h.window_scale) {
    snd_shift_ = std::min<uint8_t>(*h.window_scale, max_window_shift);
  } else {
    snd_shift_ = 0;
    rcv_shift_ = 0;
  }
  sack_ok_ = h.sack_permitted;
  rcv_adv_ = rcv_nxt_ + syn_window_;
  rcv_mss_ = std::min<uint32_t>(mss_limit_, 536);
  cc_.init(smss());
  syn_due_ = false;

  if (ack_ok) {
    // Our SYN is acknowledged: established. The window of a SYN is never scaled.
    if (syn_xmits_ == 1) update_rtt(now - syn_xmit_);
    backoff_ = 0;
    rto_at_ = 0;
    snd_una_ = h.ack;
    snd_wnd_ = h.window;
    max_snd_wnd_ = snd_wnd_;
    snd_wl1_ = h.seq;
    snd_wl2_ = h.ack;
    state_ = fin_queued_ ? TcpState::fin_wait1 : TcpState::established;
    ack_now_ = true;
    if (keep_alive_) keep_alive_at_ = now + us(*keep_alive_);
    if (!seg.payload.empty() || h.has(tcp_flag::fin)) process_text(now, seg);
  } else {
    // Simultaneous open: answer with SYN-ACK.
    state_ = TcpState::syn_received;
    syn_due_ = true;
    backoff_ = 0;
  }
  return Verdict::ok;
}

void TcpSocket::process_ack(int64_t now, const SegmentView& seg) {
  const TcpHeader& h = seg.tcp;
  Seq ack = h.ack;

  // A window probe byte the peer took becomes ordinary sent data.
  if (probe_out_ && ack > snd_nxt_) {
    TxRecord r;
    r.seq = snd_nxt_;
    r.len = static_cast<uint32_t>(probe_end_ - snd_nxt_);
    r.xmit = now;
    r.xmits = 2;  // no RTT sample from it
    r.in_flight = true;
    ++retransmitted_in_flight_;
    push_record(r);
    bytes_in_flight_ += r.len;
    snd_nxt_ = probe_end_;
    probe_out_ = false;
  }

  uint32_t prior_wnd = snd_wnd_;
  uint32_t new_wnd = uint32_t{h.window} << snd_shift_;
  bool window_update = false;
  if (ack >= snd_una_ && (snd_wl1_ < h.seq || (snd_wl1_ == h.seq && snd_wl2_ <= ack))) {
    window_update = new_wnd != snd_wnd_;
    snd_wnd_ = new_wnd;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = h.seq;
    snd_wl2_ = ack;
  }

  bool new_sack = false;
  if (sack_ok_ && h.sack_count) process_sack(now, seg, new_sack);

  if (ack > snd_una_) {
    uint32_t acked = static_cast<uint32_t>(ack - snd_una_);
    // Retire fully acknowledged records; the newest one never resent gives an RTT sample (Karn).
    int64_t sample = -1;
    while (rec_count_ > 0 && rec(0).end() <= ack) {
      TxRecord& r = rec(0);
      if (r.in_flight) bytes_in_flight_ -= r.seq_len();
      if (r.lost) --lost_pending_;
      if (r.xmits > 1 && r.in_flight) --retransmitted_in_flight_;
      if (!r.sacked) {
        if (r.xmits == 1) sample = now - r.xmit;
        note_delivered(now, r);
      }
      pop_record();
    }
    if (rec_count_ > 0 && rec(0).seq < ack) {
      // Part of a segment acknowledged (the peer trimmed it): keep the rest.
      TxRecord& r = rec(0);
      uint32_t cut = static_cast<uint32_t>(ack - r.seq);
      if (r.in_flight) bytes_in_flight_ -= cut;
      r.seq = ack;
      r.len -= cut;
    }
    if (sample >= 0) update_rtt(sample);

    // Drop acknowledged data from the send buffer (the FIN has no byte there).
    Seq data_end = tx_base_ + static_cast<uint32_t>(tx_.size());
    Seq data_acked_to = seq_min(ack, data_end);
    if (data_acked_to > tx_base_) {
      tx_.discard(static_cast<uint32_t>(data_acked_to - tx_base_));
      tx_base_ = data_acked_to;
    }
    snd_una_ = ack;
    backoff_ = 0;
    dupacks_ = 0;
    if (high_sacked_ < snd_una_) high_sacked_ = snd_una_;
    if (tlp_out_ && ack >= tlp_end_) tlp_out_ = false;
    if (rec_count_ > 0) {
      arm_rto(now);
      schedule_tlp(now);
    } else {
      rto_at_ = tlp_at_ = rack_timer_at_ = 0;
    }

    if (in_recovery_ || rto_recovery_) {
      if (ack >= recovery_point_) {
        // Every retransmission reported as a duplicate: the recovery was spurious (RFC 3708 idea).
        if (in_recovery_ && recovery_retx_ > 0 && recovery_dsacks_ >= recovery_retx_) cc_ = cc_before_;
        in_recovery_ = false;
        rto_recovery_ = false;
      } else if (in_recovery_ && !sack_ok_ && rec_count_ > 0 && !rec(0).lost && rec(0).in_flight) {
        mark_lost(rec(0));  // NewReno partial ACK: the next hole is lost too
        retransmit_now_ = true;
        inflation_ = inflation_ > acked ? inflation_ - acked + smss() : smss();
      }
    }
    if (!in_recovery_) cc_.on_ack(now, acked, srtt_us_, cwnd_limited_);

    // The FIN is acknowledged once everything up to it is.
    if (fin_sent_ && snd_una_ == snd_nxt_) {
      switch (state_) {
        case TcpState::fin_wait1:
          state_ = TcpState::fin_wait2;
          break;
        case TcpState::closing:
          enter_time_wait(now);
          break;
        case TcpState::last_ack:
          enter_closed();
          return;
        default:
          break;
      }
    }
  } else if (ack == snd_una_ && rec_count_ > 0) {
    // RFC 5681 duplicate ACK (with SACK: any ACK bringing new SACK information).
    bool pure =
        seg.payload.empty() && !h.has(tcp_flag::syn) && !h.has(tcp_flag::fin) && new_wnd == prior_wnd && !window_update;
    if (new_sack || (pure && !sack_ok_)) {
      ++dupacks_;
      if (in_recovery_ && !sack_ok_) inflation_ += smss();
    }
  }

  if (sack_ok_) {
    detect_losses(now);
  } else if (dupacks_ == dup_thresh && !in_recovery_ && rec_count_ > 0 && !rec(0).lost) {
    mark_lost(rec(0));
  }
  maybe_enter_recovery(now);

  // Window opened: leave persist mode.
  if (rec_count_ > 0 || snd_wnd_ >= smss() || (snd_wnd_ > 0 && snd_wnd_ >= max_snd_wnd_ / 2)) {
    persist_at_ = 0;
    persist_backoff_ = 0;
    probe_due_ = false;
  }
  if (probe_out_ && snd_wnd_ > 0) probe_out_ = false;
}

void TcpSocket::maybe_enter_recovery(int64_t now) {
  if (in_recovery_ || rto_recovery_) {
    // Everything presumed lost arrived after all before anything was resent: only reordering.
    if (in_recovery_ && lost_pending_ == 0 && recovery_retx_ == 0) {
      cc_ = cc_before_;
      in_recovery_ = false;
    }
    return;
  }
  if (lost_pending_ == 0) return;
  // Fast retransmit and recovery (RFC 6675), entered on the first loss found.
  in_recovery_ = true;
  recovery_point_ = snd_nxt_;
  recovery_retx_ = 0;
  recovery_dsacks_ = 0;
  cc_before_ = cc_;
  cc_.on_congestion(now);
  ++stats_.fast_recoveries;
  retransmit_now_ = true;  // the first lost segment goes at once, whatever the window (RFC 6675 4.3)
  inflation_ = 0;
  if (++recoveries_since_dsack_ >= 16) reo_wnd_mult_ = 1;  // forget old reordering slowly
}

void TcpSocket::note_delivered(int64_t now, const TxRecord& r) {
  // RACK (RFC 8985): remember the most recently sent segment known delivered. A resent segment
  // delivered sooner than the minimum RTT was probably the original: no conclusion from it.
  if (r.xmits > 1 && now - r.xmit < min_rtt_us_) return;
  if (r.xmit > rack_xmit_ || (r.xmit == rack_xmit_ && r.end() > rack_end_)) {
    rack_xmit_ = r.xmit;
    rack_end_ = r.end();
    rack_rtt_ = now - r.xmit;
  }
  // A never-resent segment below one already SACKed arrived late: the path reorders.
  if (r.xmits == 1 && r.end() < high_sacked_) reordering_seen_ = true;
}

void TcpSocket::process_sack(int64_t now, const SegmentView& seg, bool& new_sack) {
  const TcpHeader& h = seg.tcp;
  for (uint8_t b = 0; b < h.sack_count; ++b) {
    SeqRange blk = h.sacks[b];
    if (!(blk.start < blk.end)) continue;
    // D-SACK (RFC 2883): the first block reports a duplicate below the ACK or inside the second.
    if (b == 0 &&
        (blk.end <= h.ack || (h.sack_count > 1 && h.sacks[1].start <= blk.start && blk.end <= h.sacks[1].end))) {
      ++stats_.spurious_retransmissions;
      ++recovery_dsacks_;
      // Our reordering window was too small: widen it (RFC 8985 6.2).
      reo_wnd_mult_ = std::min<uint32_t>(reo_wnd_mult_ + 1, 64);
      recoveries_since_dsack_ = 0;
      continue;
    }
    if (blk.end > snd_nxt_ || blk.end <= snd_una_) continue;
    Seq start = seq_max(blk.start, snd_una_);
    for (std::size_t i = tx_record_index(start); i < rec_count_; ++i) {
      TxRecord& r = rec(i);
      if (r.end() > blk.end) break;
      if (r.sacked) continue;
      r.sacked = true;
      new_sack = true;
      if (r.in_flight) {
        bytes_in_flight_ -= r.seq_len();
        r.in_flight = false;
        if (r.xmits > 1) --retransmitted_in_flight_;
      }
      if (r.lost) {
        r.lost = false;
        --lost_pending_;
      }
      if (r.xmits == 1 && (i + 1 == rec_count_ || rec(i + 1).end() > blk.end)) update_rtt(now - r.xmit);
      note_delivered(now, r);
    }
    if (blk.end > high_sacked_) high_sacked_ = blk.end;
  }
}

void TcpSocket::mark_lost(TxRecord& r) {
  if (r.lost || r.sacked) return;
  r.lost = true;
  ++lost_pending_;
  if (r.in_flight) {
    r.in_flight = false;
    bytes_in_flight_ -= r.seq_len();
    if (r.xmits > 1) --retransmitted_in_flight_;
  }
}

void TcpSocket::schedule_tlp(int64_t now) {
  tlp_at_ = 0;
  // Also in fast recovery: when the ACK that would end it is lost and the window is full, nothing
  // else would draw an answer before the retransmission timer.
  if (!sack_ok_ || rto_recovery_ || tlp_out_ || rec_count_ == 0) return;
  // Probe timeout: two round trips (at least 5 ms), plus the peer's delayed ACK when only one
  // segment is out, and never later than the retransmission timer.
  int64_t pto = srtt_us_ ? std::max<int64_t>(2 * srtt_us_, 5'000) : initial_rto_us;
  if (bytes_in_flight_ <= smss()) pto += 50'000;
  tlp_at_ = now + pto;
  if (rto_at_ && tlp_at_ >= rto_at_) tlp_at_ = 0;
}

void TcpSocket::on_tlp_sent(int64_t now) {
  tlp_due_ = false;
  tlp_out_ = true;
  tlp_end_ = snd_nxt_;
  ++stats_.tail_loss_probes;
  arm_rto(now);
}

int64_t TcpSocket::reo_wnd() const {
  // No reordering seen yet: a segment overtaken by a later one is lost at once (as with DupThresh).
  if (!reordering_seen_) return 0;
  return std::min<int64_t>(int64_t(reo_wnd_mult_) * min_rtt_us_ / 4, srtt_us_);
}

void TcpSocket::detect_losses(int64_t now) {
  rack_timer_at_ = 0;
  if (rack_xmit_ == 0 || rec_count_ == 0) return;
  // RACK: a segment sent before one that was delivered is lost once it is later than that
  // delivery by more than the reordering window. The earliest such deadline arms a timer.
  int64_t window = rack_rtt_ + reo_wnd();
  int64_t earliest = 0;
  for (std::size_t i = 0; i < rec_count_; ++i) {
    TxRecord& r = rec(i);
    if (r.sacked || r.lost || !r.in_flight) continue;
    if (!(r.xmit < rack_xmit_ || (r.xmit == rack_xmit_ && r.end() < rack_end_))) {
      // Sent after the RACK segment; records further on in first transmission are too.
      if (r.xmits == 1 && retransmitted_in_flight_ == 0) break;
      continue;
    }
    int64_t deadline = r.xmit + window;
    if (deadline <= now)
      mark_lost(r);
    else if (earliest == 0 || deadline < earliest)
      earliest = deadline;
  }
  rack_timer_at_ = earliest;
}

void TcpSocket::process_text(int64_t now, const SegmentView& seg) {
  const TcpHeader& h = seg.tcp;
  Seq start = h.seq + (h.has(tcp_flag::syn) ? 1 : 0);
  ByteView data = seg.payload;
  bool fin = h.has(tcp_flag::fin);

  bool receiving = state_ == TcpState::established || state_ == TcpState::fin_wait1 || state_ == TcpState::fin_wait2;
  if (!receiving) {
    // After the peer's FIN only a retransmission of it can arrive: acknowledge it again.
    if (fin || !data.empty()) ack_now_ = true;
    if (state_ == TcpState::time_wait && fin) time_wait_at_ = now + time_wait_us;
    return;
  }

  if (start < rcv_nxt_) {
    if (!data.empty()) ++stats_.duplicate_segments;
    uint32_t cut = static_cast<uint32_t>(rcv_nxt_ - start);
    if (cut >= data.size()) {
      if (!data.empty() && sack_ok_) dsack_ = SeqRange{start, start + static_cast<uint32_t>(data.size())};
      if (cut > data.size()) fin = false;  // the FIN is old too
      data = {};
    } else {
      if (sack_ok_) dsack_ = SeqRange{start, rcv_nxt_};
      data = data.subspan(cut);
    }
    start = rcv_nxt_;
    ack_now_ = true;
  }
  // Keep within the window we announced and the room the ring has.
  Seq edge = rcv_adv_;
  Seq room_edge = rcv_nxt_ + static_cast<uint32_t>(rx_.free());
  if (room_edge < edge) edge = room_edge;
  if (start + static_cast<uint32_t>(data.size()) > edge) {
    uint32_t keep = start < edge ? static_cast<uint32_t>(edge - start) : 0;
    data = data.first(keep);
    fin = false;
    ack_now_ = true;
  }

  if (!data.empty()) {
    uint32_t len = static_cast<uint32_t>(data.size());
    if (len > rcv_mss_) rcv_mss_ = std::min(len, mss_limit_);
    if (start == rcv_nxt_) {
      rx_.write_beyond(0, data);
      rx_.commit(len);
      rcv_nxt_ += len;
      bool had_ooo = !ooo_.empty();
      while (auto end = ooo_.take_front(rcv_nxt_)) {
        if (*end > rcv_nxt_) {
          rx_.commit(static_cast<uint32_t>(*end - rcv_nxt_));
          rcv_nxt_ = *end;
        }
      }
      unacked_bytes_ += len;
      if (had_ooo) {
        ack_now_ = true;  // a hole filled (or shrank): tell the sender at once
      } else if (unacked_bytes_ >= 2 * rcv_mss_) {
        ack_now_ = true;
      } else if (delack_at_ == 0) {
        delack_at_ = now + delayed_ack_us;
      }
    } else {
      ++stats_.out_of_order_segments;
      Seq end = start + len;
      if (ooo_.add(start, end)) {
        rx_.write_beyond(static_cast<uint32_t>(start - rcv_nxt_), data);
        // Remember this range as the most recent for the SACK blocks (RFC 2018).
        std::size_t n = std::min<std::size_t>(sack_recent_count_, 3);
        for (std::size_t k = n; k > 0; --k) sack_recent_[k] = sack_recent_[k - 1];
        sack_recent_[0] = start;
        sack_recent_count_ = static_cast<uint8_t>(n + 1);
      }
      ack_now_ = true;
    }
  }

  if (fin) {
    ooo_fin_ = true;
    ooo_fin_seq_ = start + static_cast<uint32_t>(data.size());
  }
  if (ooo_fin_ && ooo_fin_seq_ == rcv_nxt_) {
    ooo_fin_ = false;
    process_fin(now);
  }
}

void TcpSocket::process_fin(int64_t now) {
  rcv_nxt_ += 1;
  fin_received_ = true;
  ack_now_ = true;
  switch (state_) {
    case TcpState::syn_received:
    case TcpState::established:
      state_ = TcpState::close_wait;
      break;
    case TcpState::fin_wait1:
      state_ = TcpState::closing;  // simultaneous close (our FIN is not yet acknowledged)
      break;
    case TcpState::fin_wait2:
      enter_time_wait(now);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Timers

void TcpSocket::on_timers(int64_t now) {
  if (state_ == TcpState::closed) return;
  if (state_ == TcpState::time_wait) {
    if (time_wait_at_ && now >= time_wait_at_) enter_closed();
    return;
  }

  // Inactivity timeout: the peer has been silent while we wait for it.
  if (timeout_) {
    bool waiting =
        rec_count_ > 0 || state_ == TcpState::syn_sent || probe_out_ || persist_at_ != 0 || keep_alive_.has_value();
    int64_t since = std::max(last_rx_, flight_start_);
    if (waiting && now - since >= us(*timeout_)) {
      cut(TcpError::timed_out);
      return;
    }
  }

  if (rto_at_ && now >= rto_at_) on_rto(now);
  if (state_ == TcpState::closed) return;

  if (rack_timer_at_ && now >= rack_timer_at_) {
    detect_losses(now);
    maybe_enter_recovery(now);
  }
  if (tlp_at_ && now >= tlp_at_) {
    tlp_at_ = 0;
    if (rec_count_ > 0 && !rto_recovery_) tlp_due_ = true;
  }

  if (delack_at_ && now >= delack_at_) {
    delack_at_ = 0;
    ack_now_ = true;
  }

  if (persist_at_ && now >= persist_at_) {
    probe_due_ = true;
    persist_backoff_ = persist_backoff_ ? std::min(persist_backoff_ * 2, max_persist_us) : current_rto();
    persist_at_ = now + persist_backoff_;
  }

  bool synchronized = state_ != TcpState::syn_sent && state_ != TcpState::syn_received;
  if (keep_alive_ && synchronized) {
    if (keep_alive_at_ == 0) keep_alive_at_ = last_rx_ + us(*keep_alive_);
    if (now >= keep_alive_at_) {
      if (rec_count_ == 0 && unsent_bytes() == 0 && !probe_out_) keep_alive_due_ = true;
      keep_alive_at_ = now + us(*keep_alive_);
    }
  }

  // Restart from the initial window after an idle period (RFC 5681 4.1).
  if (rec_count_ == 0 && last_tx_data_ != 0 && now - last_tx_data_ > current_rto() && unsent_bytes() > 0) {
    cc_.on_idle_restart();
    last_tx_data_ = now;
  }
}

void TcpSocket::on_rto(int64_t now) {
  if (state_ == TcpState::syn_sent || state_ == TcpState::syn_received) {
    if (syn_xmits_ > max_syn_retries) {
      cut(TcpError::timed_out);
      return;
    }
    ++backoff_;
    ++stats_.timeouts;
    syn_due_ = true;
    rto_at_ = 0;
    return;
  }
  if (rec_count_ == 0) {
    rto_at_ = 0;
    return;
  }
  if (backoff_ >= max_retries) {
    cut(TcpError::timed_out);
    return;
  }
  ++stats_.timeouts;
  if (backoff_ == 0) cc_.on_timeout(now);
  ++backoff_;
  // Everything not SACKed is presumed lost (RFC 6675 5.1); resend it in order as the window grows.
  for (std::size_t i = 0; i < rec_count_; ++i) {
    TxRecord& r = rec(i);
    if (r.sacked) continue;
    if (!r.lost) mark_lost(r);
  }
  in_recovery_ = false;
  rto_recovery_ = true;
  tlp_at_ = rack_timer_at_ = 0;
  tlp_due_ = tlp_out_ = false;
  recovery_point_ = snd_nxt_;
  dupacks_ = 0;
  arm_rto(now);
}

int64_t TcpSocket::poll_at(int64_t now) const {
  if (state_ == TcpState::closed) return rst_pending_ ? now : never;
  Planned p;
  if (plan(p)) return now;
  int64_t at = never;
  auto consider = [&](int64_t t) {
    if (t != 0 && t < at) at = t;
  };
  consider(rto_at_);
  consider(rack_timer_at_);
  consider(tlp_at_);
  consider(persist_at_);
  consider(delack_at_);
  consider(time_wait_at_);
  if (state_ != TcpState::time_wait) {
    if (keep_alive_ && state_ != TcpState::syn_sent && state_ != TcpState::syn_received)
      consider(keep_alive_at_ ? keep_alive_at_ : last_rx_ + us(*keep_alive_));
    if (timeout_) {
      bool waiting =
          rec_count_ > 0 || state_ == TcpState::syn_sent || probe_out_ || persist_at_ != 0 || keep_alive_.has_value();
      if (waiting) consider(std::max(last_rx_, flight_start_) + us(*timeout_));
    }
  }
  return at;
}

// ---------------------------------------------------------------------------------------------
// Output

bool TcpSocket::plan(Planned& p) const {
  if (state_ == TcpState::closed) {
    if (!rst_pending_) return false;
    p.kind = Planned::Kind::reset;
    p.seq = rst_seq_;
    return true;
  }
  if (state_ == TcpState::syn_sent) {
    if (!syn_due_) return false;
    p.kind = Planned::Kind::syn;
    p.seq = iss_;
    p.option_len = 12;
    return true;
  }
  if (state_ == TcpState::syn_received) {
    if (syn_due_) {
      p.kind = Planned::Kind::syn_ack;
      p.seq = iss_;
      p.option_len = 4 + (snd_shift_ || rcv_shift_ ? 4 : 0) + (sack_ok_ ? 4 : 0);
      return true;
    }
    if (!ack_now_) return false;
    p.kind = Planned::Kind::ack;
    p.seq = snd_nxt_;
    return true;
  }

  // A segment went out without the SACK blocks it owed the peer: they go first, on a pure ACK.
  if (sack_owed_) {
    p.kind = Planned::Kind::ack;
    p.seq = snd_nxt_;
    return true;
  }
  // While SACK blocks are due, new segments leave room for them (retransmissions keep their size).
  uint32_t mss = smss();
  uint32_t data_mss = mss > sack_option_len() + 64 ? mss - sack_option_len() : mss;
  // Without SACK, each duplicate ACK in recovery stands for a segment that left the network (RFC 6582).
  uint32_t cwnd = cc_.cwnd() + (in_recovery_ && !sack_ok_ ? inflation_ : 0);
  uint32_t cwnd_room = cwnd > bytes_in_flight_ ? cwnd - bytes_in_flight_ : 0;
  bool can_send_data = state_ == TcpState::established || state_ == TcpState::close_wait ||
                       state_ == TcpState::fin_wait1 || state_ == TcpState::closing || state_ == TcpState::last_ack;

  if (can_send_data) {
    // 1. Retransmit the first segment presumed lost.
    if (lost_pending_ > 0 && (cwnd_room >= mss || retransmit_now_)) {
      for (std::size_t i = 0; i < rec_count_; ++i) {
        const TxRecord& r = rec(i);
        if (r.lost) {
          p.kind = Planned::Kind::retransmit;
          p.seq = r.seq;
          p.len = r.len;
          p.fin = r.fin;
          p.record = i;
          return true;
        }
      }
    }
    uint32_t unsent = unsent_bytes();
    int32_t wnd_room_s = (snd_una_ + snd_wnd_) - snd_nxt_;
    uint32_t wnd_room = wnd_room_s > 0 ? static_cast<uint32_t>(wnd_room_s) : 0;
    // 2. A tail loss probe (RFC 8985 7): new data if the peer's window allows, otherwise the last
    // segment again, to draw a SACK that shows what the tail lost.
    if (tlp_due_ && rec_count_ > 0) {
      uint32_t want = std::min(unsent, data_mss);
      if (want > 0 && wnd_room >= want) {
        p.kind = Planned::Kind::data;
        p.seq = snd_nxt_;
        p.len = want;
        p.fin = fin_queued_ && !fin_sent_ && want == unsent;
        return true;
      }
      std::size_t last = rec_count_ - 1;
      while (last > 0 && rec(last).sacked) --last;  // the highest segment the peer has not reported
      const TxRecord& r = rec(last);
      p.kind = Planned::Kind::retransmit;
      p.seq = r.seq;
      p.len = r.len;
      p.fin = r.fin;
      p.record = last;
      return true;
    }
    // 3. New data within the peer's window and the congestion window. No Nagle.
    if (unsent > 0) {
      uint32_t want = std::min(unsent, data_mss);
      uint32_t len = std::min({want, wnd_room, cwnd_room});
      bool send = false;
      if (len == want) {
        send = true;
      } else if (len > 0 && cwnd_room >= want) {
        // Held back by the peer's window only: avoid silly segments (RFC 9293 3.8.6.2.1).
        send = len >= max_snd_wnd_ / 2 || probe_due_;
      }
      if (send) {
        p.kind = Planned::Kind::data;
        p.seq = snd_nxt_;
        p.len = len;
        p.fin = fin_queued_ && !fin_sent_ && len == unsent;
        return true;
      }
      if (probe_due_ && wnd_room == 0) {
        p.kind = Planned::Kind::window_probe;
        p.seq = snd_nxt_;
        p.len = 1;
        return true;
      }
    }
    // 4. A FIN after all data.
    if (fin_queued_ && !fin_sent_ && unsent == 0) {
      p.kind = Planned::Kind::data;
      p.seq = snd_nxt_;
      p.len = 0;
      p.fin = true;
      return true;
    }
  }
  if (keep_alive_due_) {
    p.kind = Planned::Kind::keep_alive;
    p.seq = snd_una_ - 1;
    return true;
  }
  if (ack_now_) {
    p.kind = Planned::Kind::ack;
    p.seq = snd_nxt_;
    return true;
  }
  return false;
}

uint32_t TcpSocket::sack_option_len() const {
  if (!sack_ok_) return 0;
  std::size_t blocks = ooo_.ranges().size() + (dsack_ ? 1 : 0);
  if (blocks == 0) return 0;
  return static_cast<uint32_t>(4 + 8 * std::min<std::size_t>(blocks, 4));
}

int TcpSocket::write_sack_option(uint8_t* out, uint32_t room) const {
  if (!sack_ok_ || room < 12) return 0;
  std::size_t max_blocks = std::min<std::size_t>(4, (room - 4) / 8);
  SeqRange blocks[4];
  std::size_t n = 0;
  auto add = [&](SeqRange r) {
    if (n >= max_blocks) return;
    for (std::size_t k = 0; k < n; ++k)
      if (blocks[k] == r) return;
    blocks[n++] = r;
  };
  if (dsack_) add(*dsack_);
  for (std::size_t k = 0; k < sack_recent_count_; ++k)
    if (auto r = ooo_.find(sack_recent_[k])) add(*r);
  auto ranges = ooo_.ranges();
  for (std::size_t k = ranges.size(); k-- > 0;) add(ranges[k]);
  if (n == 0) return 0;
  out[0] = 1;
  out[1] = 1;
  out[2] = 5;
  out[3] = static_cast<uint8_t>(2 + 8 * n);
  for (std::size_t k = 0; k < n; ++k) {
    store_be32(out + 4 + 8 * k, blocks[k].start.value());
    store_be32(out + 8 + 8 * k, blocks[k].end.value());
  }
  return static_cast<int>(4 + 8 * n);
}

TcpSocket::DispatchResult TcpSocket::dispatch(int64_t now, Interface& iface, Device& device) {
  on_timers(now);
  check_persist(now);
  Planned p;
  if (!plan(p)) {
    // Nothing to send although the window has room: the sender is application-limited.
    if (unsent_bytes() == 0 && lost_pending_ == 0 && cc_.cwnd() > bytes_in_flight_ + 2 * smss()) cwnd_limited_ = false;
    return DispatchResult::idle;
  }

  bool with_ack = p.kind != Planned::Kind::syn && !(p.kind == Planned::Kind::reset && !rst_with_ack_);
  bool want_sack = sack_ok_ && with_ack && p.kind != Planned::Kind::syn_ack && (!ooo_.empty() || dsack_);
  uint8_t sack_buf[40];
  int sack_len = 0;
  if (want_sack) {
    uint32_t mss = p.len > 0 ? smss() : mss_limit_;
    uint32_t room = p.len < mss ? std::min<uint32_t>(40, mss - p.len) : 0;
    sack_len = write_sack_option(sack_buf, room);
  }

  Seq edge = with_ack ? next_window_edge() : rcv_adv_;
  std::size_t tcp_len = tcp_header_len + p.option_len + static_cast<std::size_t>(sack_len);
  // Never above the MTU: payload plus options stay within our MSS (MTU - 40).
  std::size_t total = ipv4_header_len + tcp_len + p.len;

  TxTokenHandle token(device.transmit(StackInstant(now)));
  if (!token) return DispatchResult::blocked;

  auto write = [&](std::span<uint8_t> buf) {
    uint8_t* ip = buf.data();
    uint8_t* tcp = ip + ipv4_header_len;
    uint8_t flags = 0;
    Seq ack = rcv_nxt_;
    uint16_t window = 0;
    switch (p.kind) {
      case Planned::Kind::syn:
        flags = tcp_flag::syn;
        break;
      case Planned::Kind::syn_ack:
        flags = tcp_flag::syn | tcp_flag::ack;
        break;
      case Planned::Kind::reset:
        flags = rst_with_ack_ ? (tcp_flag::rst | tcp_flag::ack) : tcp_flag::rst;
        ack = rst_with_ack_ ? rst_ack_ : Seq(0);
        break;
      default:
        flags = tcp_flag::ack;
        if (p.len > 0 && p.kind != Planned::Kind::window_probe) flags |= tcp_flag::psh;
        if (p.fin) flags |= tcp_flag::fin;
        break;
    }
    if (p.kind == Planned::Kind::syn || p.kind == Planned::Kind::syn_ack) {
      window = static_cast<uint16_t>(std::min<std::size_t>(rx_capacity_, 65535));
    } else if (with_ack) {
      window = window_field(edge);
    }
    write_tcp_header(tcp, local_port_, remote_port_, p.seq, ack, flags, window, tcp_len);
    uint8_t* opt = tcp + tcp_header_len;
    if (p.kind == Planned::Kind::syn || p.kind == Planned::Kind::syn_ack) {
      opt[0] = 2;  // MSS
      opt[1] = 4;
      store_be16(opt + 2, static_cast<uint16_t>(mss_limit_));
      uint8_t* o = opt + 4;
      if (p.kind == Planned::Kind::syn || snd_shift_ || rcv_shift_) {
        o[0] = 1;  // NOP, window scale
        o[1] = 3;
        o[2] = 3;
        o[3] = rcv_shift_;
        o += 4;
      }
      if (p.kind == Planned::Kind::syn || sack_ok_) {
        o[0] = 1;  // NOP, NOP, SACK permitted
        o[1] = 1;
        o[2] = 4;
        o[3] = 2;
      }
    }
    if (sack_len) std::memcpy(opt + p.option_len, sack_buf, static_cast<std::size_t>(sack_len));
    if (p.len > 0) {
      uint8_t* payload = tcp + tcp_len;
      if (p.kind == Planned::Kind::window_probe || p.kind == Planned::Kind::data || p.kind == Planned::Kind::retransmit)
        tx_.copy_out(static_cast<uint32_t>(p.seq - tx_base_), std::span<uint8_t>(payload, p.len));
    }
    fill_tcp_checksum(std::span<uint8_t>(tcp, tcp_len + p.len), local_addr_, remote_addr_);
    write_ipv4_header(ip, total, iface.next_ip_id(), ip_proto_tcp, local_addr_, remote_addr_);
  };
  token.consume(total, write);
  CHECK_INVARIANTS();
  ++iface.stats_.tx_packets;
  ++stats_.segments_sent;

  // Bookkeeping for what left.
  if (with_ack) {
    if (edge > rcv_adv_) rcv_adv_ = edge;
    unacked_bytes_ = 0;
    delack_at_ = 0;
    if (want_sack && sack_len == 0) {
      sack_owed_ = true;  // a pure ACK with the blocks goes next
    } else {
      ack_now_ = false;
      sack_owed_ = false;
    }
    if (sack_len) dsack_.reset();
  }
  switch (p.kind) {
    case Planned::Kind::reset:
      rst_pending_ = false;
      break;
    case Planned::Kind::syn:
    case Planned::Kind::syn_ack:
      snd_nxt_ = iss_ + 1;
      syn_due_ = false;
      ++syn_xmits_;
      syn_xmit_ = now;
      if (syn_xmits_ > 1) ++stats_.retransmitted_segments;
      arm_rto(now);
      break;
    case Planned::Kind::data: {
      TxRecord r;
      r.seq = p.seq;
      r.len = p.len;
      r.fin = p.fin;
      r.xmit = now;
      r.xmits = 1;
      r.in_flight = true;
      if (rec_count_ == 0) flight_start_ = now;
      push_record(r);
      snd_nxt_ = p.seq + r.seq_len();
      bytes_in_flight_ += r.seq_len();
      if (p.fin) fin_sent_ = true;
      stats_.bytes_sent += p.len;
      last_tx_data_ = now;
      if (bytes_in_flight_ + smss() > cc_.cwnd()) cwnd_limited_ = true;
      if (rto_at_ == 0) arm_rto(now);
      if (probe_due_) {  // a probe that found some window: the retransmission timer takes over
        probe_due_ = false;
        ++stats_.window_probes;
      }
      persist_at_ = 0;
      persist_backoff_ = 0;
      if (tlp_due_) {
        on_tlp_sent(now);
      } else {
        schedule_tlp(now);
      }
      break;
    }
    case Planned::Kind::retransmit: {
      TxRecord& r = rec(p.record);
      if (r.lost) {
        retransmit_now_ = false;
        r.lost = false;
        --lost_pending_;
        r.in_flight = true;
        ++retransmitted_in_flight_;
        bytes_in_flight_ += r.seq_len();
        if (in_recovery_) ++recovery_retx_;
      } else if (r.xmits == 1 && r.in_flight) {
        ++retransmitted_in_flight_;  // a tail loss probe resending a segment still in flight
      }
      r.xmit = now;
      ++r.xmits;
      ++stats_.retransmitted_segments;
      if (tlp_due_) on_tlp_sent(now);
      last_tx_data_ = now;
      if (bytes_in_flight_ + smss() > cc_.cwnd()) cwnd_limited_ = true;
      if (rto_at_ == 0) arm_rto(now);
      break;
    }
    case Planned::Kind::window_probe:
      probe_out_ = true;
      probe_end_ = p.seq + 1;
      probe_due_ = false;
      ++stats_.window_probes;
      break;
    case Planned::Kind::keep_alive:
      keep_alive_due_ = false;
      ++stats_.keep_alive_probes;
      break;
    case Planned::Kind::ack:
      break;
  }

  check_persist(now);
  return DispatchResult::sent;
}

void TcpSocket::check_persist(int64_t now) {
  if (state_ != TcpState::established && state_ != TcpState::close_wait && state_ != TcpState::last_ack &&
      state_ != TcpState::fin_wait1)
    return;
  if (rec_count_ != 0 || probe_due_ || persist_at_ != 0 || unsent_bytes() == 0) return;
  int32_t wnd_room = (snd_una_ + snd_wnd_) - snd_nxt_;
  uint32_t want = std::min(unsent_bytes(), smss());
  if (wnd_room >= static_cast<int32_t>(want) || (wnd_room > 0 && uint32_t(wnd_room) >= max_snd_wnd_ / 2)) return;
  persist_at_ = now + (persist_backoff_ ? persist_backoff_ : current_rto());
}

}  // namespace tovra::netstack
