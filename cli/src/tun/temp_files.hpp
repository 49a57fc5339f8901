// The temporary files of the atomic writes (tun/files.hpp): their names, and the removal of those that a
// writer killed between creating and renaming one left behind.
//
// A temporary name is the target's name with its extension replaced (with_extension) by "{tag}{pid}", or by
// "{tag}{pid}-{n}" with a counter for writers that may write one target from several threads at once; pid is
// the writing process's id, both numbers in decimal without leading zeros. Each writer has its pattern (tag,
// counter), and stale files are found by exactly that form and nothing wider: /var/db/tovra-net-restore.json
// with ("tmp.", no counter) is written through /var/db/tovra-net-restore.tmp.{pid}.
//
// A temporary file is stale when its writer is gone: no process has its pid. The file of a live process is
// kept, also when its pid now belongs to another program (it goes once that process is gone too), and so is
// a file of this very process (another of its threads may be writing it). Only regular files are removed,
// by their name in the directory that was opened: a symlink is never followed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovra::cli {

struct TempPattern {
  std::string_view tag;  // between the target's stem and the pid
  bool counter = false;  // "-{n}" after the pid
};

// The temporary file beside target that this process writes it through; n is the counter's value (ignored
// without a counter).
std::filesystem::path temp_path(const std::filesystem::path& target, const TempPattern& pattern, uint64_t n = 0);

// A name of the pattern: the target's stem and the writer's pid. None for any other name.
struct TempName {
  std::string stem;
  pid_t pid = 0;
};
std::optional<TempName> parse_temp_name(std::string_view name, const TempPattern& pattern);

// Removes from dir the stale regular files of the pattern whose stem `ours` accepts. A directory that does not
// exist holds none; with follow_link false, neither does a symbolic link at dir's last component (nor what is
// not a directory), which is then not followed. Error: the first failure to read the directory or to remove a
// file, with the path as context; the other files are still tried.
Status remove_stale_temps(const std::filesystem::path& dir, const TempPattern& pattern,
                          const std::function<bool(std::string_view stem)>& ours, bool follow_link = true);
// The same in a directory already open.
Status remove_stale_temps_at(int dir_fd, const TempPattern& pattern,
                             const std::function<bool(std::string_view stem)>& ours);

}  // namespace tovra::cli
