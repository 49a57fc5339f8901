// Reading what the host tools print: their output is bytes, read as text with invalid UTF-8 replaced
// (then split with split_lines and split_white_space of config/text.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tovra::cli {

// The bytes as UTF-8 text; every maximal invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// True for an IPv4 address in dotted-decimal form or an IPv6 address in any of its text forms.
bool is_ip_address(std::string_view text);

}  // namespace tovra::cli
