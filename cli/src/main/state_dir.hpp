// The state directory: where it is, and how it and its files are made. The client often runs as root through
// sudo, inside the home of the user who called it, so:
// - Every state file is written whole and replaced in one step (tun/files.hpp): a new 0600 file, handed to the
//   sudo user, synced, renamed onto the name. Root never writes through a name it did not just make, so a
//   symlink or hard link planted at a state file's name is replaced, not followed.
// - The directory gets mode 0700 and goes to the sudo user only when the client created it or it already
//   belongs to the invoking user, and never through a symlink (it is opened with O_NOFOLLOW, then changed
//   with fchmod and fchown). A failed change of mode or owner is an error.
// Nothing here prints anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tun/files.hpp"

namespace tovra::cli {

// What the state directory rules read from the process; tests make one by hand.
struct ProcessIdentity {
  uint32_t euid = 0;
  // An environment variable's value as bytes; none when unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // A user's home directory from the user database; none when there is no such user.
  std::function<std::optional<std::string>(std::string_view user)> home_of;

  static ProcessIdentity current();

  // The sudo user that state is handed to: when the effective user is root and SUDO_UID is an unsigned
  // 32-bit decimal number ("+" allowed in front), that user with the group of SUDO_GID, or of the same
  // number when SUDO_GID is unset or not a number. None otherwise.
  std::optional<FileOwner> sudo_owner() const;
  // The user who ran the client: the sudo user when there is one, else the effective user.
  uint32_t invoking_uid() const;
};

// The state directory for this run, over the whole argument list (the program name included); nothing is
// created. In order: the value after the first "--state-dir" when it is not blank (used untrimmed);
// TOVRA_HOME when set and not blank; as root through sudo for a SUDO_USER other than "root", that user's
// home (when valid UTF-8 and not empty) joined with ".tovra"; HOME (or, when it is unset or not valid UTF-8,
// USERPROFILE) joined with ".tovra"; else ".tovra".
std::string resolve_state_dir(std::span<const std::string> args, const ProcessIdentity& who);

// Creates the directory and its missing parents; then mode 0700 and the sudo user for the directory under the
// rule above. Errors: "create {dir}" over the system error; "chmod {dir}" and "chown {dir}" likewise.
Status ensure_state_dir(const std::string& dir, const ProcessIdentity& who);

// Hands an open file or directory to the sudo user, when there is one. Error: the system error of fchown.
Status chown_to_sudo_user(int fd, const ProcessIdentity& who);

// Replaces the file with these bytes (see above) after ensure_state_dir on its directory. Errors: those of
// ensure_state_dir, and "write {path}" over the system error.
Status write_state_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who);
// Replaces the file with these bytes as write_state_file does (0600, the sudo user's), leaving its directory
// as it is: for a file at a path of the user's choice. Error: "write {path}" over the system error.
Status write_private_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who);

// "{dir}/{name}": the state directory joined with a file name.
std::string state_path(std::string_view dir, std::string_view name);

}  // namespace tovra::cli
