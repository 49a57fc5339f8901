// The stack's sockets, addressed by handles; removed entries are reused by later additions.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "netstack/tcp.hpp"

namespace tovra::netstack {

struct SocketHandle {
  std::size_t index = 0;
  friend bool operator==(SocketHandle, SocketHandle) = default;
};

class SocketSet {
 public:
  // Takes the socket in, reusing a free entry when there is one.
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
  std::vector<std::optional<TcpSocket>> entries_;
  std::size_t live_ = 0;
};

}  // namespace tovra::netstack
