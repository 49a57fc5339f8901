// Internals of the MASQUE stack (masque_stack.hpp): the streams' byte queues and shared state, the packet device and
// its tokens, the stack's clock, the pump's record of each socket and the pump task. For the module's own files and
// its tests; everyone else includes masque_stack.hpp and tcp_stream.hpp.
//
// Nothing but the pump touches the interface or the sockets, so they need no lock; a stream's state is shared
// between its MasqueTcpStream and the pump under one short-held mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "base/pages.hpp"
#include "base/time.hpp"
#include "crypto/keys.hpp"
#include "masque/masque_stack.hpp"
#include "masque/outbound_capsules.hpp"
#include "netstack/device.hpp"
#include "netstack/interface.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/tcp.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace tovra {

// Stream queue sizes: the initial capacity, and the most bytes either queue holds.
inline constexpr std::size_t kStreamQueueInitial = 32768;
inline constexpr std::size_t kStreamQueueLimit = 262144;

// A growable circular byte queue whose contents come out as at most two contiguous pieces. Its storage's
// pages (base/pages.hpp) become resident as bytes use them, and release_if_idle gives them back.
class ByteQueue {
 public:
  explicit ByteQueue(std::size_t capacity = 0);
  ByteQueue(ByteQueue&&) noexcept = default;
  ByteQueue& operator=(ByteQueue&&) noexcept = default;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Gives the storage's pages back when the queue is empty and nothing was pushed since the previous call
  // (the capacity stays). Returns whether the queue still holds pages.
  bool release_if_idle();
  // Bytes of the storage in resident pages (for tests and measurements).
  std::size_t resident_bytes() const { return data_.resident_bytes(); }

  // Appends all of data, growing the storage when needed.
  void push(ByteView data);
  // Moves up to out.size() bytes from the front into out; returns how many.
  std::size_t pop(std::span<uint8_t> out);
  // Drops n bytes (at most size()) from the front.
  void discard(std::size_t n);
  // The queued bytes, oldest first, in two pieces (the second may be empty).
  std::array<ByteView, 2> pieces() const;

 private:
  void grow(std::size_t min_capacity);

  PageBuffer data_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool pushed_ = false;       // since the last release_if_idle
  bool holds_pages_ = false;  // pushed into since the pages were last given back
};

// One TCP stream's buffers and flags, shared by its user and the pump under one short-held mutex.
struct StreamState {
  ByteQueue rx{kStreamQueueInitial};  // received, not yet read (at most kStreamQueueLimit)
  ByteQueue tx{kStreamQueueInitial};  // written, not yet taken by the socket (at most kStreamQueueLimit)
  std::optional<StreamError> error;   // the stream has failed; readers and writers report it
  StreamWaker read_waker;             // a reader waiting for data (empty: none)
  StreamWaker write_waker;            // a writer waiting for room (empty: none)
  bool rx_closed = false;             // no more data will arrive
  bool tx_closed = false;             // nothing more will be written
  bool released = false;              // the user has dropped the stream
};

struct SharedStreamState {
  std::mutex mutex;
  StreamState state;
  // Set by the stream's user after each change to the state, taken by the pump, which looks only at
  // streams that either side changed.
  std::atomic<bool> user_changed{false};
};

// A request to open a TCP connection through the stack.
struct ConnectCmd {
  std::shared_ptr<SharedStreamState> state;
  rt::OneshotSender<Status> reply;
  Ipv4 ip;
  uint16_t port = 0;
  uint16_t local_port = 0;
};

// What MasquePhy hands the stack for sending one packet: the packet is written in place into the session's
// outbound capsules (a packet longer than the MTU is not built).
class MasqueTxToken final : public netstack::TxToken {
 public:
  MasqueTxToken(OutboundCapsules& outbound, std::size_t mtu) : outbound_(&outbound), mtu_(mtu) {}

  void consume(std::size_t len, netstack::PacketWriter write) override;
  void release() noexcept override {}

 private:
  OutboundCapsules* outbound_;
  std::size_t mtu_;
};

// The stack's packet device: writes into the session's outbound capsules (256 slots), keeps the packets
// taken from the inbound queue until the pump hands them to the stack. The pump is the only writer, so a
// token handed out while enough slots are free cannot find them taken.
class MasquePhy final : public netstack::Device {
 public:
  // Tokens stop while fewer slots than this are free, leaving room for the immediate replies that go out
  // best effort.
  static constexpr std::size_t kMinFreeSlots = 33;

