/*
 * Walks an absolute path with lstat, expanding symlinks by hand, and stops at the first entry that
 * someone other than root could change. Two lists carry the walk: pending holds the names still to
 * visit, resolved the real entries reached so far. A symlink's target is split and put in front of
 * pending, so its parts go through the same loop and the same check.
 */
#include "tun/root_only_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tovra::cli {
namespace {

// As the kernel allows (MAXSYMLINKS on Linux and macOS alike).
constexpr int kMaxSymlinks = 40;
// The longest symlink target taken (PATH_MAX on Linux, above macOS's 1024).
constexpr size_t kMaxLink = 4096;

// "/usr//./bin/" gives usr and bin. ".." is kept, because what it leads to depends on the symlinks
// resolved before it.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Status check_entry(const std::string& shown, const struct stat& st) {
  if (st.st_uid != 0) return fail("{} is owned by user {}, not root", shown, st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("{} is writable by group or others (mode {:04o})", shown, st.st_mode & 07777);
  }
  return {};
}

}  // namespace

Status check_root_only_path(std::string_view path) {
  if (!path.starts_with('/')) return fail("{} is not an absolute path", path);
  struct stat st {};
  if (::lstat("/", &st) != 0) return fail(Error::from_errno(errno).context("/"));
  TOVRA_TRY(check_entry("/", st));

  std::vector<std::string> resolved;  // the components reached so far, none of them a symlink
  auto joined = [&] {
    std::string out;
    for (const std::string& name : resolved) out += "/" + name;
    return out.empty() ? std::string("/") : out;
  };
  auto names = components(path);
  std::deque<std::string> pending(names.begin(), names.end());
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      // At "/" a ".." stays there, as in the kernel. Elsewhere the parent was checked when it was
      // pushed, so no new lstat is needed.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(name));
    const std::string here = joined();
    if (::lstat(here.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return fail(Error::from_errno(errno).context(here));
    }
    if (!S_ISLNK(st.st_mode)) {
      TOVRA_TRY(check_entry(here, st));
      continue;
    }
    // The count covers the whole walk, so a loop of links ends at the 41st.
    if (++links > kMaxSymlinks) return fail("too many symbolic links in {}", path);
    std::string target(kMaxLink, '\0');
    ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n < 0) return fail(Error::from_errno(errno).context(here));
    // readlink cuts a long target without an error, so a full buffer may hold only part of it;
    // 4095 bytes is the longest target accepted.
    if (static_cast<size_t>(n) == target.size()) return fail(Error::from_errno(ENAMETOOLONG).context(here));
    target.resize(static_cast<size_t>(n));
    resolved.pop_back();  // the link's target takes its place
    // A relative target continues from the link's own directory: for /var/run with var leading to
    // private/var, pending becomes private, var, run.
    if (target.starts_with('/')) resolved.clear();
    auto more = components(target);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return {};
}

}  // namespace tovra::cli
