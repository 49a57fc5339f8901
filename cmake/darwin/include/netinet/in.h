// <netinet/in.h> as Darwin has it, for the Darwin API check: with IP_BOUND_IF, Darwin's way to bind a socket to
// an interface, and without Linux's own IP options.
#ifndef TOVRA_DARWIN_NETINET_IN_H
#define TOVRA_DARWIN_NETINET_IN_H

#include_next <netinet/in.h>

#define IP_RECVIF 20
#define IP_BOUND_IF 25
#define IP_DONTFRAG 28
#define IPV6_BOUND_IF 125

#undef IP_FREEBIND
#undef IP_TRANSPARENT
#undef IP_MTU_DISCOVER
#undef IP_RECVERR
#undef SOL_IP
#pragma GCC poison SOL_IP IP_FREEBIND IP_TRANSPARENT IP_MTU_DISCOVER IP_RECVERR

#endif
