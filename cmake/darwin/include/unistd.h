// <unistd.h> as Darwin has it, for the Darwin API check: the C library's header without Linux's own calls.
// getentropy is declared by <sys/random.h> there, not here.
#ifndef TOVRA_DARWIN_UNISTD_H
#define TOVRA_DARWIN_UNISTD_H

#define getentropy tovra_linux_unistd_getentropy
#include_next <unistd.h>
#undef getentropy

// Darwin claims POSIX.1-2001 (Boost.Asio reads this to decide whether MSG_NOSIGNAL exists).
#undef _POSIX_VERSION
#define _POSIX_VERSION 200112L

#pragma GCC poison pipe2 dup3 gettid syncfs execvpe get_current_dir_name getresuid getresgid setresuid setresgid

#endif
