/*
 * Replaces files through a temporary and a rename, with small helpers for reading, deleting and
 * naming files. replace_file hands its options to write_temp, which creates, fills and closes the
 * temporary, and renames it only after that succeeded. Both resolve relative paths against
 * options.dir, so temporary and target must be given relative to the same directory.
 */
#include "tun/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/read_file.hpp"

namespace tovra::cli {
namespace {

// Owns one descriptor and closes it on scope exit, which covers the early error returns in
// write_temp. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind so that the destructor skips the descriptor; write_temp uses this to close it
  // itself and see the error close reports.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered: if 4 of 10 are taken, the view shrinks to the
    // remaining 6 and the loop goes on.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // Without this return, a write that makes no progress would repeat forever.
    if (n == 0) return fail(Error::io(IoKind::write_zero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_temp(const std::filesystem::path& temp, std::string_view bytes, const AtomicWrite& options) {
  mode_t mode = options.mode.value_or(0666);
  if (::unlinkat(options.dir, temp.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  int raw = ::openat(options.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (raw < 0) return fail(Error::from_errno(errno));
  Fd fd(raw);
  // The umask may have taken bits away at creation: set the mode asked for exactly.
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(Error::from_errno(errno));
  if (options.owner && ::fchown(fd.get(), options.owner->uid, options.owner->gid) != 0) {
    return fail(Error::from_errno(errno));
  }
  TOVRA_TRY(write_all(fd.get(), bytes));
  if (options.sync && ::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
  // The descriptor is gone after close() whatever it returns; EINTR is no failure of the write.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& options) {
  if (auto st = write_temp(options.temp, bytes, options); !st) {
    ::unlinkat(options.dir, options.temp.c_str(), 0);
    return st;
  }
  if (::renameat(options.dir, options.temp.c_str(), options.dir, target.c_str()) != 0) {
    // Saved first because the unlinkat below may overwrite errno, and the caller needs the
    // rename's error.
    int err = errno;
    ::unlinkat(options.dir, options.temp.c_str(), 0);
    return fail(Error::from_errno(err));
  }
  return {};
}

std::string file_stem(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  // Only the last dot counts: "a.b.json" gives "a.b", while ".profile" stays whole because its dot
  // is at position 0.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  return path.parent_path() / fmt::format("{}.{}", file_stem(path), extension);
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path, size_t max_size) {
  return read_regular_file(path.string(), {.max_size = max_size, .follow_links = true, .dir_fd = AT_FDCWD});
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace tovra::cli
