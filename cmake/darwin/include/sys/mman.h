// <sys/mman.h> as Darwin has it, for the Darwin API check: mincore(2) takes a char vector, madvise(2) has
// Darwin's advice values (MADV_FREE_REUSABLE gives pages back; MADV_DONTNEED is only a hint there), and Linux's
// own names are errors.
#ifndef TOVRA_DARWIN_SYS_MMAN_H
#define TOVRA_DARWIN_SYS_MMAN_H

#define mincore tovra_linux_mincore
#include_next <sys/mman.h>
#undef mincore

extern "C" int mincore(const void* addr, size_t len, char* vec);

// What mincore reports for each page.
#define MINCORE_INCORE 0x1
#define MINCORE_REFERENCED 0x2
#define MINCORE_MODIFIED 0x4
#define MINCORE_REFERENCED_OTHER 0x8
#define MINCORE_MODIFIED_OTHER 0x10

#undef MADV_FREE
#undef MADV_PAGEOUT
#define MADV_FREE 5
#define MADV_ZERO_WIRED_PAGES 6
#define MADV_FREE_REUSABLE 7
#define MADV_FREE_REUSE 8
#define MADV_CAN_REUSE 9
#define MADV_PAGEOUT 10

#undef MADV_REMOVE
#undef MADV_DONTFORK
#undef MADV_DOFORK
#undef MADV_MERGEABLE
#undef MADV_UNMERGEABLE
#undef MADV_HUGEPAGE
#undef MADV_NOHUGEPAGE
#undef MADV_DONTDUMP
#undef MADV_DODUMP
#undef MADV_WIPEONFORK
#undef MADV_KEEPONFORK
#undef MADV_COLD
#undef MAP_POPULATE
#undef MAP_HUGETLB
#undef MAP_LOCKED
#undef MAP_FIXED_NOREPLACE
#pragma GCC poison MADV_REMOVE MADV_DONTFORK MADV_DOFORK MADV_MERGEABLE MADV_UNMERGEABLE MADV_HUGEPAGE
#pragma GCC poison MADV_NOHUGEPAGE MADV_DONTDUMP MADV_DODUMP MADV_WIPEONFORK MADV_KEEPONFORK MADV_COLD
#pragma GCC poison MAP_POPULATE MAP_HUGETLB MAP_LOCKED MAP_FIXED_NOREPLACE mremap memfd_create

#endif
