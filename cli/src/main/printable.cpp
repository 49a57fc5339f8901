#include "main/printable.hpp"

#include <fmt/format.h>

#include "tun/tool_text.hpp"

namespace tovra::cli {
namespace {

// The control character at the front of valid UTF-8 text: its code point and its length in bytes; length 0
// when the text does not start with one.
struct Control {
  char32_t code = 0;
  size_t size = 0;
};

Control control_at(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x20 || lead == 0x7F) return {lead, 1};
  if (lead == 0xC2 && text.size() >= 2 && byte(1) <= 0x9F) return {byte(1), 2};  // U+0080..U+009F
  if (lead == 0xE2 && text.size() >= 3 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    return {static_cast<char32_t>(0x2000 + (byte(2) - 0x80)), 3};  // U+2028, U+2029
  }
  return {};
}

// Valid UTF-8 text with each control character replaced by what `replace` gives for it.
template <class Replace>
std::string replace_controls(std::string_view text, Replace replace) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Control c = control_at(text);
    if (c.size == 0) {
      out += text.front();
      text.remove_prefix(1);
    } else {
      out += replace(c.code);
      text.remove_prefix(c.size);
    }
  }
  return out;
}

}  // namespace

std::string printable_line(std::string_view text) {
  return replace_controls(lossy_utf8(text), [](char32_t) { return std::string(" "); });
}

std::string printable_json(std::string_view json) {
  // C0 outside strings is the document's own layout (line feeds of the pretty form); in strings it is escaped.
  return replace_controls(lossy_utf8(json), [](char32_t code) {
    return code < 0x20 ? std::string(1, static_cast<char>(code))
                       : fmt::format("\\u{:04x}", static_cast<uint32_t>(code));
  });
}

Error printable_error(const Error& error) {
  const auto& causes = error.causes();
  if (causes.empty()) return Error(printable_line(error.message()), error.kind());
  Error out(printable_line(causes.back()), error.kind());
  for (size_t i = causes.size() - 1; i-- > 0;) out = std::move(out).context(printable_line(causes[i]));
  return std::move(out).context(printable_line(error.message()));
}

}  // namespace tovra::cli
