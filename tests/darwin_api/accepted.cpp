// The Darwin API the client uses, as scripts/check-darwin-api declares it: this must compile without a
// diagnostic (scripts/check-darwin-api --self-test).
#include <fcntl.h>
#include <net/if_utun.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/event.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <AvailabilityMacros.h>

#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/asio/io_context.hpp>

// After io_context.hpp: included alone, the reactor header misses the scheduler it implements.
#include <boost/asio/detail/reactor.hpp>

#if !defined(__APPLE__) || !defined(__MACH__) || defined(__linux__)
#error "not the Darwin view: __APPLE__ and __MACH__ must be defined, __linux__ not"
#endif
#if !defined(BOOST_ASIO_HAS_KQUEUE) || defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_EVENTFD)
#error "Boost.Asio must run on kqueue here, as on Darwin"
#endif
// Checks the type Asio actually selected and not just its feature macros, so the build stops if
// another reactor is chosen.
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::kqueue_reactor>);

// Opens a utun interface and writes its name into the caller's 16-byte array; the result is the
// descriptor, or -1. The order is fixed: the control's name is resolved to an id, connecting with
// that id creates the interface, and only then does it have a name to read.
int utun(char (&name)[16]) {
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) return -1;
  sockaddr_ctl address{};
  address.sc_len = sizeof address;
  address.sc_family = AF_SYSTEM;
  address.ss_sysaddr = AF_SYS_CONTROL;
  address.sc_id = info.ctl_id;
  // Unit 0 lets the kernel choose the next free interface number.
  address.sc_unit = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return -1;
  socklen_t length = sizeof name;
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &length) < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void tune(int fd, unsigned index) {
  // One value serves two meanings: 20 seconds for the time options, but 20 probes for TCP_KEEPCNT.
  int on = 1, secs = 20;
  ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_CONNECTIONTIMEOUT, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &secs, sizeof secs);
}

long pages(void* data, size_t size, const char* path) {
  // Darwin's mincore takes a char vector, with one entry per page, so size may span at most four
  // pages.
  char resident[4];
  if (::mincore(data, size, resident) != 0 || !(resident[0] & MINCORE_INCORE)) return -1;
  ::madvise(data, size, MADV_FREE_REUSABLE);
  ::madvise(data, size, MADV_FREE_REUSE);
  unsigned char key[32];
  if (::getentropy(key, sizeof key) != 0) return -1;
  struct stat info {};
  if (::stat(path, &info) != 0) return -1;
  return info.st_mtimespec.tv_nsec;
}

int events(int fd) {
  int kq = ::kqueue();
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  struct kevent event;
  timespec zero{};
  // Registers the change and polls in one call. The zero timeout makes it return at once with the
  // number of events, 0 or 1, or -1 on error.
  return ::kevent(kq, &change, 1, &event, 1, &zero);
}

int spawn(const char* path, char* const argv[], char* const envp[], int keep) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addinherit_np(&actions, keep);
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSID | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  // Under POSIX_SPAWN_CLOEXEC_DEFAULT the child gets only descriptors named in the file actions,
  // which is why keep is added there. The result is 0 or an error number, not -1.
  return ::posix_spawn(&pid, path, &actions, &attr, argv, envp);
}

int wait_relative(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  // A duration of one second from now, not a point in time as pthread_cond_timedwait expects. The
  // caller must hold the mutex.
  timespec in{1, 0};
  return ::pthread_cond_timedwait_relative_np(cond, mutex, &in);
}

int lookup(const char* name) {
  int error = 0;
  hostent* host = ::getipnodebyname(name, AF_INET, 0, &error);
  if (host != nullptr) ::freehostent(host);
  // Stays 0 when the name was found; otherwise getipnodebyname has stored its error code here.
  return error;
}

static_assert(MAC_OS_X_VERSION_MIN_REQUIRED == 110000, "the deployment target is macOS 11");

std::string text(double value) {
  std::ostringstream out;
  // Default stream formatting keeps six significant digits, so 0.1234567 becomes 0.123457.
  out << value;
  return out.str();
}
