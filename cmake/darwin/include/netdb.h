// <netdb.h> as Darwin has it, for the Darwin API check: Darwin's getipnodebyname(3) family, which Boost.Asio
// uses there, and without glibc's reentrant and asynchronous lookups.
#ifndef TOVRA_DARWIN_NETDB_H
#define TOVRA_DARWIN_NETDB_H

#include_next <netdb.h>

extern "C" {
struct hostent* getipnodebyaddr(const void* src, size_t len, int af, int* error_num);
struct hostent* getipnodebyname(const char* name, int af, int flags, int* error_num);
void freehostent(struct hostent* ptr);
}

#pragma GCC poison gethostbyname_r gethostbyname2_r gethostbyaddr_r getaddrinfo_a gai_suspend

#endif
