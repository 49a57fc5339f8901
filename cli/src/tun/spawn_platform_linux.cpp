// glibc clears close-on-exec on a dup2 of a descriptor onto itself, as POSIX asks of that spawn action.
#include "tun/spawn_inherit.hpp"

namespace tovra::cli {

int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd) {
  return posix_spawn_file_actions_adddup2(actions, fd, fd);
}

}  // namespace tovra::cli
