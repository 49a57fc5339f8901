// <sys/stat.h> as Darwin has it, for the Darwin API check: struct stat's times are st_atimespec, st_mtimespec
// and st_ctimespec; Linux's st_atim, st_mtim, st_ctim and statx are errors.
#ifndef TOVRA_DARWIN_SYS_STAT_H
#define TOVRA_DARWIN_SYS_STAT_H

#include_next <sys/stat.h>

#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim

#pragma GCC poison st_atim st_mtim st_ctim statx

#endif
