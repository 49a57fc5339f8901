// The one error type of the system: a message, the chain of causes under it, and an I/O kind
// where the failure is an I/O failure that callers may want to tell apart.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace boost::system {
class error_code;
}

namespace tovra {

enum class IoKind {
  none,
  connection_reset,
  broken_pipe,
  unexpected_eof,
  write_zero,
  timed_out,
  would_block,
  interrupted,
  other,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, IoKind kind = IoKind::none);

  template <class... Args>
  static Error fmt(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  static Error io(IoKind kind, std::string message) { return Error(std::move(message), kind); }
  // An operating-system error, worded like "Connection refused (os error 111)".
  static Error from_errno(int err);
  // A call on a non-blocking descriptor that would have to wait (EAGAIN): kind would_block, message "would block".
  // It allocates nothing, so a reader may meet it at every empty poll.
  static Error would_block() { return Error("would block", IoKind::would_block); }
  // The one conversion of an error code, for every category the code meets:
  // - an errno (the system and generic categories) as from_errno gives it;
  // - the end of a stream (Asio's eof, a TLS peer gone without close_notify): IoKind::unexpected_eof,
  //   "unexpected end of file";
  // - an OpenSSL error: its reason text, IoKind::other;
  // - any other category (the userspace stack's streams, Asio's own): its message, with the IoKind of the
  //   errno condition it maps to (IoKind::other when none).
  static Error from_error_code(const boost::system::error_code& ec);
  static Error from_error_code(const std::error_code& ec);

  // Wraps this error under a new outer message; this error's message becomes the first cause.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  // Causes from the outermost inward (the root cause last).
  const std::vector<std::string>& causes() const { return causes_; }
  IoKind kind() const { return kind_; }

  // "message: cause 0: cause 1".
  std::string one_line() const;
  // "Error: message", then an empty line, "Caused by:" and the causes indented, numbered when several.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  IoKind kind_ = IoKind::none;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return fail(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace tovra

// Propagates the error of a Result out of the enclosing function, else yields its value.
#define TOVRA_TRY(expr)                                                       \
  ({                                                                          \
    auto&& tovra_try_r_ = (expr);                                             \
    if (!tovra_try_r_) return ::tovra::fail(std::move(tovra_try_r_).error()); \
    std::move(tovra_try_r_).value();                                          \
  })
// The same inside a coroutine.
#define TOVRA_CO_TRY(expr)                                                       \
  ({                                                                             \
    auto&& tovra_try_r_ = (expr);                                                \
    if (!tovra_try_r_) co_return ::tovra::fail(std::move(tovra_try_r_).error()); \
    std::move(tovra_try_r_).value();                                             \
  })
