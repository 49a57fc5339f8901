/*
 * Checks how the client's argument list becomes a command with its fields, and which error text a
 * wrong list gives. The lists go through parse_command_line, whose answer has two layers: an
 * error, or a success that may still hold no command. The helpers parsed() and error_of() unwrap
 * these layers for the tests. Further tests call the smaller pieces directly: option lookup,
 * numbers, positional arguments and exit targets. The last ones compare the usage, version and
 * help texts.
 */
#include "main/args.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/settings.hpp"

namespace tovra::cli {
namespace {

using Args = std::vector<std::string>;

// Puts the program name at index 0, as in a real argument list, so the command is at index 1 and
// its first argument at index 2.
Args argv(std::initializer_list<const char*> rest) {
  Args args = {"tovra-client"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Returns the parsed command as type C. On any other outcome it records a failure and returns a
// default C, so the caller can go on; a fatal assertion is not possible in a function that returns
// a value.
template <class C>
C parsed(const Args& args) {
  auto line = parse_command_line(args);
  // The message is evaluated only when the check fails, so error() is not called on a success.
  EXPECT_TRUE(line) << line.error().one_line();
  EXPECT_TRUE(line && *line);
  if (!line || !*line || !std::holds_alternative<C>((*line)->command)) {
    ADD_FAILURE() << "another command for " << fmt::format("{}", args.size());
    return C{};
  }
  return std::get<C>((*line)->command);
}

// A success gives a fixed marker rather than an empty string, so a missing error shows up clearly
// in a failed comparison.
std::string error_of(const Args& args) {
  auto line = parse_command_line(args);
  return line ? "<no error>" : line.error().one_line();
}

TEST(CommandLine, NoCommandIsNoCommandLine) {
  auto line = parse_command_line(Args{"tovra-client"});
  ASSERT_TRUE(line);
  // The outer result is a success and the inner optional is empty: an empty command line is not an
  // error here, and the caller decides what to do.
  EXPECT_FALSE(*line);
}

TEST(CommandLine, ConnectTakesTheLocationFileFromItsPlace) {
  EXPECT_EQ(parsed<ConnectCommand>(argv({"-c", "loc.json"})).location_file, "loc.json");
  EXPECT_EQ(parsed<ConnectCommand>(argv({"--config", "loc.json", "--bind", "en0"})).location_file, "loc.json");
  EXPECT_EQ(parsed<ConnectCommand>(argv({"connect", "--bind", "en0", "-c", "a.json"})).location_file, "a.json");
  EXPECT_EQ(parsed<ConnectCommand>(argv({"connect", "--config", "b.json"})).location_file, "b.json");
  EXPECT_EQ(parsed<ConnectCommand>(argv({"connect", "c.json"})).location_file, "c.json");
  // "-c" as the last token has no value: argument 2, the token "-c" itself, is taken.
  EXPECT_EQ(parsed<ConnectCommand>(argv({"connect", "-c"})).location_file, "-c");
  // The token after -c is taken as the path even if it looks like an option.
  EXPECT_EQ(parsed<ConnectCommand>(argv({"-c", "--state-dir"})).location_file, "--state-dir");
  EXPECT_EQ(error_of(argv({"-c"})), "missing config path after -c");
  // Both spellings share one message, which names -c; a bare "connect" has its own.
  EXPECT_EQ(error_of(argv({"--config"})), "missing config path after -c");
  EXPECT_EQ(error_of(argv({"connect"})), "missing config path");
}

TEST(CommandLine, OptionsAreFoundAnywhereAndTakeTheNextTokenAsItIs) {
  // The first --bind wins and takes "--sni" as its value; the later "--bind en1" is not looked at.
  auto line = parse_command_line(argv({"prepare", "--bind", "--sni", "--bind", "en1"}));
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->bind, "--sni");
  auto last = parse_command_line(argv({"prepare", "--bind"}));
  ASSERT_TRUE(last && *last);
  // An option without a following token counts as not given and raises no error.
  EXPECT_EQ((*last)->bind, std::nullopt);
  EXPECT_EQ(option_value(argv({"ping", "1.2.3.4:443", "--sni", "a", "--sni", "b"}), "--sni"), "a");
  EXPECT_EQ(option_value(Args{"--sni", "x"}, "--sni"), "x");  // the search starts at the program name

  // --state-dir before the command becomes the command.
  EXPECT_EQ(error_of(argv({"--state-dir", "/tmp/s", "prepare"})), "unknown command: --state-dir");
  EXPECT_EQ(error_of(argv({"Prepare"})), "unknown command: Prepare");
  // An empty token still is a command, though an unknown one, unlike a list with no token at all.
  EXPECT_EQ(error_of(argv({""})), "unknown command: ");
}

TEST(CommandLine, PingProbeAndConnectTestTakeTheirArgumentsAndTheInnerServerName) {
  auto ping = parsed<PingCommand>(argv({"ping", "198.18.5.1:8443"}));
  EXPECT_EQ(ping.target, "198.18.5.1:8443");
  // The expected name comes from default_inner_sni(), so the test follows that default if it
  // changes.
  EXPECT_EQ(ping.sni, default_inner_sni());
  EXPECT_EQ(ping.fingerprint, std::nullopt);
  ping = parsed<PingCommand>(argv({"ping", "198.18.5.1:8443", "--sni", "exit.test", "--fp", "ab:CD"}));
  EXPECT_EQ(ping.sni, "exit.test");
  EXPECT_EQ(ping.fingerprint, "ab:CD");
  // A fingerprint that normalises to nothing pins nothing, as in connect.
  EXPECT_EQ(parsed<PingCommand>(argv({"ping", "198.18.5.1:8443", "--fp", " : : "})).fingerprint, std::nullopt);
  // The target is taken by position, so here "--sni" is the target.
  EXPECT_EQ(parsed<PingCommand>(argv({"ping", "--sni"})).target, "--sni");

  auto probe = parsed<ProbeCommand>(argv({"probe", "warp.json", "198.18.5.1:8443", "--fp", "::"}));
  EXPECT_EQ(probe.credentials_file, "warp.json");
  EXPECT_EQ(probe.target, "198.18.5.1:8443");
  EXPECT_EQ(probe.fingerprint, std::nullopt);

  auto test = parsed<ConnectTestCommand>(argv({"connect-test", "w.json", "198.18.5.1:8443", "abcd", "--sni", "s"}));
  EXPECT_EQ(test.credentials_file, "w.json");
  EXPECT_EQ(test.psk_hex, "abcd");
  EXPECT_EQ(test.sni, "s");

  // Required arguments are checked from left to right, and the error names the first one missing:
  // "connect-test" alone lacks the file, with a file the target, and with both the PSK.
  struct Case {
    Args args;
    const char* error;
  } cases[] = {
      {argv({"ping"}), "missing target ip:port"},
      {argv({"probe"}), "missing warp.json path"},
      {argv({"probe", "w.json"}), "missing target ip:port"},
      {argv({"connect-test"}), "missing warp.json path"},
      {argv({"connect-test", "w.json"}), "missing target ip:port"},
      {argv({"connect-test", "w.json", "198.18.5.1:8443"}), "missing psk hex"},
      {argv({"enroll"}), "missing output path"},
      {argv({"bootstrap-enroll"}), "missing bootstrap seed json"},
      {argv({"bootstrap-enroll", "seed.json"}), "missing output path"},
  };
  // Index 1 is the command, which labels the failing row.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.args[1];
  EXPECT_EQ(parsed<EnrollCommand>(argv({"enroll", "out.json"})).output_file, "out.json");
  auto bootstrap = parsed<BootstrapEnrollCommand>(argv({"bootstrap-enroll", "seed.json", "out.json"}));
  EXPECT_EQ(bootstrap.seed_file, "seed.json");
  EXPECT_EQ(bootstrap.output_file, "out.json");
}

TEST(CommandLine, ScanTakesAnOptionalCredentialsFileAndAMaximum) {
  // The maximum is 8 when --max is absent, has no value or has one that is not a number; 0 is kept
  // as given. A lone "-" is kept as the file, while "--" counts as none.
  struct Case {
    Args args;
    std::optional<std::string> file;
    uint64_t max;
  } cases[] = {
      {argv({"scan"}), std::nullopt, 8},
      {argv({"scan", "warp.json"}), "warp.json", 8},
      {argv({"scan", "--max", "3"}), std::nullopt, 3},  // "--max" is no credentials file
      {argv({"scan", "-", "--max", "0"}), "-", 0},
      {argv({"scan", "--", "--max", "+12"}), std::nullopt, 12},
      {argv({"scan", "--max", "many"}), std::nullopt, 8},
      {argv({"scan", "--max"}), std::nullopt, 8},
  };
  for (const auto& c : cases) {
    auto scan = parsed<ScanCommand>(c.args);
    EXPECT_EQ(scan.credentials_file, c.file);
    EXPECT_EQ(scan.max_results, c.max);
  }
}

TEST(CommandLine, HelpVersionPrepareAndCleanupTakeNothing) {
  // The return value is dropped, since parsed() itself fails the test when the command type is
  // wrong.
  for (const char* name : {"help", "-h", "--help"}) parsed<HelpCommand>(argv({name}));
  for (const char* name : {"version", "-V", "--version"}) parsed<VersionCommand>(argv({name, "extra"}));
  parsed<PrepareCommand>(argv({"prepare", "--state-dir", "/tmp/s"}));
  parsed<CleanupCommand>(argv({"cleanup"}));
}

TEST(CommandLine, UnsignedNumbers) {
  // One leading plus is allowed, but no minus, spaces or hex prefix. UINT64_MAX is the last value
  // accepted; one more gives nullopt instead of wrapping to 0.
  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"+8", 8},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_arg(c.text), c.want) << c.text.value_or("<none>");
  EXPECT_EQ(positional_arg("-"), "-");
  EXPECT_EQ(positional_arg("--"), std::nullopt);
  // A single dash does not make a token an option here, so "-x" stays positional.
  EXPECT_EQ(positional_arg("-x"), "-x");
  EXPECT_EQ(positional_arg(std::nullopt), std::nullopt);
}

TEST(CommandLine, ExitTargetsMustBeIpv4) {
  // Surrounding spaces are trimmed before the address and port are split.
  auto ok = parse_exit_target(" 198.18.5.1:8443 ", "invalid target host:port");
  ASSERT_TRUE(ok) << ok.error().one_line();
  EXPECT_EQ(ok->address, Ipv4(198, 18, 5, 1));
  EXPECT_EQ(ok->port, 8443);
  // Without a port, 443 is used.
  EXPECT_EQ(parse_exit_target("198.18.5.1", "x")->port, 443);
  EXPECT_EQ(parse_exit_target("", "invalid target host:port").error().one_line(), "invalid target host:port");
  // A blank target fails with the text the caller passed in. A host that is present but not IPv4
  // gives a fixed message instead, so the "x" below does not appear.
  EXPECT_EQ(parse_exit_target(" ", "invalid target").error().one_line(), "invalid target");
  EXPECT_EQ(parse_exit_target("exit.example:443", "x").error().one_line(),
            "target host must be IPv4: invalid IPv4 address syntax");
  EXPECT_EQ(parse_exit_target("[2001:db8::1]:443", "x").error().one_line(),
            "target host must be IPv4: invalid IPv4 address syntax");
}

TEST(CommandLine, UsageTextAndVersionLine) {
  std::string usage = usage_text();
  EXPECT_TRUE(usage.starts_with("tovra-client 1.0.0 \u2014 ")) << usage;
  // Only the start of the first line is checked above; everything after its line break must match
  // exactly, beginning with the blank line.
  std::string rest = usage.substr(usage.find('\n') + 1);
  EXPECT_EQ(rest, fmt::format("\n"
                              "Usage:\n"
                              "tovra-client -c <location.json> [--state-dir ~/.tovra] [--bind <iface>]\n"
                              "tovra-client prepare [--state-dir ~/.tovra] [--bind <iface>]\n"
                              "tovra-client ping <ip:port> [--sni {}] [--fp SHA256] [--state-dir ~/.tovra]\n"
                              "tovra-client cleanup\n"
                              "tovra-client scan [warp.json] [--max 8] [--bind <iface>]\n",
                              default_inner_sni()));
  EXPECT_EQ(kVersionLine, "tovra 1.0.0\n");
}

// Every command the parser knows appears in help, after the usage text.
TEST(CommandLine, HelpListsEveryCommandAfterTheUsageText) {
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with(usage_text() + "\n")) << help;
  // The entries that begin with a line break and two spaces match only at the start of an indented
  // line, so the same command in the usage lines, where it follows "tovra-client", does not count.
  for (const char* command :
       {"-c <location.json>", "--config", "connect <location.json>", "\n  prepare ", "\n  scan ", "\n  ping ",
        "\n  probe ", "\n  connect-test ", "\n  cleanup ", "\n  enroll ", "\n  bootstrap-enroll ",
        "\n  help, -h, --help ", "\n  version, -V, --version", "Exit status: "}) {
    EXPECT_NE(help.find(command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace tovra::cli
