/*
 * Makes the macOS setsockopt calls for interface binding and connection timers; a refused binding
 * comes back as its errno, a refused timer goes unreported.
 */
#include "sockbind/sockbind_platform.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#ifndef IP_BOUND_IF
#define IP_BOUND_IF 25
#endif
#ifndef TCP_RXT_CONNDROPTIME
#define TCP_RXT_CONNDROPTIME 0x80
#endif

namespace tovra::sockbind_platform {

const std::string_view kBindOption = "IP_BOUND_IF";

int set_bound_interface(int fd, unsigned index) {
  uint32_t value = index;
  return ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value) == 0 ? 0 : errno;
}

// The idle time is set through TCP_KEEPALIVE here, and the drop time is passed in seconds, with no
// conversion to milliseconds.
void set_tcp_timers(int fd, int idle_secs, int interval_secs, int drop_secs) {
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle_secs, sizeof idle_secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_secs, sizeof interval_secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &drop_secs, sizeof drop_secs);
}

}  // namespace tovra::sockbind_platform
