// The userspace TCP/IP stack on top of one MASQUE session: MasqueStack, what its TCP streams (tcp_stream.hpp) share
// with it, and how long its sockets live.
//
//   auto stack = MasqueStack::start(ex, std::move(session));   // takes the session over
//   auto stream = co_await (*stack)->connect_tcp(ip, 443, 5s);   // see tcp_stream.hpp
//
// - `MasqueStack::start` spawns the one task that drives the stack, the packet pump (masque_stack_internal.hpp): it
//   owns the session, the stack's interface and its TCP sockets, moves IP packets between the session's queues and
//   the stack, opens sockets on request, moves bytes between each socket and its MasqueTcpStream, drives the
//   stack's timers, and tears everything down when the underlay closes.
// - When the underlay closes every stream fails with "MASQUE underlay closed" and the closed flag turns true;
//   dropping the MasqueStack aborts the pump, which drops the session.
// - Every socket has the same settings (masque_stack_internal.hpp): 12 s to connect, a 20 s timeout, keep-alive
//   every 10 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "base/time.hpp"
#include "base/unique_function.hpp"
#include "masque/session.hpp"
#include "rt/mpsc.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace tovra {

class MasqueTcpStream;
struct ConnectCmd;
struct SharedStreamState;

// Resumes a stream operation that waits for data or room (it re-checks the state on its own executor).
using StreamWaker = UniqueFunction<void()>;

// Why a stream failed; readers and writers report its text (stream_error_text).
enum class StreamError : uint8_t {
  underlay_closed = 1,   // "MASQUE underlay closed"
  refused_or_timed_out,  // "TCP connection refused or timed out": the handshake failed
  reset,                 // "TCP connection reset by peer"
  timed_out,             // "TCP connection timed out": the peer stayed silent
  closed,                // "stream closed": a write after the send side was closed (never stored)
};

std::string_view stream_error_text(StreamError error);

// Where the stack reads the monotonic and the wall clock (replaceable in tests).
struct ClockSource {
  std::function<TimePoint()> mono = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

class MasqueStack : public std::enable_shared_from_this<MasqueStack> {
 public:
  // Takes over the session and spawns the pump on the session's strand (on ex when it has none). Fails with
  // "MasqueSession receiver already taken" (dropping the session) when the session's inbound queue was already given
  // away.
  static Result<std::shared_ptr<MasqueStack>> start(const rt::Executor& ex, MasqueSession session,
                                                    ClockSource clocks = {});
  // Marks the stack closed and aborts the pump, which drops the session.
  ~MasqueStack();
  MasqueStack(const MasqueStack&) = delete;
  MasqueStack& operator=(const MasqueStack&) = delete;

  bool is_alive() const { return alive_->load(std::memory_order_acquire); }

  // Opens a TCP connection to ip:port through the stack (tcp_stream.cpp). Any task may call it.
  boost::asio::awaitable<Result<MasqueTcpStream>> connect_tcp(Ipv4 ip, uint16_t port,
                                                              std::chrono::milliseconds timeout);

  const std::string& sni() const { return sni_; }
  uint32_t ping_rtt_ms() const { return ping_rtt_ms_->load(std::memory_order_relaxed); }
  Ipv4 endpoint_ip() const { return endpoint_ip_; }
  uint32_t connect_ms() const { return connect_ms_; }
  // The session's strand, where the pump runs (none when the session has none): the tasks that read and write
  // the stack's streams run best there too, one at a time with the pump instead of beside it.
  const std::optional<rt::Executor>& strand() const { return strand_; }
  // Turns true when the underlay closes or the stack is dropped. A receiver taken after that reads
  // true, and its first changed() completes at once.
  rt::WatchReceiver<bool> subscribe_closed() const;

 private:
  MasqueStack() = default;

  std::string sni_;
  std::shared_ptr<std::atomic<uint32_t>> ping_rtt_ms_;
  std::optional<rt::UnboundedSender<ConnectCmd>> cmd_tx_;
  std::shared_ptr<rt::Notify> wake_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::optional<rt::WatchSender<bool>> closed_tx_;
  // Held so that the closed flag is stored even while nobody else is subscribed.
  std::optional<rt::WatchReceiver<bool>> closed_rx_;
  rt::JoinHandle<void> pump_;
  Ipv4 endpoint_ip_;
  uint32_t connect_ms_ = 0;
  std::optional<rt::Executor> strand_;
  std::atomic<uint16_t> next_local_port_{40000};
};

}  // namespace tovra
