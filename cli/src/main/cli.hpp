// The process entry of tovra-client: settings, arguments, one command, its exit status.
//
// Exit statuses: 0 on success (also help and version); 1 when a command fails, with "Error: " and the error
// (and its causes) on the standard error stream, or when the command is not known; 2 without a command, after
// the usage text on the standard error stream. A bad settings file (TOVRA_SETTINGS) is reported the same way,
// with status 1. SIGPIPE is ignored for the whole process, so that a reader of the status lines that goes
// away never kills the client before it has put the host back. No exception leaves cli_main: one that reaches
// it is reported as "Error: " and its text, with status 1.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace tovra::cli {

int cli_main(int argc, char** argv);

// cli_main over an argument list (the program name first), writing to the streams given.
int run_cli(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace tovra::cli
