/*
 * Runs whole trace pages, given as text, through parse_trace_page and compares the TraceInfo as
 * one value, then checks that trace_from_response yields such a value for status 200 and an error
 * for 503.
 */
#include "masque/trace.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tovra {
namespace {

struct Trace {
  std::string name;
  std::string page;
  // Filled by position as colo, ip, loc, warp. A key absent from the page leaves an empty string;
  // colo and loc come out in upper case, warp in lower case.
  TraceInfo want;
};

// GoogleTest finds this overload through argument-dependent lookup, so a failure prints the case
// name instead of a raw dump of the struct.
void PrintTo(const Trace& c, std::ostream* os) { *os << c.name; }

class TracePage : public testing::TestWithParam<Trace> {};

TEST_P(TracePage, Fields) { EXPECT_EQ(parse_trace_page(as_bytes(GetParam().page)), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TracePage,
    testing::Values(
        Trace{"CasesFolded", "fl=1\ncolo=hel\nip=192.0.2.1\nwarp=On\n", {"HEL", "192.0.2.1", "", "on"}},
        Trace{"AllFields", "colo=arn\r\nip=198.18.16.5\r\nloc=se\r\nwarp=OFF\r\n", {"ARN", "198.18.16.5", "SE", "off"}},
        Trace{"Trimmed", "  colo  =  ams \t\nip= 192.0.2.9 ", {"AMS", "192.0.2.9", "", ""}},
        Trace{"LaterLineWins", "colo=HEL\ncolo=DME\n", {"DME", "", "", ""}},
        Trace{"ValueKeepsLaterEquals", "loc=fi=x\n", {"", "", "FI=X", ""}},
        Trace{"KeysAreCaseSensitive", "COLO=hel\nIp=192.0.2.1\n", {"", "", "", ""}},
        Trace{"LinesWithoutEqualsIgnored", "colo\nhello world\nwarp=plus\n", {"", "", "", "plus"}},
        Trace{"InvalidBytesReplaced",
              "ip=192.0.2.1\xff\nloc=\xe2\x82",
              {"", "192.0.2.1\xEF\xBF\xBD", "\xEF\xBF\xBD", ""}},
        Trace{"Empty", "", {"", "", "", ""}}),
    [](const auto& info) { return info.param.name; });

TEST(TraceResponse, NeedsStatus200) {
  // The body holds a well-formed colo line, so the status alone must cause the error.
  auto bad = trace_from_response({.status = 503, .body = {'c', 'o', 'l', 'o', '=', 'x'}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "trace HTTP 503");
  EXPECT_TRUE(bad.error().causes().empty());

  auto good = trace_from_response({.status = 200, .body = {'c', 'o', 'l', 'o', '=', 'h', 'e', 'l'}});
  ASSERT_TRUE(good) << good.error().one_line();
  EXPECT_EQ(good->colo, "HEL");
}

}  // namespace
}  // namespace tovra
