// The stack's sockets, addressed by handles; removed entries are reused by later additions.
//
// The set also keeps what lets the interface find the sockets that have work without looking at all
// of them: each connection's entry by its remote address and ports, and a ReadyList of the sockets
// that need an egress turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ipv4.hpp"
#include "netstack/tcp.hpp"

namespace tovra::netstack {

struct SocketHandle {
  std::size_t index = 0;
  friend bool operator==(SocketHandle, SocketHandle) = default;
};

// The entries of a SocketSet that need an egress turn: those queued by an event (a segment arrived,
// the program changed the socket), in the order of their events, and those whose timer has come.
// An entry is either queued or has its timer armed for the next time its socket needs a turn, so the
// queue and the earliest timer together tell when the interface must run.
class ReadyList {
 public:
  static constexpr int64_t never = INT64_MAX;

  // Queues the entry once; its timer is dropped (its turn decides anew).
  void push(std::size_t entry);
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  // The queued entries, first in line first.
  const std::deque<std::size_t>& queued() const { return queue_; }
  std::size_t front() const { return queue_.front(); }
  void pop_front();
  // Arms the entry's timer for time `at` (never: none).
  void arm(std::size_t entry, int64_t at);
  // Queues every entry whose timer is at `now` or earlier.
  void take_due(int64_t now);
  // The earliest armed timer; never when none is.
  int64_t next_timer() const { return timers_.empty() ? never : timers_.front().first; }
  // Forgets the entry: its socket left the set.
  void forget(std::size_t entry);

 private:
  struct Slot {
    bool queued = false;
    int64_t timer_at = 0;  // 0: none
  };
  using Timer = std::pair<int64_t, std::size_t>;  // (time, entry); a min-heap on time

  Slot& slot(std::size_t entry);
  void set_timer(std::size_t entry, int64_t at);
  // Pops timers that no longer match their slot off the top, so the top is always a live one;
  // rebuilds the heap when dead timers pile up below it.
  void drop_stale();

  std::vector<Slot> slots_;
  std::deque<std::size_t> queue_;
  std::vector<Timer> timers_;
};

class SocketSet {
 public:
  SocketSet() : ready_(std::make_unique<ReadyList>()) {}

  // Takes the socket in, reusing a free entry when there is one; it gets an egress turn.
  SocketHandle add(TcpSocket socket);
  // Takes the socket out; the handle becomes free. The handle must be live.
  TcpSocket remove(SocketHandle handle);
  // The socket behind a live handle.
  TcpSocket& get(SocketHandle handle) { return *entries_[handle.index]; }
  const TcpSocket& get(SocketHandle handle) const { return *entries_[handle.index]; }
  bool contains(SocketHandle handle) const {
    return handle.index < entries_.size() && entries_[handle.index].has_value();
  }
  // Number of live sockets.
  std::size_t size() const { return live_; }

  // Calls f(handle, socket) for every live socket, in entry order.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i]) f(SocketHandle{i}, *entries_[i]);
  }

 private:
  friend class Interface;

  static uint64_t connection_key(Ipv4 remote, uint16_t remote_port, uint16_t local_port) {
    return uint64_t{remote.value()} << 32 | uint64_t{remote_port} << 16 | local_port;
  }
  // The entry of the socket that takes a segment from src:src_port to dst:dst_port.
  std::optional<std::size_t> find(Ipv4 src, uint16_t src_port, Ipv4 dst, uint16_t dst_port);

  std::vector<std::optional<TcpSocket>> entries_;
  std::vector<std::size_t> free_;
  std::size_t live_ = 0;
  // Entries by connection, filled when a socket is added or first found; checked on every use, since
  // a socket may connect anew while in the set.
  std::unordered_map<uint64_t, std::size_t> by_connection_;
  // On the heap, so that the sockets' pointers to it survive a move of the set.
  std::unique_ptr<ReadyList> ready_;
};

}  // namespace tovra::netstack
