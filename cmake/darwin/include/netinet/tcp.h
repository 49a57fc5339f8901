// <netinet/tcp.h> as Darwin has it, for the Darwin API check: Darwin's TCP options (TCP_KEEPALIVE is the idle
// time before keepalive probes; TCP_RXT_CONNDROPTIME and TCP_CONNECTIONTIMEOUT bound retransmission and connect
// time), and Linux's own options (TCP_KEEPIDLE, TCP_USER_TIMEOUT, TCP_INFO, ...) made errors.
#ifndef TOVRA_DARWIN_NETINET_TCP_H
#define TOVRA_DARWIN_NETINET_TCP_H

#include_next <netinet/tcp.h>

#undef TCP_NODELAY
#undef TCP_MAXSEG
#undef TCP_KEEPINTVL
#undef TCP_KEEPCNT
#undef TCP_FASTOPEN
#undef TCP_NOTSENT_LOWAT
#define TCP_NODELAY 0x01
#define TCP_MAXSEG 0x02
#define TCP_NOPUSH 0x04
#define TCP_NOOPT 0x08
#define TCP_KEEPALIVE 0x10
#define TCP_CONNECTIONTIMEOUT 0x20
#define PERSIST_TIMEOUT 0x40
#define TCP_RXT_CONNDROPTIME 0x80
#define TCP_RXT_FINDROP 0x100
#define TCP_KEEPINTVL 0x101
#define TCP_KEEPCNT 0x102
#define TCP_SENDMOREACKS 0x103
#define TCP_ENABLE_ECN 0x104
#define TCP_FASTOPEN 0x105
#define TCP_CONNECTION_INFO 0x106
#define TCP_NOTSENT_LOWAT 0x201

#undef TCP_KEEPIDLE
#undef TCP_USER_TIMEOUT
#undef TCP_INFO
#undef TCP_CORK
#undef TCP_QUICKACK
#undef TCP_CONGESTION
#undef TCP_DEFER_ACCEPT
#undef TCP_SYNCNT
#undef TCP_LINGER2
#undef TCP_WINDOW_CLAMP
#undef SOL_TCP
#pragma GCC poison TCP_KEEPIDLE TCP_USER_TIMEOUT TCP_INFO tcp_info TCP_CORK TCP_QUICKACK TCP_CONGESTION
#pragma GCC poison TCP_DEFER_ACCEPT TCP_SYNCNT TCP_LINGER2 TCP_WINDOW_CLAMP SOL_TCP

#endif
