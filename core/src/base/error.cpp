#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace tovra {

namespace {

IoKind kind_of_errno(int err) {
  switch (err) {
    case ECONNRESET: return IoKind::connection_reset;
    case EPIPE: return IoKind::broken_pipe;
    case ETIMEDOUT: return IoKind::timed_out;
    case EAGAIN: return IoKind::would_block;
    case EINTR: return IoKind::interrupted;
    default: return IoKind::other;
  }
}

}  // namespace

Error::Error(std::string message, IoKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::from_errno(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err), kind_of_errno(err));
}

Error Error::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  // Other categories (a TLS stream, our userspace stream) say what they mean through their condition.
  std::error_condition cond = ec.default_error_condition();
  IoKind kind = cond.category() == std::generic_category() ? kind_of_errno(cond.value()) : IoKind::other;
  return Error(ec.message(), kind);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::context(std::string outer) && {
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
