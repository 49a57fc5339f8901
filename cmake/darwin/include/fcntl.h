// <fcntl.h> as Darwin has it, for the Darwin API check: the C library's header with Darwin's commands and
// flags, and Linux's own names made errors.
#ifndef TOVRA_DARWIN_FCNTL_H
#define TOVRA_DARWIN_FCNTL_H

#include_next <fcntl.h>

#define O_EVTONLY 0x00008000
#define O_SYMLINK 0x00200000
#define F_NOCACHE 48
#define F_GETPATH 50
#define F_FULLFSYNC 51

#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_DIRECT
#undef O_LARGEFILE
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#pragma GCC poison O_PATH O_TMPFILE O_NOATIME O_DIRECT O_LARGEFILE F_SETPIPE_SZ F_GETPIPE_SZ
#pragma GCC poison fallocate posix_fallocate posix_fadvise splice tee vmsplice sync_file_range

#endif
