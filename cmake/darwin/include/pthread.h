// <pthread.h> as Darwin has it, for the Darwin API check: the C library's header with Darwin's relative-time
// condition wait, which Boost.Asio's events use there.
#ifndef TOVRA_DARWIN_PTHREAD_H
#define TOVRA_DARWIN_PTHREAD_H

#include_next <pthread.h>

extern "C" int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                                  const struct timespec* reltime);

#endif
