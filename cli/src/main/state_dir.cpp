/*
 * Finds the state directory and reads and replaces files in it through open directory descriptors
 * instead of repeated path lookups. Opening, writing and reading first split a path into parent
 * and last name, open the parent, and then open the name without following a link. The owner seen
 * on the open descriptor decides whether a write may go ahead and whom the new file belongs to.
 * Both write functions end in write_in, which clears leftovers and replaces the file in one step.
 */
#include "main/state_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/read_file.hpp"
#include "config/text.hpp"
#include "tun/tool_text.hpp"
#include "tun/unique_fd.hpp"

namespace tovra::cli {
namespace {

// Numbers the temporary files of this process, so two writes of the same file, even from different
// threads, do not share a temporary name.
std::atomic<uint64_t> g_temp_counter{0};

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// An unsigned 32-bit decimal number, "+" allowed in front.
std::optional<uint32_t> parse_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A second sign is refused: "+1000" gives 1000, while "+-1" and "++1" give none.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fit and use up the whole text: 4294967296 is out of range, and "1000x" stops
  // before the end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A variable that is set and valid UTF-8.
std::optional<std::string> text_var(const ProcessIdentity& who, std::string_view name) {
  // A value that is not UTF-8 is treated as unset, so resolve_state_dir goes on to its next
  // source.
  auto value = who.env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

Error os_error_with(int err, std::string context) { return Error::from_errno(err).context(std::move(context)); }

}  // namespace

ProcessIdentity ProcessIdentity::current() {
  return {
      .euid = ::geteuid(),
      .env = [](std::string_view name) -> std::optional<std::string> {
        // The copy supplies the terminating NUL that getenv needs and a string_view does not
        // promise.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .home_of = [](std::string_view user) -> std::optional<std::string> {
        // The strings of `entry` lie in this buffer, so the home directory is copied out before it
        // goes away. A record too large for it makes the call fail and counts as no home.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwnam_r(std::string(user).c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr) {
          return std::nullopt;
        }
        return std::string(found->pw_dir);
      },
  };
}

std::optional<FileOwner> ProcessIdentity::sudo_owner() const {
  // Without root the sudo variables mean nothing: a process with uid 1000 that sets SUDO_UID=0
  // still has 1000 as its invoking_uid.
  if (euid != 0) return std::nullopt;
  auto uid = parse_id(env("SUDO_UID"));
  if (!uid) return std::nullopt;
  return FileOwner{*uid, parse_id(env("SUDO_GID")).value_or(*uid)};
}

uint32_t ProcessIdentity::invoking_uid() const {
  auto owner = sudo_owner();
  return owner ? owner->uid : euid;
}

std::string state_path(std::string_view dir, std::string_view name) {
  // An empty `dir` gives just the name, so HOME set to an empty string leads to ".tovra" in the
  // working directory.
  return (std::filesystem::path(dir) / name).string();
}

std::string resolve_state_dir(std::span<const std::string> args, const ProcessIdentity& who) {
  // The bound leaves room for a value: "--state-dir" as the last argument is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--state-dir") continue;
    if (!is_blank(args[i + 1])) return args[i + 1];
    // Only the first "--state-dir" counts. When its value is blank, a later one is not looked at
    // and the environment decides.
    break;
  }
  if (auto home = text_var(who, "TOVRA_HOME"); home && !is_blank(*home)) return *home;
  if (who.euid == 0) {
    auto user = text_var(who, "SUDO_USER");
    // Under sudo HOME may name root's home or the user's, so the user database is asked about
    // SUDO_USER. When it gives no usable home, HOME is still tried below.
    if (user && !user->empty() && *user != "root") {
      auto home = who.home_of(*user);
      if (home && !home->empty() && is_valid_utf8(*home)) return state_path(*home, ".tovra");
    }
  }
  if (auto home = text_var(who, "HOME")) return state_path(*home, ".tovra");
  if (auto profile = text_var(who, "USERPROFILE")) return state_path(*profile, ".tovra");
  return ".tovra";
}

