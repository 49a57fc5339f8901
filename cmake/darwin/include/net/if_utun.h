// Darwin's <net/if_utun.h> for the Darwin API check: the utun kernel control and its socket options.
#ifndef TOVRA_DARWIN_NET_IF_UTUN_H
#define TOVRA_DARWIN_NET_IF_UTUN_H

#define UTUN_CONTROL_NAME "com.apple.net.utun_control"

#define UTUN_OPT_FLAGS 1
#define UTUN_OPT_IFNAME 2
#define UTUN_OPT_EXT_IFDATA_STATS 3
#define UTUN_OPT_INC_IFDATA_STATS_IN 4
#define UTUN_OPT_INC_IFDATA_STATS_OUT 5

#endif
