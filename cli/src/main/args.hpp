// The command line: which command runs, with which arguments, and the texts that go with it.
//
// The command is the second argument, compared byte for byte. Options may stand anywhere; an option's value is
// the token right after its first occurrence (the search starts at the program name), taken unchanged even
// when it begins with "--"; an option that is the last token has no value. Positional arguments are counted
// from the program name (argument 2 is the first after the command) and taken as they are. Arguments are
// only parsed here: files are read and targets checked by the commands themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/ipv4.hpp"

namespace tovra::cli {

inline constexpr std::string_view kVersionLine = "tovra 1.0.0\n";

// The usage text, every line ending in a line feed (help and a missing command print it).
std::string usage_text();
// What `help` prints: the usage text, then every command with a line on what it does, the options and the
// exit statuses.
std::string help_text();
// The line that follows a usage error (no command, an unknown one, a missing argument): where to read more.
inline constexpr std::string_view kHelpHint = "Run \"tovra-client help\" for every command and its arguments.\n";

struct ConnectCommand {  // -c / --config / connect
  std::string location_file;
};
struct PrepareCommand {};
struct PingCommand {
  std::string target;                      // "ip:port"
  std::string sni;                         // --sni, else the built-in default inner server name
  std::optional<std::string> fingerprint;  // --fp, none when it normalises to nothing
};
struct ProbeCommand {
  std::string credentials_file;
  std::string target;
  std::string sni;
  std::optional<std::string> fingerprint;
};
struct ScanCommand {
  std::optional<std::string> credentials_file;
  uint64_t max_results = 8;  // --max; 0 keeps every result
};
struct CleanupCommand {};
struct EnrollCommand {
  std::string output_file;
};
struct BootstrapEnrollCommand {
  std::string seed_file;
  std::string output_file;
};
struct ConnectTestCommand {
  std::string credentials_file;
  std::string target;
  std::string psk_hex;
  std::string sni;
  std::optional<std::string> fingerprint;
};
struct HelpCommand {};
struct VersionCommand {};

using Command = std::variant<ConnectCommand, PrepareCommand, PingCommand, ProbeCommand, ScanCommand, CleanupCommand,
                             EnrollCommand, BootstrapEnrollCommand, ConnectTestCommand, HelpCommand, VersionCommand>;

struct CommandLine {
  Command command;
  std::optional<std::string> bind;  // --bind: the interface every outgoing socket is bound to
};

// The command line over the whole argument list (the program name first). None when no command is given
// (the caller prints the usage text and exits with status 2). Errors: "unknown command: {}" and the missing
// argument messages ("missing config path after -c", "missing config path", "missing target ip:port",
// "missing warp.json path", "missing psk hex", "missing output path", "missing bootstrap seed json").
Result<std::optional<CommandLine>> parse_command_line(std::span<const std::string> args);

// The token after the first occurrence of `option`; none when it does not occur or is the last token.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option);
// The value of "--config" (used when "-c" gave none).
std::optional<std::string> find_config_arg(std::span<const std::string> args);
// The argument unless it has more than one character and begins with "--".
std::optional<std::string> positional_arg(std::optional<std::string> arg);
// Digits only, "+" allowed in front, at most 2^64 - 1; none otherwise.
std::optional<uint64_t> parse_u64_arg(const std::optional<std::string>& text);
// The --sni value, or the built-in default inner server name.
std::string default_ping_sni(std::span<const std::string> args);

// Whether the command binds its outgoing sockets to --bind (every command but cleanup, help and version).
bool binds_sockets(const Command& command);
// A --bind that names no network interface would fail every socket of the command: the error
// "--bind {name:?} names no network interface". A blank value binds nothing and passes.
Status check_bind_interface(const std::optional<std::string>& bind);

// An exit-server target "ip:port" for ping, probe, connect-test and the location file. Errors:
// `no_host_message` when the text has no host ("invalid target host:port" for ping, "invalid target" for
// probe); `not_ipv4_message` over the parse error when the host is not a dotted IPv4 address.
struct ExitTarget {
  Ipv4 address;
  uint16_t port = 443;
};
Result<ExitTarget> parse_exit_target(std::string_view text, std::string_view no_host_message,
                                     std::string_view not_ipv4_message = "target host must be IPv4");

}  // namespace tovra::cli
