#include "tun/spawn_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::cli {

int make_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

short platform_spawn_flags() { return 0; }

// glibc clears close-on-exec on a dup2 of a descriptor onto itself, as POSIX asks of that spawn action.
int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd) {
  return posix_spawn_file_actions_adddup2(actions, fd, fd);
}

}  // namespace tovra::cli
