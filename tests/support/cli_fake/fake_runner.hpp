// A CommandRunner for tests: it records every command line it is asked to run and answers from a script
// instead of starting anything.
//
//   auto runner = std::make_shared<FakeRunner>();
//   runner->answer("networksetup -listnetworkserviceorder", FakeRunner::ok("(1) Wi-Fi\n..."));
//   runner->answer_program("route", [](auto args) { return FakeRunner::ok(""); });
//   ... code under test ...
//   EXPECT_THAT(runner->calls(), ElementsAre("networksetup -listnetworkserviceorder", ...));
//
// Answers are looked up by the whole command line first ("program arg1 arg2"), then by program; without
// either the command succeeds with empty output. A line given several answers uses them in turn and keeps
// repeating the last. Safe to use from several threads at once.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tun/command.hpp"

namespace tovra::cli::testing {

class FakeRunner : public CommandRunner {
 public:
  using Handler = std::function<Result<CommandOutput>(std::span<const std::string> args)>;

  static CommandOutput ok(std::string out = {}) {
    return {.success = true, .exit_code = 0, .timed_out = false, .out = std::move(out), .err = {}};
  }
  static CommandOutput exit(int code, std::string err = {}, std::string out = {}) {
    return {.success = code == 0, .exit_code = code, .timed_out = false, .out = std::move(out), .err = std::move(err)};
  }

  // Queues an answer (or a start failure) for one command line.
  void answer(std::string line, Result<CommandOutput> result);
  // Drops the answers queued for the line and gives it this one.
  void replace_answer(std::string line, Result<CommandOutput> result);
  // Answers every command of a program that has no line of its own.
  void answer_program(std::string program, Handler handler);

  Result<CommandOutput> run(std::string_view program, std::span<const std::string> args) override;

  // Every command line run so far, in order.
  std::vector<std::string> calls() const;
  // Those that begin with prefix ("route", "networksetup -set").
  std::vector<std::string> calls_of(std::string_view prefix) const;
  void clear_calls();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Result<CommandOutput>>, std::less<>> lines_;
  std::map<std::string, Handler, std::less<>> programs_;
  std::vector<std::string> calls_;
};

}  // namespace tovra::cli::testing
