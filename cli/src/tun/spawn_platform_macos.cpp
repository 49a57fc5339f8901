// Children start with POSIX_SPAWN_CLOEXEC_DEFAULT here, which closes every descriptor not named by an action:
// the inherit action names this one.
#include "tun/spawn_inherit.hpp"

namespace tovra::cli {

int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd) {
  return posix_spawn_file_actions_addinherit_np(actions, fd);
}

}  // namespace tovra::cli
