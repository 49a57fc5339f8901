// Darwin's <sys/kern_control.h> for the Darwin API check: the user-space side of kernel control sockets, as Apple
// documents it (kern_control(9), the Network Kernel Extensions guide).
#ifndef TOVRA_DARWIN_SYS_KERN_CONTROL_H
#define TOVRA_DARWIN_SYS_KERN_CONTROL_H

#include <sys/ioctl.h>
#include <sys/types.h>

#define KEV_CTL_SUBCLASS 2
#define MAX_KCTL_NAME 96

struct ctl_info {
  u_int32_t ctl_id;
  char ctl_name[MAX_KCTL_NAME];
};

struct sockaddr_ctl {
  u_char sc_len;
  u_char sc_family;
  u_int16_t ss_sysaddr;
  u_int32_t sc_id;
  u_int32_t sc_unit;
  u_int32_t sc_reserved[5];
};

#define CTLIOCGCOUNT _IOR('N', 2, int)
#define CTLIOCGINFO _IOWR('N', 3, struct ctl_info)

#endif
