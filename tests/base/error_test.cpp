#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(Error, ReportWithoutCauses) {
  Error e("invalid PSK hex");
  EXPECT_EQ(e.report(), "Error: invalid PSK hex");
  EXPECT_EQ(e.one_line(), "invalid PSK hex");
}

TEST(Error, ReportWithOneCause) {
  Error e = Error("No such file or directory (os error 2)").context("read config /x.json");
  EXPECT_EQ(e.report(), "Error: read config /x.json\n\nCaused by:\n    No such file or directory (os error 2)");
  EXPECT_EQ(e.one_line(), "read config /x.json: No such file or directory (os error 2)");
}

TEST(Error, ReportNumbersSeveralCauses) {
  Error e = Error("root").context("middle").context("outer");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    0: middle\n    1: root");
  EXPECT_EQ(e.one_line(), "outer: middle: root");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "root"}));
}

TEST(Error, ContextKeepsIoKind) {
  Error e = Error::from_errno(ECONNRESET).context("exit stream read");
  EXPECT_EQ(e.kind(), IoKind::connection_reset);
  EXPECT_EQ(Error::from_errno(EPIPE).kind(), IoKind::broken_pipe);
  EXPECT_EQ(Error::from_errno(ECONNREFUSED).message(), "Connection refused (os error 111)");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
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
