/*
 * Turns the argument list into a typed command and supplies the usage and help texts. Index 0 is
 * skipped, so args[1] is the command word and args[2] its first operand; parse_command_line passes
 * the whole list to parse_command, which matches the word and fills the command's struct. Options
 * are found separately by option_value, which searches the whole list. Bad input comes back as a
 * failed Result, and nothing here prints or exits. Interface names and exit targets stay plain
 * text during parsing; check_bind_interface and parse_exit_target are separate steps for the
 * caller.
 */
#include "main/args.hpp"

#include <net/if.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/endpoints.hpp"
#include "config/settings.hpp"
#include "config/text.hpp"
#include "crypto/keys.hpp"

namespace tovra::cli {
namespace {

// Bounds-checked access: an index past the end gives nothing, so callers can ask for operands that
// may not have been typed.
std::optional<std::string> argument(std::span<const std::string> args, size_t index) {
  if (index >= args.size()) return std::nullopt;
  return args[index];
}

// Turns a missing operand into a failure carrying the caller's message. Only presence is checked,
// not the form of the value.
Result<std::string> required(std::span<const std::string> args, size_t index, std::string_view missing) {
  auto value = argument(args, index);
  if (!value) return fail(std::string(missing));
  return std::move(*value);
}

// --fp as the exit server's pinned fingerprint; a value that normalises to nothing pins nothing.
std::optional<std::string> fingerprint_arg(std::span<const std::string> args) {
  auto fp = option_value(args, "--fp");
  if (fp && normalize_fingerprint(*fp).empty()) return std::nullopt;
  // Returned as typed; the normalised form served only for the emptiness test.
  return fp;
}

Result<Command> parse_command(std::string_view name, std::span<const std::string> args) {
  if (name == "-c" || name == "--config") {
    return ConnectCommand{TOVRA_TRY(required(args, 2, "missing config path after -c"))};
  }
  // Three spellings are tried in order: -c, --config, then the bare operand. The options must come
  // first: in `connect --config a.json` the operand at index 2 is the text "--config" itself.
  if (name == "connect") {
    auto file = option_value(args, "-c");
    if (!file) file = find_config_arg(args);
    if (!file) file = argument(args, 2);
    if (!file) return fail("missing config path");
    return ConnectCommand{std::move(*file)};
  }
  if (name == "prepare") return PrepareCommand{};
  if (name == "ping") {
    return PingCommand{.target = TOVRA_TRY(required(args, 2, "missing target ip:port")),
                       .sni = default_ping_sni(args),
                       .fingerprint = fingerprint_arg(args)};
  }
  if (name == "probe") {
    std::string credentials = TOVRA_TRY(required(args, 2, "missing warp.json path"));
    return ProbeCommand{.credentials_file = std::move(credentials),
                        .target = TOVRA_TRY(required(args, 3, "missing target ip:port")),
                        .sni = default_ping_sni(args),
                        .fingerprint = fingerprint_arg(args)};
  }
  // The file is optional, so index 2 may hold an option instead: `scan --max 3` yields no file and
  // a limit of 3. A --max that is missing or not a number falls back to 8, while an explicit 0 is
  // kept.
  if (name == "scan") {
    return ScanCommand{.credentials_file = positional_arg(argument(args, 2)),
                       .max_results = parse_u64_arg(option_value(args, "--max")).value_or(8)};
  }
  if (name == "cleanup") return CleanupCommand{};
  if (name == "enroll") return EnrollCommand{TOVRA_TRY(required(args, 2, "missing output path"))};
  if (name == "bootstrap-enroll") {
    std::string seed = TOVRA_TRY(required(args, 2, "missing bootstrap seed json"));
    return BootstrapEnrollCommand{std::move(seed), TOVRA_TRY(required(args, 3, "missing output path"))};
  }
  if (name == "connect-test") {
    // Operands are taken from left to right, so the message names the first one that is missing.
    std::string credentials = TOVRA_TRY(required(args, 2, "missing warp.json path"));
    std::string target = TOVRA_TRY(required(args, 3, "missing target ip:port"));
    return ConnectTestCommand{.credentials_file = std::move(credentials),
                              .target = std::move(target),
                              .psk_hex = TOVRA_TRY(required(args, 4, "missing psk hex")),
                              .sni = default_ping_sni(args),
                              .fingerprint = fingerprint_arg(args)};
  }
  if (name == "help" || name == "-h" || name == "--help") return HelpCommand{};
  if (name == "version" || name == "-V" || name == "--version") return VersionCommand{};
  return fail("unknown command: {}", name);
}

}  // namespace

// This text is a format string: the {} receives the default TLS name, and a literal brace added
// here would have to be doubled. The part that help_text appends is not formatted.
std::string usage_text() {
  return fmt::format(
      "tovra-client 1.0.0 — VPN client that reaches your own exit server through WARP's MASQUE edge\n"
      "\n"
      "Usage:\n"
      "tovra-client -c <location.json> [--state-dir ~/.tovra] [--bind <iface>]\n"
      "tovra-client prepare [--state-dir ~/.tovra] [--bind <iface>]\n"
      "tovra-client ping <ip:port> [--sni {}] [--fp SHA256] [--state-dir ~/.tovra]\n"
      "tovra-client cleanup\n"
      "tovra-client scan [warp.json] [--max 8] [--bind <iface>]\n",
      default_inner_sni());
}

std::string help_text() {
  return usage_text() +
         "\n"
         "Commands:\n"
         "  -c <location.json>, --config <location.json>, connect <location.json>\n"
         "                     connect to the exit server the location file names and carry the host's IPv4\n"
         "                     traffic through it until Ctrl-C; as root\n"
         "  prepare            enroll a device with WARP (unless warp.json exists) and keep the verified Helsinki\n"
         "                     edges in helsinki.json; as root\n"
         "  scan [warp.json]   probe the MASQUE edges and print their ranking\n"
         "  ping <ip:port>     print the round trip to an exit server through the tunnel, in milliseconds\n"
         "  probe <warp.json> <ip:port> [--sni NAME] [--fp SHA256]\n"
         "                     report as JSON how far a connect to an exit server gets, with its certificate's\n"
         "                     SHA-256 fingerprint\n"
         "  connect-test <warp.json> <ip:port> <psk-hex> [--sni NAME] [--fp SHA256]\n"
         "                     connect the engine once without changing the host; print the report and figures\n"
         "  cleanup            put back routes, DNS and resolver files after a run that was killed; as root\n"
         "  enroll <out.json>  enroll a device directly and write its credentials to out.json\n"
         "  bootstrap-enroll <seed.json> <out.json>\n"
         "                     enroll a device through a MASQUE session opened with the seed's credentials\n"
         "  help, -h, --help   this text\n"
         "  version, -V, --version\n"
         "                     print the version\n"
         "\n"
         "Options: --state-dir DIR (default ~/.tovra of the user behind sudo), --bind IFACE (send through this\n"
         "interface only), --sni NAME (the exit server's TLS name), --fp SHA256 (its certificate's fingerprint),\n"
         "--max N (scan: how many to list, 0 for all). They may stand anywhere after the command.\n"
         "\n"
         "Exit status: 0 on success; 1 when the command fails (also a ping without a round trip and a probe that\n"
         "is not ok); 2 without a command.\n";
}

// The first occurrence wins: with `--max 3 --max 5` the result is 3. The next argument is returned
// whatever it looks like, and an option standing last without a value gives nothing, just as if it
// were absent.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) return argument(args, i + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_config_arg(std::span<const std::string> args) { return option_value(args, "--config"); }

// Only a double dash marks an option: "--max" becomes nothing, while "-" and "-x" pass through as
// operands.
std::optional<std::string> positional_arg(std::optional<std::string> arg) {
  if (arg && arg->size() > 1 && arg->starts_with("--")) return std::nullopt;
  return arg;
}

// Accepts a decimal number with at most one leading plus: "+12" gives 12. Absent, empty,
// signed-negative and malformed text all give nothing, so a caller cannot tell them apart.
std::optional<uint64_t> parse_u64_arg(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Checked after the plus is removed, so "+", "++5" and "+-5" are refused here.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters such as "8x", and the error code catches values that
  // do not fit in 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string default_ping_sni(std::span<const std::string> args) {
  return option_value(args, "--sni").value_or(default_inner_sni());
}

// Written as a list of exceptions, so a newly added command counts as binding sockets until it is
// named here.
bool binds_sockets(const Command& command) {
  return !std::holds_alternative<CleanupCommand>(command) && !std::holds_alternative<HelpCommand>(command) &&
         !std::holds_alternative<VersionCommand>(command);
}

// Accepts a missing or blank name as "no binding". Other names are trimmed before the lookup, so "
// eth0 " is checked as "eth0".
Status check_bind_interface(const std::optional<std::string>& bind) {
  if (!bind) return {};
  const std::string name(trim_white_space(*bind));
  if (name.empty()) return {};
  // The NUL test comes first because c_str() would end the name there, and "eth0" followed by a
  // NUL and more text would pass as "eth0". An index of 0 means that no such interface exists.
  if (name.find('\0') != std::string::npos || ::if_nametoindex(name.c_str()) == 0) {
    return fail("--bind {:?} names no network interface", *bind);
  }
  return {};
}

// Splits host and port and accepts only an IPv4 literal as host; a DNS name fails. The caller
// supplies both messages, so each can speak of its own input.
Result<ExitTarget> parse_exit_target(std::string_view text, std::string_view no_host_message,
                                     std::string_view not_ipv4_message) {
  auto split = split_host_port(text);
  if (!split) return fail(std::string(no_host_message));
  auto address = Ipv4::parse(split->host);
  if (!address) return fail(Error("invalid IPv4 address syntax").context(std::string(not_ipv4_message)));
  return ExitTarget{*address, split->port};
}

// Has three outcomes: a failure for bad input, an empty optional when no command was typed, and
// otherwise the parsed line. Callers must test for the empty case before using the value.
Result<std::optional<CommandLine>> parse_command_line(std::span<const std::string> args) {
  if (args.size() < 2) return std::optional<CommandLine>();
  Command command = TOVRA_TRY(parse_command(args[1], args));
  // The --bind value is stored unchecked, for any command; whether it names an interface is left
  // to check_bind_interface.
  return std::optional<CommandLine>(CommandLine{std::move(command), option_value(args, "--bind")});
}

}  // namespace tovra::cli
