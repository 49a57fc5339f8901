// Why a task gave no value, and the result a join yields (rt/task.hpp): the value, or JoinError::Kind::aborted,
// or JoinError::Kind::failed with the what() text and the exception that escaped the task.
#pragma once

#include <exception>
#include <expected>
#include <string>

namespace tovra::rt {

struct JoinError {
  enum class Kind { aborted, failed };
  Kind kind = Kind::aborted;
  // "task was aborted", or the what() text of the exception that escaped the task.
  std::string message;
  // The escaped exception (failed only).
  std::exception_ptr exception;

  bool is_aborted() const { return kind == Kind::aborted; }
  bool is_failed() const { return kind == Kind::failed; }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

}  // namespace tovra::rt
