// Darwin's <sys/random.h> for the Darwin API check: getentropy(2) and nothing else. Linux's getrandom and its
// flags do not exist there.
#ifndef TOVRA_DARWIN_SYS_RANDOM_H
#define TOVRA_DARWIN_SYS_RANDOM_H

#include <stddef.h>

extern "C" int getentropy(void* buffer, size_t size);

#pragma GCC poison getrandom GRND_NONBLOCK GRND_RANDOM

#endif
