// Text from outside the client made safe to print where people and programs read it: the status and event
// lines, a command's output, error reports. Outside text is whatever the client did not write itself: the
// location file's values, what an edge's trace page or the exit server sends, the registration service's
// records, file names, error texts that carry any of these.
//
// Invalid UTF-8 becomes U+FFFD, and every control character becomes a space: C0 (line feed and carriage return
// among them), DEL, C1 (U+0080 to U+009F) and the Unicode line and paragraph separators (U+2028, U+2029). So
// no outside text can start a line of its own (a forged TOVRA_EVENT line, say) or send a terminal an escape
// sequence (a lone 0x9B byte is a terminal's CSI, as ESC [ is).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovra::cli {

// The text on one line, safe to print (above).
std::string printable_line(std::string_view text);

// A JSON document written by the client, safe to print: the JSON writer escapes C0 in strings already (C0
// outside strings is the document's layout), and the control characters it leaves in strings (DEL, C1,
// U+2028, U+2029) become \u escapes, so the document keeps its value.
std::string printable_json(std::string_view json);

// The error with its message and each cause made printable_line: for Error::report() and one_line().
Error printable_error(const Error& error);

}  // namespace tovra::cli