  MasquePhy(std::shared_ptr<OutboundCapsules> outbound, std::shared_ptr<std::atomic<bool>> tx_blocked, std::size_t mtu);

  std::size_t mtu() const override { return mtu_; }
  // A token, or none (setting tx_blocked) when fewer than kMinFreeSlots slots are free or the writer is gone.
  netstack::TxToken* transmit(netstack::StackInstant now) override;
  // A token for an immediate reply: it is sent while any slot is free, and lost otherwise.
  netstack::TxToken* best_effort() { return &token_; }

  // Filled, then handed to the stack whole and emptied (keeping its room).
  std::vector<Packet>& rx_queue() { return rx_queue_; }
  OutboundCapsules& outbound() { return *outbound_; }
  // How often transmit has refused a token so far.
  uint64_t refusals() const { return refusals_; }

 private:
  std::vector<Packet> rx_queue_;
  std::shared_ptr<OutboundCapsules> outbound_;
  std::shared_ptr<std::atomic<bool>> tx_blocked_;
  std::size_t mtu_;
  MasqueTxToken token_;
  uint64_t refusals_ = 0;
};

// The stack's time: the monotonic clock, plus every stretch in which the wall clock ran ahead of it by
// 5 s or more (a machine that slept), so the stack's timers see the time that really passed.
class StackClock {
 public:
  static constexpr std::chrono::seconds kJumpThreshold{5};
  static constexpr std::chrono::seconds kMaxJump{3600};

  struct Reading {
    netstack::StackInstant now;
    bool jumped = false;
  };

  explicit StackClock(ClockSource source = {});
  Reading now();

 private:
  int64_t offset_us_ = 0;
  TimePoint base_;
  TimePoint last_mono_;
  std::chrono::system_clock::time_point last_wall_;
  ClockSource source_;
};

// The pump's record of one TCP socket.
struct TrackedSocket {
  std::optional<rt::OneshotSender<Status>> reply;  // until the connect outcome is reported
  TimePoint started;
  std::shared_ptr<SharedStreamState> state;
  netstack::SocketHandle handle;
  bool connected = false;
  bool finished = false;  // the pump is done with this stream
};

// TCP socket settings of every stream.
inline constexpr std::size_t kSocketRxBuffer = 1048576;
inline constexpr std::size_t kSocketTxBuffer = 524288;
inline constexpr std::chrono::seconds kSocketTimeout{20};
inline constexpr std::chrono::seconds kSocketKeepAlive{10};
// A socket not connected within this long fails.
inline constexpr std::chrono::seconds kHandshakeLimit{12};
// How often the pump gives back the buffer pages of idle streams: a buffer (a socket's ring, a stream's
// queue) that stays empty from one trim to the next holds no memory after it, so a stream that goes idle
// keeps its buffers for one to two intervals. While any buffer still holds pages the pump wakes for the next
// trim; once none does, an idle session sleeps undisturbed.
inline constexpr std::chrono::seconds kBufferTrimInterval{1};

// Opens one TCP socket for cmd and tracks it; a refused connect is reported on cmd's reply.
void spawn_stack_socket(netstack::Interface& iface, netstack::SocketSet& sockets, std::vector<TrackedSocket>& tracked,
                        ConnectCmd cmd, TimePoint now);

// Hands out the next local port: the counter's value, or 40000 (storing 40001) once the counter has
// left 40000..64500.
uint16_t take_local_port(std::atomic<uint16_t>& next);

// Where a new stack's counter starts: 40000..59999 from two bytes of `entropy`, or 40000 when it fails.
uint16_t random_first_port(const EntropySource& entropy);

// Everything the pump task takes over.
struct PumpHandles {
  MasqueSession session;
  rt::Receiver<Packet> inbound_rx;
  rt::UnboundedReceiver<ConnectCmd> cmd_rx;
  std::shared_ptr<std::atomic<bool>> alive;
  rt::WatchSender<bool> closed_tx;
  ClockSource clocks;
};

// The pump: runs until the underlay closes (then fails every stream with "MASQUE underlay closed") or
// until it is aborted (then it drops everything without touching the streams). A connection that the
// peer resets, or that times out because the peer stays silent, fails its stream with reset or
// timed_out; one the peer closes in order only ends the stream's read side.
boost::asio::awaitable<void> netstack_pump_task(PumpHandles handles);

}  // namespace tovra
