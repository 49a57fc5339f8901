// Reading a whole file whose path, or whatever stands at it, someone else may have chosen (the client runs as
// root and reads files in the user's directories and at paths the user names):
// - Only a regular file is read. The path is looked at before it is opened, so a device or a FIFO that stands
//   there then is never opened (opening some devices does something); the open file is looked at again, so
//   one put there in between is never read. The open never waits for a FIFO's writer.
// - Never more than `max_size` bytes: a bigger file is an error, found without reading it, also when it grows
//   while it is read.
// - With `follow_links` false a symbolic link at the last component of the path is refused, not followed.
// A relative path starts at the directory `dir_fd` (AT_FDCWD: the working directory).
// - `accept`, when given, judges the file by its status (an owner rule, say): it is asked about what stands at
//   the path before it is opened and again about the opened file, before the checks above, and an error it
//   returns ends the read and is returned as it is. What is read is what it accepted last.
//
// Errors, without context (callers add the file's path): the system's ("Permission denied (os error 13)"),
// "symbolic link not followed", "not a regular file", "larger than {max_size} bytes". None of them quotes the
// file's content.
#pragma once

#include <fcntl.h>

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tovra {

struct FileLimits {
  size_t max_size = 0;
  bool follow_links = true;
  int dir_fd = AT_FDCWD;
  std::function<Status(const struct stat&)> accept;
};

// The whole file, or absent when nothing is at the path.
Result<std::optional<std::string>> read_regular_file(const std::string& path, const FileLimits& limits);

}  // namespace tovra
