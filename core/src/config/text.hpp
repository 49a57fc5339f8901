// Small text helpers shared by the configuration readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace tovra {

// The text without the white space at both ends: ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return) and the other Unicode White_Space characters in their UTF-8 form.
std::string_view trim_white_space(std::string_view text);

// The text without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return) at both ends.
std::string_view trim_ascii_white_space(std::string_view text);

// The text with ASCII letters in lower or upper case; every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Lines split at LF, each without the one CR before its LF; no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text);

// The runs of text between ASCII white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// Where a byte string stops being UTF-8: `len` bytes at `at` form no character, or (len 0) the
// text ends inside a character that starts at `at`.
struct Utf8Fault {
  size_t at = 0;
  size_t len = 0;

  // "invalid utf-8 sequence of {len} bytes from index {at}" or "incomplete utf-8 byte sequence from index {at}".
  std::string describe() const;
};

// The first place from `from` on where the bytes are not UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included); nullopt when they all are.
std::optional<Utf8Fault> find_utf8_fault(ByteView bytes, size_t from = 0);

}  // namespace tovra
