/*
 * Runs a userspace TCP stack on top of a MASQUE session. A single pump coroutine owns the
 * interface and the sockets: it feeds inbound packets to the stack, sends what the stack produces
 * into the outbound capsule queue, and moves bytes between each socket and the queues its user
 * reads and writes. Users share only a mutex-guarded stream state with the pump, plus change marks
 * and wakers, while connect requests reach it through a command channel. When the session or the
 * command channel ends, the pump fails the open streams and signals that the stack is closed.
 */
#include "masque/masque_stack_internal.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "rt/alarm.hpp"

namespace tovra {

namespace net = boost::asio;
using namespace std::chrono_literals;
using netstack::TcpState;

// ---- StreamError ----

std::string_view stream_error_text(StreamError error) {
  switch (error) {
    case StreamError::underlay_closed:
      return "MASQUE underlay closed";
    case StreamError::refused_or_timed_out:
      return "TCP connection refused or timed out";
    case StreamError::reset:
      return "TCP connection reset by peer";
    case StreamError::timed_out:
      return "TCP connection timed out";
    case StreamError::closed:
      return "stream closed";
  }
  return "unknown stream error";
}

// ---- ByteQueue ----

ByteQueue::ByteQueue(std::size_t capacity) : data_(capacity), capacity_(capacity) {}

// Doubles from the present capacity, but from no less than 4096: a queue of 4096 asked for 10000
// bytes goes to 8192 and then 16384. The two pieces are copied one after the other, so the content
// is in one run again and head_ can restart at 0.
void ByteQueue::grow(std::size_t min_capacity) {
  std::size_t cap = std::max<std::size_t>(capacity_, 4096);
  while (cap < min_capacity) cap *= 2;
  PageBuffer data(cap);
  auto [a, b] = pieces();
  if (!a.empty()) std::memcpy(data.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(data.data() + a.size(), b.data(), b.size());
  data_ = std::move(data);
  capacity_ = cap;
  head_ = 0;
}

// Grows instead of refusing, so any limit on the size is the caller's to keep. Returning early on
// empty data also keeps a queue of capacity 0 away from the modulo below, since any other push
// grows it first.
void ByteQueue::push(ByteView data) {
  if (data.empty()) return;
  if (size_ + data.size() > capacity_) grow(size_ + data.size());
  pushed_ = holds_pages_ = true;
  // The write may wrap: with capacity 4096, head_ 4000 and size_ 50, the tail is 4050, so 100 new
  // bytes go in as 46 at the end and 54 at the start.
  std::size_t tail = (head_ + size_) % capacity_;
  std::size_t first = std::min(data.size(), capacity_ - tail);
  std::memcpy(data_.data() + tail, data.data(), first);
  std::memcpy(data_.data(), data.data() + first, data.size() - first);
  size_ += data.size();
}

std::size_t ByteQueue::pop(std::span<uint8_t> out) {
  std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out.data(), data_.data() + head_, first);
  std::memcpy(out.data() + first, data_.data(), n - first);
  discard(n);
  return n;
}

void ByteQueue::discard(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // An emptied queue starts again at 0, so the next push lies in one run if it fits the capacity.
  head_ = size_ == 0 ? 0 : (head_ + n) % capacity_;
}

// Oldest bytes first; the second view is empty unless the content wraps. The views point into the
// buffer, so they must be used before the next push or discard.
std::array<ByteView, 2> ByteQueue::pieces() const {
  if (size_ == 0) return {};
  std::size_t first = std::min(size_, capacity_ - head_);
  return {ByteView(data_.data() + head_, first), ByteView(data_.data(), size_ - first)};
}

// Needs two calls to release anything after a push: the first only clears the mark, the second
// finds the queue empty and unmarked. The capacity stays as it was. The result says whether pages
// are still held, and so whether another trim is worth waking for.
bool ByteQueue::release_if_idle() {
  if (size_ == 0 && !pushed_ && holds_pages_) {
    data_.release();
    holds_pages_ = false;
  }
  pushed_ = false;
  return holds_pages_;
}

// ---- MasquePhy ----

void MasqueTxToken::consume(std::size_t len, netstack::PacketWriter write) {
  // A packet over the MTU is dropped, and the result of the push is ignored, so this path reports
  // no loss to the stack.
  if (len <= mtu_) (void)outbound_->push(len, write);
}

MasquePhy::MasquePhy(std::shared_ptr<OutboundCapsules> outbound, std::shared_ptr<std::atomic<bool>> tx_blocked,
                     std::size_t mtu)
    : outbound_(std::move(outbound)), tx_blocked_(std::move(tx_blocked)), mtu_(mtu), token_(*outbound_, mtu) {}

// A refusal leaves two traces: the counter, by which inner_loop tells a refused packet from a
// stack with nothing to send, and the flag, which makes run() check the free slots before it
// waits.
netstack::TxToken* MasquePhy::transmit(netstack::StackInstant) {
  if (!outbound_->is_closed() && outbound_->free_slots() >= kMinFreeSlots) return &token_;
  ++refusals_;
  tx_blocked_->store(true, std::memory_order_release);
  return nullptr;
}

// ---- StackClock ----

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  // A sum can only overflow when both operands have the same sign, so the sign of b alone tells
  // which end to stop at.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t micros(auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

StackClock::StackClock(ClockSource source) : source_(std::move(source)) {
  base_ = last_mono_ = source_.mono();
  last_wall_ = source_.wall();
}

// Stack time follows the monotonic clock plus an offset for time that only the wall clock saw,
// such as a system sleep. If the monotonic clock moved 1 s and the wall clock 61 s since the last
// call, the 60 s between them are added, provided they reach kJumpThreshold, and at most kMaxJump.
// A wall clock set back changes nothing. Both last readings are renewed on each call, so a gap is
// counted once.
StackClock::Reading StackClock::now() {
  auto m = source_.mono();
  auto w = source_.wall();
  int64_t dm = std::max<int64_t>(micros(m - last_mono_), 0);
  int64_t dw = micros(w - last_wall_);
  bool jumped = false;
  if (dw >= 0 && dw - dm >= micros(kJumpThreshold)) {
    offset_us_ = saturating_add(offset_us_, std::min(dw - dm, micros(kMaxJump)));
    jumped = true;
  }
  last_mono_ = m;
  last_wall_ = w;
  return {netstack::StackInstant(saturating_add(micros(m - base_), offset_us_)), jumped};
}

// ---- sockets ----

namespace {

// The states in which our side may still send: close_wait means that only the peer has finished.
bool is_synchronized_open(TcpState s) { return s == TcpState::established || s == TcpState::close_wait; }

}  // namespace

// On success the socket and its TrackedSocket are added together, and reap() removes them
// together. A refused connect is answered at once and leaves nothing to track.
void spawn_stack_socket(netstack::Interface& iface, netstack::SocketSet& sockets, std::vector<TrackedSocket>& tracked,
                        ConnectCmd cmd, Clock::time_point now) {
  netstack::TcpSocket socket(kSocketRxBuffer, kSocketTxBuffer);
  socket.set_timeout(kSocketTimeout);
  socket.set_keep_alive(kSocketKeepAlive);
  if (auto r = socket.connect(iface, cmd.ip, cmd.port, cmd.local_port); !r) {
    cmd.reply.send(fail("userspace TCP connect refused: {}", netstack::connect_error_name(r.error())));
    return;
  }
  netstack::SocketHandle handle = sockets.add(std::move(socket));
  tracked.push_back(
      TrackedSocket{.reply = std::move(cmd.reply), .started = now, .state = std::move(cmd.state), .handle = handle});
}

uint16_t take_local_port(std::atomic<uint16_t>& next) {
  uint16_t p = next.fetch_add(1, std::memory_order_relaxed);
  // Ports run from 40000 to 64500 and then wrap: when the counter yields 64501, this call returns
  // 40000 and the next one gets 40001.
  if (p < 40000 || p > 64500) {
    next.store(40001, std::memory_order_relaxed);
    return 40000;
  }
  return p;
}

// ---- the pump ----

namespace {

constexpr std::size_t kMtu = 1280;
constexpr uint64_t kStackSeed = 0x7590EF39;
constexpr Ipv4 kGateway(172, 16, 0, 1);
constexpr std::size_t kRxBatch = 64;
// These limits bound one inner_loop call: 8 passes of at most 64 packets take in 512, and each
// pass makes at most 49 egress calls, one before the service step and 48 after it. The pump then
// returns to run(), which can yield to other tasks.
constexpr int kInnerPasses = 8;
constexpr int kEgressCalls = 48;
constexpr netstack::StackDuration kMaxWait = 5s;
constexpr netstack::StackDuration kBlockedMinWait = 12ms;
constexpr netstack::StackDuration kBlockedMaxWait = 25ms;
// How late the pump may wake for the stack's timers: the alarm under its waits is set again only for a
// deadline that much earlier than the one it is set for.
constexpr Clock::duration kAlarmSlack = 1ms;

// Wakers are taken under the stream's lock and woken after it is released.
class Wakers {
 public:
  // Leaves the slot empty, so a waker fires once per registration and taking it twice in one step
  // does no harm.
  void take(StreamWaker& w) {
    if (w) list_.push_back(std::exchange(w, nullptr));
  }
  void wake_all() {
    for (auto& w : list_) w();
    list_.clear();
  }

