// Small text helpers shared by the configuration readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tovra
