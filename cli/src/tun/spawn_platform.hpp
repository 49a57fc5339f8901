// Internal to the process runner: how a child started by posix_spawn keeps one descriptor of this process
// that is marked close-on-exec here. One file per platform (spawn_inherit_macos.cpp, spawn_inherit_linux.cpp).
#pragma once

#include <spawn.h>

namespace tovra::cli {

// Adds to `actions` what makes the child inherit `fd` under the same number; 0 or an errno value.
int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd);

}  // namespace tovra::cli
