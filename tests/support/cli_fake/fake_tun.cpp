/*
 * Builds a tunnel device on one end of a datagram socket pair and lets the test exchange frames
 * through the other. Datagrams keep frame boundaries, so one write matches one read.
 */
#include "cli_fake/fake_tun.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tovra::cli::testing {

FakeTun FakeTun::create(std::string name) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("FakeTun: socketpair");
    std::abort();
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  FakeTun tun;
  // From here each descriptor has an owner that closes it: the device takes the first, host the
  // second.
  tun.device = std::make_unique<TunDevice>(std::move(name), UniqueFd(fds[0]));
  tun.host = UniqueFd(fds[1]);
  return tun;
}

Status FakeTun::host_send(ByteView header, ByteView packet) {
  // Gathering both parts in one writev makes them a single datagram; two writes would arrive as
  // two frames.
  std::array<iovec, 2> iov{
      {{const_cast<uint8_t*>(header.data()), header.size()}, {const_cast<uint8_t*>(packet.data()), packet.size()}}};
  if (::writev(host.get(), iov.data(), 2) < 0) return fail(Error::from_errno(errno));
  return {};
}

Result<Bytes> FakeTun::host_receive() {
  // Sized for the largest frame, then cut to what arrived.
  Bytes frame(65536 + 4);
  ssize_t n = ::recv(host.get(), frame.data(), frame.size(), 0);
  if (n < 0) return fail(Error::from_errno(errno));
  frame.resize(static_cast<size_t>(n));
  return frame;
}

}  // namespace tovra::cli::testing
