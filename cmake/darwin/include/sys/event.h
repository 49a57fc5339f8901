// Darwin's <sys/event.h> for the Darwin API check: kqueue(2) as its man page gives it. Boost.Asio's kqueue
// reactor, which Asio picks on Darwin, is compiled against this.
#ifndef TOVRA_DARWIN_SYS_EVENT_H
#define TOVRA_DARWIN_SYS_EVENT_H

#include <stdint.h>
#include <time.h>

// The pair of ident and filter names a registration; kqueue hands udata back untouched with the
// event.
struct kevent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

// kevp is evaluated once into ev_, so EV_SET(&changes[n++], ...) advances n once, and the do/while
// (0) keeps the macro one statement under an unbraced if.
#define EV_SET(kevp, a, b, c, d, e, f) \
  do {                                 \
    struct kevent* ev_ = (kevp);       \
    ev_->ident = (a);                  \
    ev_->filter = (b);                 \
    ev_->flags = (c);                  \
    ev_->fflags = (d);                 \
    ev_->data = (e);                   \
    ev_->udata = (f);                  \
  } while (0)

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_AIO (-3)
#define EVFILT_VNODE (-4)
#define EVFILT_PROC (-5)
#define EVFILT_SIGNAL (-6)
#define EVFILT_TIMER (-7)
#define EVFILT_MACHPORT (-8)
#define EVFILT_FS (-9)
#define EVFILT_USER (-10)
#define EVFILT_VM (-12)
#define EVFILT_EXCEPT (-15)

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_RECEIPT 0x0040
#define EV_DISPATCH 0x0080
// Covers the four top bits: 0x1000 | 0x2000 | 0x4000 | 0x8000 = 0xF000.
#define EV_SYSFLAGS 0xF000
#define EV_FLAG0 0x1000
#define EV_FLAG1 0x2000
#define EV_EOF 0x8000
#define EV_ERROR 0x4000
#define EV_POLL EV_FLAG0
#define EV_OOBAND EV_FLAG1

#define NOTE_TRIGGER 0x01000000
#define NOTE_LOWAT 0x00000001
#define NOTE_EXIT 0x80000000

extern "C" {
int kqueue(void);
// Applies changelist first, then collects up to nevents events; a null timeout waits indefinitely.
// The function and the struct share a name, so the type must be written struct kevent.
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);
}

#endif
