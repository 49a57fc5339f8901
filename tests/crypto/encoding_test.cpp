/*
 * Checks base64, hex and the trimming of white space, on known vectors in both directions and on
 * malformed text with its exact error. The decoders refuse white space, even at the ends, so a
 * caller that allows it there must trim first.
 */
#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

namespace tovra {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  // Every byte value once, which also brings in the characters '+' and '/'. 256 is one more than a
  // multiple of 3, so the text ends in two padding signs.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Base64, RejectsAnythingButStrictStandardForm) {
  // Foreign characters are reported before a wrong length: "Zm9v\nYmFy" has 9 characters, yet the
  // line break is named. In "Zh==" the 'h' is 33, binary 100001, and its low four bits belong to
  // no byte, so they must be zero; 'g', 32, is the valid form.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg=", "invalid base64 length 3: not a multiple of 4"},
      {"Zm9vY", "invalid base64 length 5: not a multiple of 4"},
      {"Zg", "invalid base64 length 2: not a multiple of 4"},
      {"Zh==", "non-canonical base64: unused bits set before padding"},
      {"Zm9=", "non-canonical base64: unused bits set before padding"},
      {"Zm9v\nYmFy", "invalid base64 character 0x0a at offset 4"},
      {"Zg==\n", "invalid base64 character 0x0a at offset 4"},
      {" Zg=", "invalid base64 character 0x20 at offset 0"},
      {"Zg=a", "invalid base64 character '=' at offset 2"},
      {"Z===", "invalid base64 character '=' at offset 1"},
      {"ab-_", "invalid base64 character '-' at offset 2"},
  };
  for (auto [text, message] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

TEST(Hex, EncodesBothCasesAndDecodesEither) {
  const Bytes b = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "009fabff");
  EXPECT_EQ(hex_encode_upper(b), "009FABFF");
  EXPECT_EQ(hex_decode("009fabff").value(), b);
  EXPECT_EQ(hex_decode("009FaBfF").value(), b);
  EXPECT_EQ(hex_decode("").value(), Bytes{});
}

TEST(Hex, RejectsOddLengthAndForeignCharacters) {
  // Here too the character comes before the length: "00 11" has five characters, an odd number,
  // but the space is what gets reported. Space is shown as a code, a printable character in
  // quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "odd number of hex digits: 3"},
      {"0g", "invalid hex character 'g' at offset 1"},
      {"00 11", "invalid hex character 0x20 at offset 2"},
  };
  for (auto [text, message] : cases) {
    auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_space(" \t\r\n a b \n\v\f"), "a b");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("x"), "x");
}

}  // namespace
}  // namespace tovra
