// Darwin's <sys/sys_domain.h> for the Darwin API check: the system domain (PF_SYSTEM) and its protocols.
#ifndef TOVRA_DARWIN_SYS_SYS_DOMAIN_H
#define TOVRA_DARWIN_SYS_SYS_DOMAIN_H

#include <sys/socket.h>
#include <sys/types.h>

#define SYSPROTO_EVENT 1
#define SYSPROTO_CONTROL 2
#define AF_SYS_CONTROL 2

struct sockaddr_sys {
  u_char ss_len;
  u_char ss_family;
  u_int16_t ss_sysaddr;
  u_int32_t ss_reserved[7];
};

#endif
