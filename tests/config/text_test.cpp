#include "config/text.hpp"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(TrimWhiteSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00A0\u3000a\u2009\u0085", "a"},
      {"\u2028\u2029\u202F\u205F\u1680x", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\xC2", "\xC2"},                    // a cut UTF-8 sequence stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tovra
