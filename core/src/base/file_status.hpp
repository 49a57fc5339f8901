// What a file's status says, read the same way on every platform. One file per platform
// (file_status_macos.cpp, file_status_linux.cpp), as the two name the fields of struct stat differently.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tovra {

// The time of the file's last modification, in nanoseconds since the epoch.
int64_t modified_ns(const struct stat& info);

}  // namespace tovra
