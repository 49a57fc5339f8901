/*
 * Trims, splits, changes case and checks UTF-8 on raw bytes, independent of the locale. Trimming
 * and splitting return views into the caller's buffer, which must outlive them, while the case
 * functions return new strings. White space beyond ASCII matters to trim_white_space alone, which
 * strips one character at a time through two helpers.
 */
#include "config/text.hpp"

#include <fmt/format.h>

#include <array>

namespace tovra {

namespace {

// UTF-8 encodings of the Unicode White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The range '\t' to '\r' spans bytes 0x09 to 0x0D. Bytes from 0x80 up do not match, whether char
// is signed or not.
bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the front of `text`, 0 when there is none.
size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.front())) return 1;
  for (std::string_view ws : kWideWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Table entries begin with a UTF-8 lead byte, so in valid text a match is a whole character: one
// encoded C3 A0 does not end with C2 A0 and stays.
size_t trailing_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  for (std::string_view ws : kWideWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they fall outside this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "a\r\n\nb" gives "a", "" and "b"; empty input gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    // A last line without LF is kept whole, including a CR at its end.
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
    // With trailing white space the last round finds no token; without this test "a " would yield
    // an extra empty one.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string Utf8Fault::describe() const {
  if (len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
}

// `from` should be a character boundary, as a continuation byte there is itself reported as a
// fault. At or past the end the result is nullopt.
std::optional<Utf8Fault> find_utf8_fault(ByteView b, size_t from) {
  size_t i = from;
  while (i < b.size()) {
    const uint8_t lead = b[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range is narrower after some lead bytes: that rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // Catches stray continuation bytes, C0 and C1, which could only start overlong forms, and F5
      // to FF.
      return Utf8Fault{i, 1};
    }
    for (size_t k = 1; k < width; ++k) {
      // Checked byte by byte, so a wrong byte that is present is reported before a missing one: E2
      // 82 at the end gives len 0, E2 28 gives len 1.
      if (i + k >= b.size()) return Utf8Fault{i, 0};
      const uint8_t c = b[i + k];
      // k counts the bytes accepted before the bad one, which is left out because it may start the
      // next character: E2 82 41 gives len 2.
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tovra
