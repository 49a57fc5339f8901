/*
 * Builds and parses the names of temporary files, and deletes those whose writer has died. What
 * temp_path prints must stay what parse_temp_name accepts, or leftovers would no longer be found.
 * remove_stale_temps opens the directory and hands its descriptor to remove_stale_temps_at, which
 * parses the entries, consults the caller's filter and the process table, and unlinks relative to
 * that descriptor.
 */
#include "tun/temp_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "tun/files.hpp"
#include "tun/unique_fd.hpp"

namespace tovra::cli {
namespace {

// A decimal number as the writer prints it: digits only, no leading zero, within max.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  // from_chars stops at the first character that is not a digit, so end must reach the end of the
  // text: 51x stops at x and is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Signal 0 delivers nothing and only checks the pid; EPERM means that the process exists but may
// not be signalled by this one. parse_temp_name refuses pid 0, which kill would take as the
// caller's own process group.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::filesystem::path temp_path(const std::filesystem::path& target, const TempPattern& pattern, uint64_t n) {
  const std::string extension = pattern.counter ? fmt::format("{}{}-{}", pattern.tag, ::getpid(), n)
                                                : fmt::format("{}{}", pattern.tag, ::getpid());
  return with_extension(target, extension);
}

std::optional<TempName> parse_temp_name(std::string_view name, const TempPattern& pattern) {
  const std::string marker = fmt::format(".{}", pattern.tag);
  // The last marker counts, so a stem may contain the tag itself. With tag "tmp." and no counter,
  // a.tmp.512 gives at = 1, stem a and pid 512.
  const size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view numbers = name.substr(at + marker.size());
  std::string_view pid_text = numbers;
  if (pattern.counter) {
    const size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || !parse_decimal(numbers.substr(dash + 1), UINT64_MAX)) return std::nullopt;
    pid_text = numbers.substr(0, dash);
  }
  // The bound keeps the cast to pid_t below from changing the number into some other process's id.
  auto pid = parse_decimal(pid_text, static_cast<uint64_t>(std::numeric_limits<pid_t>::max()));
  if (!pid || *pid == 0) return std::nullopt;
  return TempName{std::string(name.substr(0, at)), static_cast<pid_t>(*pid)};
}

Status remove_stale_temps(const std::filesystem::path& dir, const TempPattern& pattern,
                          const std::function<bool(std::string_view stem)>& ours, bool follow_link) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!fd) {
    if (errno == ENOENT || (!follow_link && (errno == ELOOP || errno == ENOTDIR))) return {};
    return fail(Error::from_errno(errno).context(dir.string()));
  }
  return with_context(remove_stale_temps_at(fd.get(), pattern, ours), dir.string());
}

Status remove_stale_temps_at(int dir_fd, const TempPattern& pattern,
                             const std::function<bool(std::string_view stem)>& ours) {
  // closedir closes the duplicate, so the caller's dir_fd stays open. Both share one read
  // position; without the rewind, a directory already listed through dir_fd would seem to have no
  // entries.
  DIR* listing = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return fail(Error::from_errno(errno));
  ::rewinddir(listing);
  Status first;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    auto temp = parse_temp_name(name, pattern);
    if (!temp || !ours(temp->stem) || temp->pid == self || process_exists(temp->pid)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // ENOENT means that the file went away after the listing, which is the result wanted. first
    // tests true until a failure is stored, so later failures do not replace it.
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT && first) {
      first = fail(Error::from_errno(errno).context(fmt::format("remove {}", name)));
    }
  }
  ::closedir(listing);
  return first;
}

}  // namespace tovra::cli
