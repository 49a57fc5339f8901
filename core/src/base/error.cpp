/*
 * Turns errno values and Boost or standard error codes into Error, and renders an Error as text.
 * Both from_error_code overloads send operating-system codes through from_errno and otherwise fall
 * back on the errno condition a category maps to, so kind_of_errno decides the kind in either
 * case. context() stacks messages in causes_, which one_line() and report() print from the
 * outermost inward.
 */
#include "base/error.hpp"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

namespace tovra {

namespace {

IoKind kind_of_errno(int err) {
  switch (err) {
    case ECONNRESET:
      return IoKind::connection_reset;
    case EPIPE:
      return IoKind::broken_pipe;
    case ETIMEDOUT:
      return IoKind::timed_out;
    // EWOULDBLOCK has the same value on Linux and macOS, so a second case for it would not
    // compile.
    case EAGAIN:
      return IoKind::would_block;
    case EINTR:
      return IoKind::interrupted;
    default:
      return IoKind::other;
  }
}

}  // namespace

Error::Error(std::string message, IoKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::from_errno(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err), kind_of_errno(err));
}

Error Error::from_error_code(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return from_errno(ec.value());
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error::io(IoKind::unexpected_eof, "unexpected end of file");
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL returns null for a code with no known reason text; the category's own message stands
    // in then.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return Error(reason != nullptr ? reason : ec.message(), IoKind::other);
  }
  // A code that maps to ETIMEDOUT, for example, gets IoKind::timed_out but keeps its own
  // category's wording.
  const boost::system::error_condition cond = ec.default_error_condition();
  const IoKind kind =
      cond.category() == boost::system::generic_category() ? kind_of_errno(cond.value()) : IoKind::other;
  return Error(ec.message(), kind);
}

Error Error::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  const std::error_condition cond = ec.default_error_condition();
  const IoKind kind = cond.category() == std::generic_category() ? kind_of_errno(cond.value()) : IoKind::other;
  return Error(ec.message(), kind);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::context(std::string outer) && {
  // The old message must move out before it is overwritten. "refused" wrapped in "connect" and
  // then "start" leaves message_ "start" and causes_ {"connect", "refused"}.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    " + causes_[0];
  } else {
    for (size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n    {}: {}", i, causes_[i]);
  }
  return out;
}

}  // namespace tovra
