/*
 * Joins the seconds and nanoseconds of st_mtimespec into one 64-bit count.
 */
#include "base/file_status.hpp"

namespace tovra {

int64_t modified_ns(const struct stat& info) {
  return int64_t{info.st_mtimespec.tv_sec} * 1'000'000'000 + info.st_mtimespec.tv_nsec;
}

}  // namespace tovra
