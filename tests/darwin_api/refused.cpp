// Linux's own headers and names, each of which scripts/check-darwin-api must refuse with an error that names it
// (scripts/check-darwin-api --self-test): every line marked "refused: NAME" must fail.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/if.h>          // refused: linux/if.h
#include <linux/if_tun.h>      // refused: linux/if_tun.h
#include <linux/netlink.h>     // refused: linux/netlink.h
#include <linux/sockios.h>     // refused: linux/sockios.h
#include <malloc.h>            // refused: malloc.h
#include <netpacket/packet.h>  // refused: netpacket/packet.h
#include <sys/epoll.h>         // refused: sys/epoll.h
#include <sys/eventfd.h>       // refused: sys/eventfd.h
#include <sys/timerfd.h>       // refused: sys/timerfd.h

void linux_only(int fd, void* data, size_t size, const char* path) {
  int fds[2];
  unsigned char bytes[2];
  unsigned char resident[4];
  struct stat info {};
  ::stat(path, &info);
  (void)::getrandom(bytes, sizeof bytes, 0);                      // refused: getrandom
  (void)::mincore(data, size, resident);                          // refused: mincore
  (void)::accept4(fd, nullptr, nullptr, 0);                       // refused: accept4
  (void)::pipe2(fds, 0);                                          // refused: pipe2
  (void)::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);         // refused: SOCK_CLOEXEC
  (void)::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);        // refused: SOCK_NONBLOCK
  (void)::send(fd, bytes, 1, MSG_NOSIGNAL);                       // refused: MSG_NOSIGNAL
  (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &fd, 4);   // refused: SO_BINDTOIFINDEX
  (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, path, 4);   // refused: SO_BINDTODEVICE
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &fd, 4);      // refused: TCP_KEEPIDLE
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &fd, 4);  // refused: TCP_USER_TIMEOUT
  (void)::getsockopt(fd, IPPROTO_TCP, TCP_INFO, data, nullptr);   // refused: TCP_INFO
  (void)::setsockopt(fd, SOL_TCP, TCP_NODELAY, &fd, 4);           // refused: SOL_TCP
  (void)::open(path, O_PATH);                                     // refused: O_PATH
  (void)::madvise(data, size, MADV_HUGEPAGE);                     // refused: MADV_HUGEPAGE
  (void)info.st_mtim;                                             // refused: st_mtim
  (void)POSIX_SPAWN_USEVFORK;                                     // refused: POSIX_SPAWN_USEVFORK
}
