// Whether only root can change what a path leads to. Root runs the host tools from a directory that a
// setting names: whoever can change any step of the way from "/" to a tool can make root run a program of
// theirs, by replacing the tool, a directory on the way, or a symlink's target.
//
// check_root_only_path resolves the path as the kernel does, one component at a time from "/", following
// every symlink (its target is resolved the same way, ".." included), and requires of "/", of every
// directory passed through and of the entry reached at the end: owned by root, writable by neither group nor
// others (a sticky bit is no exception). A symlink's own mode does not matter: only whoever may write its
// directory can replace it, and that directory is checked. Once the check holds, nobody but root can change
// where the path leads or what is there.
//
// A component that does not exist ends the walk with success: everything before it was checked, so only
// root can create it. The error names the first component that fails.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tovra::cli {

// Errors: "{path} is not an absolute path", "{component} is owned by user {uid}, not root", "{component} is
// writable by group or others (mode {octal})", "too many symbolic links in {path}", or the system error of
// lstat or readlink with the component as context.
Status check_root_only_path(std::string_view path);

}  // namespace tovra::cli
