/*
 * Reads a file in two looks: check_kind judges the path's status before the open, then judges the
 * opened descriptor, and the bytes come from that descriptor alone. Both looks fill the same
 * status structure, so after the second one it describes the opened file and its size. The content
 * is then gathered in chunks until end of file, an error or the size limit.
 */
#include "base/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovra {
namespace {

Status check_kind(const struct stat& st, const FileLimits& limits) {
  if (limits.accept) TOVRA_TRY(limits.accept(st));
  if (S_ISLNK(st.st_mode)) return fail("symbolic link not followed");
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limits.max_size) {
    return fail("larger than {} bytes", limits.max_size);
  }
  return {};
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::string& path, const FileLimits& limits) {
  struct stat st {};
  if (::fstatat(limits.dir_fd, path.c_str(), &st, limits.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::from_errno(errno));
  }
  TOVRA_TRY(check_kind(st, limits));

  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (limits.follow_links ? 0 : O_NOFOLLOW);
  int raw = ::openat(limits.dir_fd, path.c_str(), flags);
  if (raw < 0) {
    // Removed since the first look: absent, as if it had never been there.
    if (errno == ENOENT) return std::optional<std::string>();
    // A link put at the path after the first look fails the open with ELOOP, so it gets
    // check_kind's text. When links are followed, ELOOP stays a system error.
    if (errno == ELOOP && !limits.follow_links) return fail("symbolic link not followed");
    return fail(Error::from_errno(errno));
  }
  OwnedFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  TOVRA_TRY(check_kind(st, limits));

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    // One byte more than the limit allows tells a file that grew past it.
    size_t want = std::min(sizeof buf, limits.max_size + 1 - out.size());
    // With max_size 10000 a full first read takes 8192 bytes and the next asks for 1809; getting
    // them all makes 10001, which fails below. A request for 0 bytes would look like end of file.
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limits.max_size) return fail("larger than {} bytes", limits.max_size);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace tovra