 private:
  std::vector<StreamWaker> list_;
};

// Owns the stack and everything it touches, so the interface and the sockets need no lock; only
// the stream states shared with users do. Each round of run() takes commands, runs inner_loop,
// trims idle buffers and then waits for the next event or timer.
class Pump {
 public:
  explicit Pump(PumpHandles h);
  net::awaitable<void> run();

 private:
  struct PassResult {
    bool teardown = false;
    // The batch was filled to its limit, so the channel may hold more packets.
    bool more_inbound = false;
    // The egress calls ran out before the stack did, so it may still have packets to send.
    bool egress_maxed = false;
  };

  bool outbound_closed() { return phy_.outbound().is_closed(); }
  bool take_commands();
  void accept(ConnectCmd cmd);
  PassResult inner_loop();
  bool service();
  bool service_one(TrackedSocket& t, Clock::time_point mono_now);
  void end_stream(TrackedSocket& t, StreamState& st, const netstack::TcpSocket& s);
  void fail_handshake(TrackedSocket& t, netstack::TcpSocket& s, TcpState state);
  void reap();
  void trim_when_due();
  netstack::StackDuration choose_wait(netstack::StackInstant now, bool blocked);
  void teardown();

  // Declared first so it is dropped last: its shutdown stops the session's tasks.
  MasqueSession session_;
  rt::Receiver<Packet> inbound_rx_;
  rt::UnboundedReceiver<ConnectCmd> cmd_rx_;
  std::shared_ptr<rt::Notify> wake_;
  std::shared_ptr<std::atomic<bool>> tx_blocked_;
  std::shared_ptr<rt::Notify> probe_request_;
  std::shared_ptr<std::atomic<bool>> alive_;
  rt::WatchSender<bool> closed_tx_;
  std::function<Clock::time_point()> mono_;
  MasquePhy phy_;
  StackClock clock_;
  netstack::Interface iface_;
  netstack::SocketSet sockets_;
  std::vector<TrackedSocket> tracked_;
  Wakers wakers_;
  rt::Alarm alarm_{kAlarmSlack};
  Clock::time_point next_trim_;
  bool pages_held_ = false;  // a buffer held pages at the last trim
};

// The order of the member declarations matters here: session_ is filled first and then read for
// the shared handles, mono_ copies its clock before h.clocks is moved into clock_, and iface_
// takes its starting time from clock_.
Pump::Pump(PumpHandles h)
    : session_(std::move(h.session)),
      inbound_rx_(std::move(h.inbound_rx)),
      cmd_rx_(std::move(h.cmd_rx)),
      wake_(session_.netstack_wake),
      tx_blocked_(session_.tx_blocked),
      probe_request_(session_.probe_request),
      alive_(std::move(h.alive)),
      closed_tx_(std::move(h.closed_tx)),
      mono_(h.clocks.mono),
      phy_(session_.outbound, session_.tx_blocked, kMtu),
      clock_(std::move(h.clocks)),
      iface_(netstack::InterfaceConfig{.random_seed = kStackSeed, .mtu = kMtu}, clock_.now().now) {
  iface_.set_address(session_.local_ipv4);
  iface_.set_default_route(kGateway);
}

// Takes every waiting command; false when the command queue has ended.
bool Pump::take_commands() {
  for (;;) {
    auto cmd = cmd_rx_.try_recv();
    if (!cmd) return cmd.error() == rt::TryRecvError::empty;
    accept(std::move(*cmd));
  }
}

void Pump::accept(ConnectCmd cmd) {
  if (cmd.reply.is_closed()) return;  // the caller gave up before the socket existed
  spawn_stack_socket(iface_, sockets_, tracked_, std::move(cmd), mono_());
}

// A pass takes in a batch, hands it to the stack, serves the streams and sends until the stack is
// drained or blocked. Passes repeat while bytes moved or a limit was hit, because service may have
// given the stack new data to send. The flags returned describe the last pass.
Pump::PassResult Pump::inner_loop() {
  PassResult r;
  auto& rx_queue = phy_.rx_queue();
  for (int pass = 0; pass < kInnerPasses; ++pass) {
    r.more_inbound = false;
    while (rx_queue.size() < kRxBatch) {
      auto packet = inbound_rx_.try_recv();
      if (!packet) {
        if (packet.error() == rt::TryRecvError::disconnected) return {.teardown = true};
        break;
      }
      rx_queue.push_back(std::move(*packet));
    }
    r.more_inbound = rx_queue.size() >= kRxBatch;

    // Read once per pass, so that ingress and egress work with the same time. A jump also asks the
    // session for a probe.
    auto reading = clock_.now();
    if (reading.jumped) probe_request_->notify_one();
    netstack::StackInstant now = reading.now;

    for (Packet& packet : rx_queue) {
      if (packet.empty()) continue;
      if (auto reply = iface_.ingress(now, packet, sockets_)) {
        netstack::TxTokenHandle token(phy_.best_effort());
        auto copy = [&](std::span<uint8_t> out) { std::memcpy(out.data(), reply->data(), reply->size()); };
        token.consume(reply->size(), copy);
      }
      // The buffer goes back to the session's packet store only after the stack has read it and
      // any reply has been passed on.
      session_.packets->give(std::move(packet));
    }
    rx_queue.clear();

    iface_.egress(now, phy_, sockets_);
    bool progress = service();

    int runs = 0;
    bool drained = false;  // the stack had nothing more to send, and the device refused nothing
    for (; runs < kEgressCalls; ++runs) {
      if (outbound_closed()) return {.teardown = true};
      // Checked before every call, so a full outbound queue stops the loop without asking the
      // stack for a packet. drained stays false then, which puts off reap().
      if (phy_.outbound().free_slots() < MasquePhy::kMinFreeSlots) {
        tx_blocked_->store(true, std::memory_order_release);
        break;
      }
      // egress also returns false when the device refused a packet. Only an unchanged counter
      // shows that the stack really had nothing left.
      uint64_t refusals = phy_.refusals();
      if (!iface_.egress(now, phy_, sockets_)) {
        drained = phy_.refusals() == refusals;
        break;
      }
    }
    r.egress_maxed = runs == kEgressCalls;

    // A socket aborted in this pass may still owe its peer a reset; it stays until the stack has
    // sent everything it had.
    if (drained) reap();
    if (!(progress || r.egress_maxed || r.more_inbound || !rx_queue.empty())) break;
  }
  return r;
}

bool Pump::service() {
  bool progress = false;
  auto mono_now = mono_();
  for (TrackedSocket& t : tracked_) {
    // Both marks are taken, so that a change after this look leaves its mark for the next one. A
    // connect in progress is looked at every time: its caller may give up, its time may run out.
    const bool stack_changed = sockets_.get(t.handle).take_stack_changes();
    const bool user_changed = t.state->user_changed.exchange(false, std::memory_order_acq_rel);
    if (!stack_changed && !user_changed && t.connected) continue;
    progress |= service_one(t, mono_now);
    // service_one has released the stream's lock by now, so a waker may lead its user straight
    // back to the stream.
    wakers_.wake_all();
  }
  return progress;
}

// One socket of the service step; wakers are only collected here. Returns whether bytes moved or a
// send side was closed.
bool Pump::service_one(TrackedSocket& t, Clock::time_point mono_now) {
  netstack::TcpSocket& s = sockets_.get(t.handle);
  // The state on entry decides about the handshake and the end of the stream; sending and closing
  // look at the current state, which may have changed since.
  TcpState initial = s.state();

  if (!t.connected && !t.finished) {
    if (t.reply && t.reply->is_closed()) {  // the caller gave up
      s.abort();
      t.finished = true;
      return false;
    }
    // close_wait counts as connected too: a peer that answers and finishes quickly can take the
    // socket past established before this look.
    if (is_synchronized_open(initial)) {
      t.connected = true;
      if (t.reply) {
        auto reply = std::move(*t.reply);
        t.reply.reset();
        if (!reply.send(Status{})) {  // the caller is gone by now
          s.abort();
          t.finished = true;
          return false;
        }
      }
    } else if (initial == TcpState::closed || mono_now - t.started > kHandshakeLimit) {
      // Must come before the lock below, because fail_handshake takes the same mutex itself.
      fail_handshake(t, s, initial);
      return false;
    }
  }

  bool progress = false;
  std::lock_guard lock(t.state->mutex);
  StreamState& st = t.state->state;
  // The user has let go of the stream, so the connection is aborted once and no more bytes are
  // moved.
  if (st.released) {
    if (!t.finished) {
      s.abort();
      t.finished = true;
    }
    return false;
  }

  std::size_t moved = 0;
  // Bytes over the limit stay in the socket, whose receive window then shrinks and slows the peer.
  // With room for 1000 bytes and a piece of 1400, 1000 are moved and 400 wait until the user has
  // read some.
  while (s.recv_queue() > 0 && st.rx.size() < kStreamQueueLimit) {
    auto piece = s.recv_peek();
    std::size_t n = std::min(piece.size(), kStreamQueueLimit - st.rx.size());
    if (n == 0) break;
    st.rx.push(piece.first(n));
    s.recv_consume(n);
    moved += n;
  }
  if (moved > 0) {
    wakers_.take(st.read_waker);
    progress = true;
  }

  std::size_t accepted = 0;
  if (is_synchronized_open(s.state()) && !st.tx.empty() && s.send_free() > 0) {
    // Stops at the first piece that is not taken whole, to keep the bytes in order: with pieces of
    // 3000 and 500 and 2000 accepted, 1500 stay queued. The discard follows the loop because the
    // pieces are views into the queue.
    for (auto piece : st.tx.pieces()) {
      if (piece.empty()) break;
      std::size_t n = s.send(piece);
      accepted += n;
      if (n < piece.size()) break;
    }
    st.tx.discard(accepted);
  }
  if (accepted > 0) {
    wakers_.take(st.write_waker);
    progress = true;
  }

  // Our side is closed only after the last queued byte has been handed to the socket, or the end
  // of the stream would be cut off. close() leaves the open states, so this happens once.
  if (st.tx_closed && st.tx.empty() && is_synchronized_open(s.state())) {
    s.close();
    progress = true;
  }

  TcpState now_state = s.state();
  bool peer_may_send =
      now_state == TcpState::established || now_state == TcpState::fin_wait1 || now_state == TcpState::fin_wait2;
  // The reader is told of the end only when the socket's receive queue is empty, so bytes that
  // came before the peer's FIN reach the stream first.
  if (t.connected && !peer_may_send && s.recv_queue() == 0 && !st.rx_closed) {
    st.rx_closed = true;
    wakers_.take(st.read_waker);
  }

  // Judged by the state on entry; a socket that closed during this call is ended by a later look
  // or by reap().
  if (initial == TcpState::closed) {
    end_stream(t, st, s);
  }
  return progress;
}

// The connection is gone: nothing more arrives, and nothing written can leave any more. A connection
// cut by the peer fails the stream, so that its user cannot take it for a complete one.
void Pump::end_stream(TrackedSocket& t, StreamState& st, const netstack::TcpSocket& s) {
  // The first error stays. A connection that closed in order sets none, so its user sees a plain
  // end of data. The caller holds the stream's lock and wakes the collected wakers after releasing
  // it.
  if (!st.error) {
    if (s.error() == netstack::TcpError::reset) st.error = StreamError::reset;
    if (s.error() == netstack::TcpError::timed_out) st.error = StreamError::timed_out;
  }
  st.rx_closed = true;
  st.tx_closed = true;
  wakers_.take(st.read_waker);
  wakers_.take(st.write_waker);
  t.finished = true;
}

// Answers a connect still waiting, then fails the stream for whoever holds its state, and aborts
// the socket last. It locks the stream and wakes the wakers itself, so it must be called without
// the lock.
void Pump::fail_handshake(TrackedSocket& t, netstack::TcpSocket& s, TcpState state) {
  if (t.reply) {
    auto reply = std::move(*t.reply);
    t.reply.reset();
    reply.send(fail("TCP handshake failed ({})", netstack::tcp_state_name(state)));
  }
  {
    std::lock_guard lock(t.state->mutex);
    StreamState& st = t.state->state;
    if (!st.error) st.error = StreamError::refused_or_timed_out;
    st.rx_closed = true;
    wakers_.take(st.read_waker);
    wakers_.take(st.write_waker);
  }
  wakers_.wake_all();
  s.abort();
  t.finished = true;
}

// Removes every socket that is Closed now. One that closed inside an egress step (its timers gave up)
// was never seen Closed by the service step, so its stream is ended here.
void Pump::reap() {
  std::erase_if(tracked_, [&](TrackedSocket& t) {
    netstack::TcpSocket& s = sockets_.get(t.handle);
    if (s.state() != TcpState::closed) return false;
    // finished means that the stream was already ended or given up, and then only the socket and
    // its record are left to remove.
    if (!t.finished) {
      if (!t.connected) {
        fail_handshake(t, s, TcpState::closed);
      } else {
        {
          std::lock_guard lock(t.state->mutex);
          end_stream(t, t.state->state, s);
        }
        wakers_.wake_all();
      }
    }
    sockets_.remove(t.handle);
    return true;
  });
}

// Gives back the pages of every buffer that stayed empty since the last trim, once per kBufferTrimInterval.
void Pump::trim_when_due() {
  const auto mono_now = mono_();
  if (mono_now < next_trim_) return;
  next_trim_ = mono_now + kBufferTrimInterval;
  bool held = false;
  for (TrackedSocket& t : tracked_) {
    // The |= operator does not short-circuit, so every buffer gets its turn even after one has
    // reported that it still holds pages.
    held |= sockets_.get(t.handle).release_idle_buffers();
    std::lock_guard lock(t.state->mutex);
    held |= t.state->state.rx.release_if_idle();
    held |= t.state->state.tx.release_if_idle();
  }
  pages_held_ = held;
}

// Starts from the stack's own next timer, at most 5 s, and only shortens it for a due trim or a
// pending handshake. The blocked case comes last, because it may also lengthen the wait.
netstack::StackDuration Pump::choose_wait(netstack::StackInstant now, bool blocked) {
  auto delay = iface_.poll_delay(now, sockets_);
  netstack::StackDuration wait = delay ? std::min(*delay, kMaxWait) : kMaxWait;
  auto mono_now = mono_();
  if (pages_held_) {
    // The cast rounds down, and the extra millisecond keeps the pump from waking just before the
    // trim is due. The clamp turns a time already past into zero.
    auto to_trim = std::chrono::duration_cast<netstack::StackDuration>(next_trim_ - mono_now) + 1ms;
    wait = std::clamp(to_trim, netstack::StackDuration::zero(), wait);
  }
  // Wake up when a pending handshake runs out of time, not only at its next SYN retransmission.
  for (const TrackedSocket& t : tracked_) {
    if (t.connected || t.finished) continue;
    // service_one gives up only when strictly more than kHandshakeLimit has passed, so the extra
    // millisecond carries the wake-up past the limit. With 300 ms left, the wait is at most 301
    // ms.
    auto left = std::chrono::duration_cast<netstack::StackDuration>(t.started + kHandshakeLimit - mono_now) + 1ms;
    wait = std::clamp(left, netstack::StackDuration::zero(), wait);
  }
  // With no free slots, a timer that is due cannot send anything: a wait of 0 becomes 12 ms
  // instead of a busy loop, and 5 s becomes 25 ms so that the slots are checked again soon.
  if (blocked) wait = std::clamp(wait, kBlockedMinWait, kBlockedMaxWait);
  return wait;
}

// The closed state is published before any user is woken, so a woken user already finds the stack
// marked as not alive. An error that a stream already has is kept.
void Pump::teardown() {
  alive_->store(false, std::memory_order_release);
  closed_tx_.send(true);
  for (TrackedSocket& t : tracked_) {
    if (t.reply) {
      auto reply = std::move(*t.reply);
      t.reply.reset();
      reply.send(fail(std::string(stream_error_text(StreamError::underlay_closed))));
    }
    {
      std::lock_guard lock(t.state->mutex);
      StreamState& st = t.state->state;
      if (!st.error) st.error = StreamError::underlay_closed;
      st.rx_closed = true;
      wakers_.take(st.read_waker);
      wakers_.take(st.write_waker);
    }
    wakers_.wake_all();
  }
}

net::awaitable<void> Pump::run() {
  auto ex = co_await net::this_coro::executor;
  auto yield = [&ex] { return net::post(ex, net::use_awaitable); };
  auto& rx_queue = phy_.rx_queue();
  for (;;) {
    if (outbound_closed() || !take_commands()) break;
    PassResult pass = inner_loop();
    if (pass.teardown || outbound_closed()) break;
    trim_when_due();

    bool blocked = false;
    // The flag may be out of date, as slots can have come free since it was set. It is cleared
    // only when enough are free.
    if (tx_blocked_->load(std::memory_order_acquire)) {
      if (phy_.outbound().free_slots() < MasquePhy::kMinFreeSlots)
        blocked = true;
      else
        tx_blocked_->store(false, std::memory_order_release);
    }

    // Work is left, so the pump lets other tasks on the executor run and goes round again without
    // sleeping. Unsent packets count only if the queue has room; otherwise the bounded wait below
    // applies.
    if (!rx_queue.empty() || pass.more_inbound || (pass.egress_maxed && !blocked)) {
      co_await yield();
      continue;
    }

    auto reading = clock_.now();
    // The wait would be based on timers from before the gap, so another round lets the stack act
    // on the new time first.
    if (reading.jumped) {
      probe_request_->notify_one();
      continue;
    }

    netstack::StackDuration wait = choose_wait(reading.now, blocked);
    if (!blocked && wait == netstack::StackDuration::zero()) {
      co_await yield();
      continue;
    }

    // A notification or the end of the sleep needs no branch below, because the next round looks
    // at everything anyway. A packet or command has already left its channel and must be kept
    // here.
    auto event = co_await rt::select_biased(rt::on_recv(inbound_rx_), rt::on_recv(cmd_rx_), rt::on_notified(*wake_),
                                            rt::on_sleep(alarm_, wait));
    if (event.index() == 0) {
      auto& packet = std::get<0>(event);
      if (!packet) break;
      // Becomes the first packet of the next batch and counts towards its limit.
      rx_queue.push_back(std::move(*packet));
    } else if (event.index() == 1) {
      auto& cmd = std::get<1>(event);
      if (!cmd) break;
      accept(std::move(*cmd));
    }
  }
  teardown();
}

}  // namespace

net::awaitable<void> netstack_pump_task(PumpHandles handles) {
  Pump pump(std::move(handles));
  co_await pump.run();
}

// ---- MasqueStack ----

uint16_t random_first_port(const EntropySource& entropy) {
  uint8_t bytes[2] = {0, 0};
  // Without entropy both bytes are 0 and the first port is 40000. Otherwise the result lies
  // between 40000 and 59999: bytes 0x75 0x30 make 30000, which leaves 10000 and gives port 50000.
  if (entropy(bytes, sizeof bytes) != 0) bytes[0] = bytes[1] = 0;
  uint16_t r = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  return static_cast<uint16_t>(40000 + r % 20000);
}

Result<std::shared_ptr<MasqueStack>> MasqueStack::start(const rt::Executor& ex, MasqueSession session,
                                                        ClockSource clocks) {
  if (!session.inbound_rx) return fail("MasqueSession receiver already taken");
  rt::Receiver<Packet> inbound_rx = std::move(*session.inbound_rx);
  // Moving out of an optional leaves it engaged, so the reset is what marks the receiver as taken.
  session.inbound_rx.reset();

  auto [cmd_tx, cmd_rx] = rt::unbounded_channel<ConnectCmd>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto [closed_tx, closed_rx] = rt::watch_channel<bool>(false);

  std::shared_ptr<MasqueStack> stack(new MasqueStack());
  // What the stack needs from the session is copied now, because the session is moved into the
  // pump below.
  stack->sni_ = session.sni;
  stack->ping_rtt_ms_ = session.ping_rtt_ms;
  stack->cmd_tx_.emplace(std::move(cmd_tx));
  stack->wake_ = session.netstack_wake;
  stack->alive_ = alive;
  stack->closed_tx_.emplace(closed_tx);
  stack->closed_rx_.emplace(std::move(closed_rx));
  stack->endpoint_ip_ = session.endpoint_ip;
  stack->connect_ms_ = session.connect_ms;
  stack->next_local_port_.store(random_first_port(system_entropy()), std::memory_order_relaxed);
  // The pump joins the session's strand when it has one.
  const std::optional<rt::Executor> strand = session.strand;
  stack->strand_ = strand;
  auto pump = netstack_pump_task(PumpHandles{.session = std::move(session),
                                             .inbound_rx = std::move(inbound_rx),
                                             .cmd_rx = std::move(cmd_rx),
                                             .alive = std::move(alive),
                                             .closed_tx = std::move(closed_tx),
                                             .clocks = std::move(clocks)});
  stack->pump_ = strand ? rt::spawn_on(*strand, std::move(pump)) : rt::spawn(ex, std::move(pump));
  return stack;
}

rt::WatchReceiver<bool> MasqueStack::subscribe_closed() const {
  rt::WatchReceiver<bool> rx = closed_tx_->subscribe();
  if (rx.borrow()) rx.mark_changed();  // closed already: the wait for the change ends at once
  return rx;
}

MasqueStack::~MasqueStack() {
  // Set and sent here as well, so that neither depends on the pump reaching its own teardown once
  // it is aborted.
  alive_->store(false, std::memory_order_release);
  closed_tx_->send(true);
  pump_.abort();
}

}  // namespace tovra
