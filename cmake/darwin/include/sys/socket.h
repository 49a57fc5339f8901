// <sys/socket.h> as Darwin has it, for the Darwin API check: the C library's header with Darwin's additions
// (the system domain, SO_NOSIGPIPE) and Linux's own names made errors.
#ifndef TOVRA_DARWIN_SYS_SOCKET_H
#define TOVRA_DARWIN_SYS_SOCKET_H

#include_next <sys/socket.h>

#define AF_SYSTEM 32
#define PF_SYSTEM AF_SYSTEM

#define SO_NREAD 0x1020
#define SO_NOSIGPIPE 0x1022
#define SO_NWRITE 0x1024
#define SO_LINGER_SEC 0x1080

#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef MSG_MORE
#undef MSG_CMSG_CLOEXEC
#undef MSG_FASTOPEN
#undef MSG_ZEROCOPY
#undef SO_BINDTODEVICE
#undef SO_BINDTOIFINDEX
#undef SO_PEERCRED
#undef SO_MARK
#pragma GCC poison accept4 recvmmsg sendmmsg SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL MSG_MORE MSG_CMSG_CLOEXEC
#pragma GCC poison MSG_FASTOPEN MSG_ZEROCOPY SO_BINDTODEVICE SO_BINDTOIFINDEX SO_PEERCRED SO_MARK

#endif
