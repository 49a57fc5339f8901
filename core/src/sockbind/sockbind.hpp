// Outbound TCP connections that bypass the tunnel: each socket is offered to the embedding host's hook,
// bound to the chosen network interface by index, connected within a deadline and tuned for a
// long-lived tunnel connection. Every outbound TCP socket of the engine is opened here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/ipv4.hpp"

namespace tovra {

// The embedding host's hook, called with each new socket's descriptor before it is bound or connected;
// true lets the socket proceed. Shared, and called from any engine thread, also concurrently.
using ProtectFdHook = std::shared_ptr<const std::function<bool(int32_t fd)>>;

struct SocketOptions {
  // Interface (such as en0) every socket is bound to; absent, empty or blank means no binding.
  std::optional<std::string> bind_interface;
  // Null when the host gave none.
  ProtectFdHook protect_fd;
};

// An IPv4 address with a port; prints as "ip:port".
struct SocketAddrV4 {
  Ipv4 ip;
  uint16_t port = 0;

  std::string to_string() const { return ip.to_string() + ":" + std::to_string(port); }
  auto operator<=>(const SocketAddrV4&) const = default;
};

// Binds a socket of any type to the interface with this index: SO_BINDTOIFINDEX on Linux, IP_BOUND_IF on
// macOS. The error is the system's under "setsockopt(SO_BINDTOIFINDEX)" (or "setsockopt(IP_BOUND_IF)").
Status bind_socket_to_interface_index(int fd, unsigned index);

// Offers fd to the hook, then binds it to the options' interface. Nothing is sent.
Status apply_socket_options(int fd, const SocketOptions& opts);

// No-delay, keep-alive after 20 s idle every 5 s, and dropping the connection after 20 s of unanswered
// retransmissions. Each step is best effort: a refused option keeps the system default.
void tune_tcp_stream(boost::asio::ip::tcp::socket& stream);

// Connects to addr on the current coroutine's executor, giving up after timeout (a timeout too large
// to add to now means no deadline). Terminal cancellation closes the socket and ends the dial with
// operation_aborted, as any Asio operation.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial_tcp(SocketAddrV4 addr,
                                                                      std::chrono::nanoseconds timeout,
                                                                      SocketOptions opts);

// Dials a dotted IPv4 host directly; otherwise resolves it with the system resolver (not bounded by
// timeout) and dials its first IPv4 address.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial_tcp_host(std::string host, uint16_t port,
                                                                           std::chrono::nanoseconds timeout,
                                                                           SocketOptions opts);

}  // namespace tovra
