// Files that must never be seen half-written: the bytes go to a temporary file on the target's file system
// (beside the target, or in a private directory below the target's where readers of that directory must not
// see it, as for the resolver files), which then takes the target's place with one rename. On any failure the target is
// untouched and the temporary file is removed.
//
// The temporary file is always new: whatever stood at its name (a leftover of an earlier run, a link put there
// by someone else) is removed first, and the file is created exclusively, so root never writes through a name
// it did not just make. Its mode and owner are set on the open file before the rename. A symlink at the target
// is replaced itself; what it pointed to is not touched.
//
// Reading takes regular files only, up to a size limit that fits the file's kind (base/read_file.hpp).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovra::cli {

struct FileOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;

  bool operator==(const FileOwner&) const = default;
};

struct AtomicWrite {
  // Relative target and temporary paths start here: an open directory, so that a directory swapped for a link
  // after it was opened and checked is not written into. AT_FDCWD: the working directory.
  int dir = AT_FDCWD;
  std::filesystem::path temp;      // the temporary file, on the target's file system
  std::optional<mode_t> mode;      // the file's mode; absent: the default (0666 less the umask)
  bool sync = false;               // flush the bytes to stable storage before the rename
  std::optional<FileOwner> owner;  // hand the file to this user and group; absent: the writing process's
};

// Writes bytes to options.temp and renames it onto target. Errors are the operating system's, without
// context.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& options);

// The path with its extension (the text after the last dot of the file name, when the name has a dot that
// is not its first character) replaced by `extension`, or with "." and `extension` appended when it has
// none: /var/db/a.json with "tmp.7" is /var/db/a.tmp.7, /etc/resolver/ru with "x" is /etc/resolver/ru.x.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);
// The file name without the extension that with_extension replaces: "a" for /var/db/a.json, "ru" for ru.
std::string file_stem(const std::filesystem::path& path);

// The whole file, or absent when it does not exist. Errors: those of read_regular_file (base/read_file.hpp), a
// symbolic link followed.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path, size_t max_size);

// Deletes the file; a file that is not there is no error.
Status remove_file(const std::filesystem::path& path);

}  // namespace tovra::cli
