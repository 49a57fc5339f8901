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

#include "config/text.hpp"
#include "tun/tool_text.hpp"
#include "tun/unique_fd.hpp"

namespace tovra::cli {
namespace {

std::atomic<uint64_t> g_temp_counter{0};

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// An unsigned 32-bit decimal number, "+" allowed in front.
std::optional<uint32_t> parse_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A variable that is set and valid UTF-8.
std::optional<std::string> text_var(const ProcessIdentity& who, std::string_view name) {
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
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .home_of = [](std::string_view user) -> std::optional<std::string> {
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
  return (std::filesystem::path(dir) / name).string();
}

std::string resolve_state_dir(std::span<const std::string> args, const ProcessIdentity& who) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--state-dir") continue;
    if (!is_blank(args[i + 1])) return args[i + 1];
    break;
  }
  if (auto home = text_var(who, "TOVRA_HOME"); home && !is_blank(*home)) return *home;
  if (who.euid == 0) {
    auto user = text_var(who, "SUDO_USER");
    if (user && !user->empty() && *user != "root") {
      auto home = who.home_of(*user);
      if (home && !home->empty() && is_valid_utf8(*home)) return state_path(*home, ".tovra");
    }
  }
  if (auto home = text_var(who, "HOME")) return state_path(*home, ".tovra");
  if (auto profile = text_var(who, "USERPROFILE")) return state_path(*profile, ".tovra");
  return ".tovra";
}

Status chown_to_sudo_user(int fd, const ProcessIdentity& who) {
  auto owner = who.sudo_owner();
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status ensure_state_dir(const std::string& dir, const ProcessIdentity& who) {
  std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();  // "a/b/" is "a/b"
  std::error_code ec;
  if (path.has_parent_path() && path.parent_path() != path) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec).context(fmt::format("create {}", dir)));
  }
  bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return fail(os_error_with(errno, fmt::format("create {}", dir)));

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A symlink to a directory is used as it is, and left as it is.
    if ((errno == ELOOP || errno == ENOTDIR) && std::filesystem::is_directory(path, ec)) return {};
    return fail(os_error_with(errno, fmt::format("create {}", dir)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_with(errno, fmt::format("create {}", dir)));
  if (!created && st.st_uid != who.invoking_uid()) return {};  // somebody else's: not ours to change
  if (::fchmod(fd.get(), 0700) != 0) return fail(os_error_with(errno, fmt::format("chmod {}", dir)));
  if (auto st2 = chown_to_sudo_user(fd.get(), who); !st2) {
    return fail(std::move(st2.error()).context(fmt::format("chown {}", dir)));
  }
  return {};
}

Status write_private_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who) {
  std::filesystem::path target(path);
  AtomicWrite how{
      .temp = with_extension(target, fmt::format("tovra-{}-{}", ::getpid(), g_temp_counter.fetch_add(1))),
      .mode = 0600,
      .sync = true,
      .owner = who.sudo_owner(),
  };
  if (auto st = replace_file(target, bytes, how); !st) {
    return fail(std::move(st.error()).context(fmt::format("write {}", path)));
  }
  return {};
}

Status write_state_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) TOVRA_TRY(ensure_state_dir(target.parent_path().string(), who));
  return write_private_file(path, bytes, who);
}

}  // namespace tovra::cli
