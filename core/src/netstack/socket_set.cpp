#include "netstack/socket_set.hpp"

#include <utility>

namespace tovra::netstack {

SocketHandle SocketSet::add(TcpSocket socket) {
  ++live_;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i]) {
      entries_[i].emplace(std::move(socket));
      return SocketHandle{i};
    }
  }
  entries_.emplace_back(std::move(socket));
  return SocketHandle{entries_.size() - 1};
}

TcpSocket SocketSet::remove(SocketHandle handle) {
  TcpSocket out = std::move(*entries_[handle.index]);
  entries_[handle.index].reset();
  --live_;
  return out;
}

}  // namespace tovra::netstack
