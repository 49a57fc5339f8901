/*
 * Stands in for running commands: each request is turned into one text line, logged, and matched
 * against scripted answers. A single mutex guards the log and both answer tables, so a test can
 * script and inspect while other threads run commands.
 */
#include "cli_fake/fake_runner.hpp"

namespace tovra::cli::testing {

void FakeRunner::answer(std::string line, Result<CommandOutput> result) {
  std::lock_guard lk(mu_);
  lines_[std::move(line)].push_back(std::move(result));
}

void FakeRunner::replace_answer(std::string line, Result<CommandOutput> result) {
  std::lock_guard lk(mu_);
  // Indexing creates an empty queue for a new line, so no earlier answer is needed.
  auto& queue = lines_[std::move(line)];
  queue.clear();
  queue.push_back(std::move(result));
}

void FakeRunner::answer_program(std::string program, Handler handler) {
  std::lock_guard lk(mu_);
  programs_[std::move(program)] = std::move(handler);
}

Result<CommandOutput> FakeRunner::run(std::string_view program, std::span<const std::string> args) {
  std::string line = command_line(program, args);
  Handler handler;
  {
    std::lock_guard lk(mu_);
    // Logged before the lookup, so commands without a scripted answer show up too.
    calls_.push_back(line);
    if (auto it = lines_.find(line); it != lines_.end() && !it->second.empty()) {
      Result<CommandOutput> r = it->second.front();
      // The last answer stays queued: A and B give A, B, B.
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    }
    // Copied, so replacing the handler meanwhile cannot disturb the call below.
    if (auto it = programs_.find(program); it != programs_.end()) handler = it->second;
  }
  if (handler) return handler(args);  // outside the lock: a handler may take its time
  return ok();
}

std::vector<std::string> FakeRunner::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::calls_of(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

void FakeRunner::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

}  // namespace tovra::cli::testing
