/*
 * Makes the Linux setsockopt calls that pin a socket to an interface and set its timers; a refused
 * binding returns its errno, refused timers are ignored.
 */
#include "sockbind/sockbind_platform.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace tovra::sockbind_platform {

const std::string_view kBindOption = "SO_BINDTOIFINDEX";

int set_bound_interface(int fd, unsigned index) {
  int value = static_cast<int>(index);
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0 ? 0 : errno;
}

void set_tcp_timers(int fd, int idle_secs, int interval_secs, int drop_secs) {
  // TCP_USER_TIMEOUT counts milliseconds while the keep-alive options count seconds: a drop_secs
  // of 20 is passed as 20000.
  const int drop_ms = drop_secs * 1000;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_secs, sizeof interval_secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &drop_ms, sizeof drop_ms);
}

}  // namespace tovra::sockbind_platform
