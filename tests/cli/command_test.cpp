/*
 * Checks how run_command turns the outcome of a tool run into a Status. Each case scripts one
 * result for a fake route program, sends the same argument list through it and compares the
 * one-line error text, or expects success. The recorded calls then show that the tool ran once,
 * with the arguments joined by spaces.
 */
#include "tun/command.hpp"

#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"

// Designated initializers below name only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
namespace tovra::cli {
namespace {

using testing::FakeRunner;

TEST(RunCommand, NamesTheWholeCommandLineInEveryError) {
  const std::vector<std::string> args = {"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun4"};
  struct Case {
    Result<CommandOutput> result;
    const char* want;  // one_line() of the error, nullptr for success
  } cases[] = {
      {FakeRunner::ok("add net 0.0.0.0: gateway utun4\n"), nullptr},
      {FakeRunner::exit(1, "route: writing to routing socket: File exists\n"),
       "route -n add -net 0.0.0.0/1 -interface utun4 failed: route: writing to routing socket: File exists"},
      {FakeRunner::exit(1, "\n  bad \xff byte \n"),
       "route -n add -net 0.0.0.0/1 -interface utun4 failed: bad \uFFFD byte"},
      {FakeRunner::exit(2, ""), "route -n add -net 0.0.0.0/1 -interface utun4 failed: "},
      {CommandOutput{.exit_code = -1, .err = "killed\n"},  // died by a signal
       "route -n add -net 0.0.0.0/1 -interface utun4 failed: killed"},
      {CommandOutput{.timed_out = true}, "route -n add -net 0.0.0.0/1 -interface utun4 timed out"},
      {fail(Error::from_errno(ENOENT)),
       "route -n add -net 0.0.0.0/1 -interface utun4: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case keeps calls() down to the single command of that case.
    FakeRunner tools;
    tools.answer_program("route", [&](auto) { return c.result; });
    Status st = run_command(tools, "route", args);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().one_line();
    } else {
      // ASSERT rather than EXPECT, as the next line reads error(), which a successful status does
      // not have.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().one_line(), c.want);
    }
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"route -n add -net 0.0.0.0/1 -interface utun4"});
  }
}

}  // namespace
}  // namespace tovra::cli
