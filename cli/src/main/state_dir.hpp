// The state directory: where it is, and how it and its files are made. The client often runs as root through
// sudo, inside the home of the user who called it, so:
// - The directory is opened without following a symbolic link at its last component (a link there is refused),
//   and its files are read and written relative to the open directory, never by path again.
// - A directory the client did not create just now keeps its mode and owner. One it creates gets mode 0700,
//   and goes to the sudo user only when the directory it is made in is that user's.
// - A directory that belongs to neither root nor the invoking user is refused: root does not work in a
//   directory that someone else may change under it.
// - Files go to the sudo user only inside a directory that is that user's (seen on the open directory).
// - Every state file is written whole and replaced in one step (tun/files.hpp): a new 0600 file, handed over
//   as above, synced, renamed onto the name. Root never writes through a name it did not just make, so a
//   symlink or hard link planted at a state file's name is replaced, not followed.
// - Every state file is read only when it is a regular file and not a link, up to a size limit (its reader's).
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
#include "tun/temp_files.hpp"
#include "tun/unique_fd.hpp"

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

// The state directory, open, and whom the files written into it are handed to.
struct OpenStateDir {
  UniqueFd fd;
  std::optional<FileOwner> file_owner;  // the sudo user, when the directory is that user's; else none
};

// Creates the directory and its missing parents, and opens it under the rules above. Errors: "create {dir}"
// over the system error; "chmod {dir}" and "chown {dir}" likewise; "state directory {dir} is a symbolic
// link"; "state directory {dir} belongs to user {uid}, neither root nor the invoking user".
Result<OpenStateDir> open_state_dir(const std::string& dir, const ProcessIdentity& who);
// open_state_dir without keeping the directory open.
Status ensure_state_dir(const std::string& dir, const ProcessIdentity& who);

// Hands an open file or directory to the sudo user, when there is one. Error: the system error of fchown.
Status chown_to_sudo_user(int fd, const ProcessIdentity& who);

// The temporary names of state files (tun/temp_files.hpp): warp.json is written through
// warp.tovra-{pid}-{n}, n counting the writes of the process. Each write first removes the stale temporary
// files of its own file.
inline constexpr TempPattern kStateFileTemp{.tag = "tovra-", .counter = true};

// Replaces the file with these bytes (see above) after open_state_dir on its directory. Errors: those of
// open_state_dir, and "write {path}" over the system error.
Status write_state_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who);
// Replaces the file with these bytes as write_state_file does (0600, handed over under the same rule), in an
// existing directory that is left as it is: for a file at a path of the user's choice. Errors: "write {path}"
// over the system error, or over the refusal of its directory ("directory {dir} is a symbolic link",
// "directory {dir} belongs to user {uid}, neither root nor the invoking user").
Status write_private_file(const std::string& path, std::string_view bytes, const ProcessIdentity& who);

// The file `name` in the state directory, absent when the directory or the file is missing; read without
// following a link at the directory's or the file's name, regular files only, at most max_size bytes. Errors:
// those of read_regular_file (base/read_file.hpp).
Result<std::optional<std::string>> read_state_file(const std::string& dir, std::string_view name, size_t max_size);

// "{dir}/{name}": the state directory joined with a file name.
std::string state_path(std::string_view dir, std::string_view name);

}  // namespace tovra::cli
