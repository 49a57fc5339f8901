// <spawn.h> as Darwin has it, for the Darwin API check: Darwin's spawn flags (POSIX_SPAWN_CLOEXEC_DEFAULT closes
// every descriptor the file actions do not name) and posix_spawn_file_actions_addinherit_np, and without glibc's
// own extensions.
#ifndef TOVRA_DARWIN_SPAWN_H
#define TOVRA_DARWIN_SPAWN_H

#include_next <spawn.h>

#undef POSIX_SPAWN_SETSID
#define POSIX_SPAWN_SETEXEC 0x0040
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#define POSIX_SPAWN_SETSID 0x0400
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* actions, int fd);

#undef POSIX_SPAWN_USEVFORK
#pragma GCC poison POSIX_SPAWN_USEVFORK posix_spawn_file_actions_addclosefrom_np
#pragma GCC poison posix_spawn_file_actions_addtcsetpgrp_np

#endif
