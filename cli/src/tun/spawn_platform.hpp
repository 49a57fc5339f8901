// Internal to the process runner: what differs per platform in starting a tool with posix_spawn. One file per
// platform (spawn_platform_macos.cpp, spawn_platform_linux.cpp).
#pragma once

#include <spawn.h>

namespace tovra::cli {

// A pipe whose both ends are close-on-exec: 0 or an errno value.
int make_cloexec_pipe(int fds[2]);

// The spawn flags this platform adds to the runner's own.
short platform_spawn_flags();

// Adds to `actions` what makes the child inherit `fd` under the same number; 0 or an errno value.
int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd);

}  // namespace tovra::cli
