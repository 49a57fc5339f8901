#include "tun/command.hpp"

#include <fmt/format.h>

namespace tovra::cli {
namespace {

// Standard error as messages show it: surrounding ASCII white space removed.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string command_line(std::string_view program, std::span<const std::string> args) {
  std::string line(program);
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

Status run_command(CommandRunner& runner, std::string_view program, std::span<const std::string> args) {
  auto out = runner.run(program, args);
  if (!out) return fail(std::move(out.error()).context(command_line(program, args)));
  if (!out->success) return fail("{} failed: {}", command_line(program, args), trim(out->err));
  return {};
}

}  // namespace tovra::cli
