/*
 * Checks how errors are built, wrapped and printed, and how codes from errno, the standard
 * library, Boost.Asio and OpenSSL become one error with a message and an IoKind. Each context()
 * call puts a new message on the outside and pushes the old one down the list of causes, which
 * report() and one_line() then print from outermost to root. The Result helpers carry such errors
 * through a failing call unchanged. Two made-up categories stand for codes whose kind can be
 * learned only through their default condition.
 */
#include "base/error.hpp"

#include <openssl/ssl.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

namespace tovra {
namespace {

TEST(Error, ReportWithoutCauses) {
  Error e("invalid PSK hex");
  EXPECT_EQ(e.report(), "Error: invalid PSK hex");
  EXPECT_EQ(e.one_line(), "invalid PSK hex");
}

TEST(Error, ReportWithOneCause) {
  // The error is built from the root outwards, so the text given last is printed first. A single
  // cause is indented but gets no number.
  Error e = Error("No such file or directory (os error 2)").context("read config /x.json");
  EXPECT_EQ(e.report(), "Error: read config /x.json\n\nCaused by:\n    No such file or directory (os error 2)");
  EXPECT_EQ(e.one_line(), "read config /x.json: No such file or directory (os error 2)");
}

TEST(Error, ReportNumbersSeveralCauses) {
  Error e = Error("root").context("middle").context("outer");
  // With two or more causes each gets an index, counted from 0 at the one nearest the outer
  // message, so the root has the highest.
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    0: middle\n    1: root");
  EXPECT_EQ(e.one_line(), "outer: middle: root");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "root"}));
}

TEST(Error, ContextKeepsIoKind) {
  // The kind has to survive wrapping, because a caller that tests for a reset sees only the
  // outermost error.
  Error e = Error::from_errno(ECONNRESET).context("exit stream read");
  EXPECT_EQ(e.kind(), IoKind::connection_reset);
  EXPECT_EQ(Error::from_errno(EPIPE).kind(), IoKind::broken_pipe);
  EXPECT_EQ(Error::from_errno(ECONNREFUSED).message(), "Connection refused (os error 111)");
  EXPECT_EQ(Error::from_errno(EAGAIN).kind(), IoKind::would_block);
  // Equality holds between separately built errors; the shorthand equals the spelled-out kind and
  // text.
  EXPECT_EQ(Error::would_block(), Error::io(IoKind::would_block, "would block"));
}

// Zero is refused along with the negatives; fail() formats its arguments into the message.
Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  // TOVRA_TRY yields the value or returns the error from doubled() at once. For 4, x is 4 and the
  // result 8; for -1 the multiplication is never reached.
  int x = TOVRA_TRY(parse_positive(v));
  return 2 * x;
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().message(), "not positive: -1");
  EXPECT_EQ(with_context(doubled(-1), "outer").error().one_line(), "outer: not positive: -1");
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// A category like our userspace stream's: its own messages, standard conditions.
class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "test stream"; }
  std::string message(int) const override { return "MASQUE underlay closed"; }
  // Whatever the value, the condition is connection_reset, so the kind cannot come from the number
  // itself.
  std::error_condition default_error_condition(int) const noexcept override { return std::errc::connection_reset; }
};

TEST(Error, FromErrorCodeKeepsTheConditionsKind) {
  // An error_code keeps only a pointer to its category, so the category must outlive every code
  // made from it.
  static const StreamCategory category;
  Error e = Error::from_error_code(std::error_code(1, category));
  EXPECT_EQ(e.message(), "MASQUE underlay closed");
  EXPECT_EQ(e.kind(), IoKind::connection_reset);
  EXPECT_EQ(Error::from_error_code(std::make_error_code(std::errc::broken_pipe)).kind(), IoKind::broken_pipe);
}

// The same for a Boost category, like the one of MasqueTcpStream.
class BoostStreamCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "test boost stream"; }
  std::string message(int) const override { return "TCP connection timed out"; }
  boost::system::error_condition default_error_condition(int) const noexcept override {
    return boost::system::errc::timed_out;
  }
};

struct CodeCase {
  std::string name;
  boost::system::error_code ec;
  std::string message;
  IoKind kind;
};

TEST(Error, FromBoostErrorCodeCoversEveryCategoryTheCodeMeets) {
  // The "openssl" row expects a reason text, which OpenSSL can look up only once its SSL strings
  // are loaded.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);  // as a TLS context does
  static const BoostStreamCategory stream;
  namespace asio = boost::asio;
  // System and generic codes both get the "(os error N)" suffix, while the two ways a stream can
  // end early share one message and kind. The value 3 in the own category means nothing by itself:
  // timed_out comes from the category's condition.
  const std::vector<CodeCase> cases = {
      {"system",
       {ECONNRESET, boost::system::system_category()},
       "Connection reset by peer (os error 104)",
       IoKind::connection_reset},
      {"generic", boost::system::errc::make_error_code(boost::system::errc::broken_pipe), "Broken pipe (os error 32)",
       IoKind::broken_pipe},
      {"asio eof", asio::error::eof, "unexpected end of file", IoKind::unexpected_eof},
      {"tls truncated", asio::ssl::error::stream_truncated, "unexpected end of file", IoKind::unexpected_eof},
      {"openssl",
       {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)), asio::error::get_ssl_category()},
       "wrong version number",
       IoKind::other},
      {"own category", {3, stream}, "TCP connection timed out", IoKind::timed_out},
      {"asio misc", asio::error::already_open, asio::error::make_error_code(asio::error::already_open).message(),
       IoKind::other},
  };
  for (const CodeCase& c : cases) {
    const Error e = Error::from_error_code(c.ec);
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    // The converted code is the error itself, not a cause beneath one.
    EXPECT_TRUE(e.causes().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tovra