// Succeeds without touching the descriptor when there is no sudo user.
Status chown_to_sudo_user(int fd, const ProcessIdentity& who) {
  auto owner = who.sudo_owner();
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return fail(Error::from_errno(errno));
  return {};
}

namespace {

// A directory named by a path, as the directory it stands in and its name there: "a/b/" and "a/b" are "a"
// and "b", "b" is "." and "b", "/" is "/" and ".".
struct DirName {
  std::filesystem::path parent;
  std::string name;
};

// The last component must stand alone, because O_NOFOLLOW guards only that one. When no name is
// left, "." is used, which openat accepts and for which mkdirat reports EEXIST, so "/" and the
// empty path need no special case in the callers.
DirName split_dir(const std::string& dir) {
  std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();  // "a/b/" is "a/b"
  if (!path.has_filename()) return {path.empty() ? "." : path, "."};
  return {path.has_parent_path() ? path.parent_path() : ".", path.filename().string()};
}

// The directory `name` in the open directory `parent`, opened without following a link at that name.
UniqueFd open_dir_at(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Called after open_dir_at has failed, only to choose the wording of the error; the refusal itself
// comes from O_NOFOLLOW.
bool is_link_at(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error link_refused(std::string_view what, const std::string& dir) {
  return Error::fmt("{} {} is a symbolic link, not a directory", what, dir);
}

// Whether root may work in a directory with this owner: root's own, or the invoking user's.
Status check_dir_owner(const struct stat& st, const ProcessIdentity& who, std::string_view what,
                       const std::string& dir) {
  // With root called by user 1000, owners 0 and 1000 pass and 1001 is refused. Without sudo the
  // invoking uid is the effective one.
  if (st.st_uid == 0 || st.st_uid == who.invoking_uid()) return {};
  return fail("{} {} belongs to user {}, neither root nor the invoking user", what, dir, st.st_uid);
}

// Whom files made in a directory with this owner are handed to: the sudo user inside that user's directory.
std::optional<FileOwner> owner_of_files_in(const struct stat& dir, const ProcessIdentity& who) {
  // For sudo user 1000, files in a directory of user 1000 go to that user, while files in a
  // root-owned directory stay root's.
  auto owner = who.sudo_owner();
  if (owner && dir.st_uid == owner->uid) return owner;
  return std::nullopt;
}

// `name` must be a bare file name, since the rename happens inside the open directory. A failed
// cleanup does not stop the write, and the stem test leaves the temporary files of other state
// files alone.
Status write_in(const OpenStateDir& dir, const std::filesystem::path& name, std::string_view bytes) {
  // What a killed write of this file left (a copy of the credentials, perhaps) goes first.
  const std::string stem = file_stem(name);
  (void)remove_stale_temps_at(dir.fd.get(), kStateFileTemp, [&](std::string_view s) { return s == stem; });
  AtomicWrite how{
      .dir = dir.fd.get(),
      .temp = temp_path(name, kStateFileTemp, g_temp_counter.fetch_add(1)),
      .mode = 0600,
      .sync = true,
      .owner = dir.file_owner,
  };
  return replace_file(name, bytes, how);
}

}  // namespace

Result<OpenStateDir> open_state_dir(const std::string& dir, const ProcessIdentity& who) {
  auto create_error = [&](int err) { return fail(os_error_with(err, fmt::format("create {}", dir))); };
  DirName where = split_dir(dir);
  std::error_code ec;
  // Missing parents get the default mode and stay with the effective user. A parent made here by
  // root is therefore root's, and by the ownership test below the state directory inside it stays
  // root's too.
  std::filesystem::create_directories(where.parent, ec);
  if (ec) return fail(Error::from_error_code(ec).context(fmt::format("create {}", dir)));
  // Creating, opening and inspecting all use this one descriptor, so they act in the same parent
  // even if its path is renamed meanwhile.
  UniqueFd parent(::open(where.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return create_error(errno);

  // The result of mkdirat tells whether this call made the directory, with no gap between a test
  // and the creation. EEXIST may also mean a file or a link; the open that follows sorts that out.
  bool created = ::mkdirat(parent.get(), where.name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return create_error(errno);
  UniqueFd fd = open_dir_at(parent.get(), where.name);
  if (!fd) {
    // Saved first, because the fstatat in is_link_at may overwrite errno.
    int err = errno;
    if (is_link_at(parent.get(), where.name)) return fail(link_refused("state directory", dir));
    return create_error(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return create_error(errno);
  if (created) {
    // Ours: private, whatever the umask left, and the sudo user's when made in that user's directory.
    if (::fchmod(fd.get(), 0700) != 0) return fail(os_error_with(errno, fmt::format("chmod {}", dir)));
    struct stat parent_st {};
    if (::fstat(parent.get(), &parent_st) != 0) return create_error(errno);
    if (owner_of_files_in(parent_st, who)) {
      if (auto handed = chown_to_sudo_user(fd.get(), who); !handed) {
        return fail(std::move(handed.error()).context(fmt::format("chown {}", dir)));
      }
      // The owner in `st` dates from before the handover. Without reading it again, file_owner
      // would be none and the first files in the user's new directory would stay root's.
      if (::fstat(fd.get(), &st) != 0) return create_error(errno);
    }
  }
  TOVRA_TRY(check_dir_owner(st, who, "state directory", dir));
  return OpenStateDir{.fd = std::move(fd), .file_owner = owner_of_files_in(st, who)};
}

Status ensure_state_dir(const std::string& dir, const ProcessIdentity& who) {
  TOVRA_TRY(open_state_dir(dir, who));
  return {};
}

// Unlike write_state_file it creates no directory, so a missing one is an error. Each failure, the
// refusals included, passes through write_error and carries the path.
Status write_private_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who) {
  std::filesystem::path target(path);
  auto write_error = [&](Error e) { return fail(std::move(e).context(fmt::format("write {}", path))); };
  // A bare file name has no parent path and is written in the working directory.
  std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  DirName where = split_dir(dir);
  UniqueFd parent(::open(where.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return write_error(Error::from_errno(errno));
  UniqueFd fd = open_dir_at(parent.get(), where.name);
  if (!fd) {
    int err = errno;
    return write_error(is_link_at(parent.get(), where.name) ? link_refused("directory", dir) : Error::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return write_error(Error::from_errno(errno));
  if (auto owned = check_dir_owner(st, who, "directory", dir); !owned) return write_error(std::move(owned.error()));
  OpenStateDir in{.fd = std::move(fd), .file_owner = owner_of_files_in(st, who)};
  if (auto st2 = write_in(in, target.filename(), bytes); !st2) return write_error(std::move(st2.error()));
  return {};
}

Status write_state_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who) {
  std::filesystem::path target(path);
  // The directory is opened anew for each write, and so made again if it was removed during the
  // run. Its errors already name it and are passed on without "write {path}".
  OpenStateDir dir = TOVRA_TRY(open_state_dir(target.has_parent_path() ? target.parent_path().string() : ".", who));
  if (auto st = write_in(dir, target.filename(), bytes); !st) {
    return fail(std::move(st.error()).context(fmt::format("write {}", path)));
  }
  return {};
}

Result<std::optional<std::string>> read_state_file(const std::string& dir, std::string_view name, size_t max_size) {
  DirName where = split_dir(dir);
  UniqueFd parent(::open(where.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    // Only a missing parent or directory means an absent file; a link or a denied permission is
    // reported as an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::from_errno(errno));
  }
  UniqueFd fd = open_dir_at(parent.get(), where.name);
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::from_errno(errno));
  }
  return read_regular_file(std::string(name), {.max_size = max_size, .follow_links = false, .dir_fd = fd.get()});
}

}  // namespace tovra::cli
