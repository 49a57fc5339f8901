/*
 * Turns the outcome of one tool run into a Status, using command_line to name the command in each
 * error.
 */
#include "tun/command.hpp"

#include <fmt/format.h>

#include "config/text.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {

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
  // Tested before success: a tool stopped at its time limit has success false too and would
  // otherwise be reported as failed.
  if (out->timed_out) return fail("{} timed out", command_line(program, args));
  if (!out->success) {
    return fail("{} failed: {}", command_line(program, args), trim_white_space(lossy_utf8(out->err)));
  }
  return {};
}

}  // namespace tovra::cli
