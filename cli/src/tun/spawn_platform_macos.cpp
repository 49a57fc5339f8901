#include "tun/spawn_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::cli {

// There is no pipe2 here. Between the pipe and the fcntl calls another thread's child could inherit the ends,
// were every child not started with POSIX_SPAWN_CLOEXEC_DEFAULT (below).
int make_cloexec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

// Every descriptor that no spawn action names is closed in the child.
short platform_spawn_flags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

// Under POSIX_SPAWN_CLOEXEC_DEFAULT the inherit action is what keeps this descriptor open.
int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd) {
  return posix_spawn_file_actions_addinherit_np(actions, fd);
}

}  // namespace tovra::cli
