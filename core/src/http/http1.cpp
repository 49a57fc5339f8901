/*
 * Parses a complete HTTP/1.1 response held in memory and formats a simple GET request.
 * parse_http1_response splits head from body at the first blank line, takes the status from the
 * first line and looks through the other lines for chunked coding, which decode_chunked then
 * undoes. Content-Length is not consulted: without chunking, everything after the head is the
 * body, which fits a caller that reads until the stream ends.
 */
#include "http/http1.hpp"

#include <algorithm>
#include <expected>
#include <optional>

#include "config/text.hpp"

namespace tovra {

namespace {

// A view of the same bytes, valid only as long as they are.
std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Letters run on to 35, so the caller's comparison with the base rejects those out of range: 'g'
// gives 16, too large for hex. 99 is above any base used here.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned number in `base` no larger than `max`, with an optional leading '+'.
std::expected<uint64_t, std::string> parse_unsigned(std::string_view s, unsigned base, uint64_t max) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected("invalid digit found in string");
  uint64_t value = 0;
  for (char c : s) {
    const int d = digit_value(c);
    if (d >= static_cast<int>(base)) return std::unexpected("invalid digit found in string");
    // Tests before multiplying, so `value` cannot wrap. With max 65535 and base 10, value 6553 and
    // digit 5 compare 6553 with 6553 and pass; digit 6 compares it with 6552 and fails. `max` must
    // be no smaller than a digit, or the subtraction would wrap.
    if (value > (max - static_cast<uint64_t>(d)) / base) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * base + static_cast<uint64_t>(d);
  }
  return value;
}

// The second whitespace-separated token of the status line; the version and reason are not examined.
std::optional<uint16_t> status_code(std::string_view status_line) {
  // "HTTP/1.1 200 OK" gives 200. A code above 65535 or with a non-digit gives nullopt, but no
  // narrower range is enforced.
  const auto tokens = split_white_space(status_line);
  if (tokens.size() < 2) return std::nullopt;
  const auto code = parse_unsigned(tokens[1], 10, UINT16_MAX);
  if (!code) return std::nullopt;
  return static_cast<uint16_t>(*code);
}

// Undoes chunked transfer coding. Trailers and chunk extensions are skipped; a body that ends early
// yields what it holds, since a server that closed mid-body has said all it will say.
Result<Bytes> decode_chunked(ByteView r) {
  Bytes out;
  size_t p = 0;
  // `p` never passes the end, so the subtraction cannot wrap. Fewer than two bytes cannot hold a
  // CRLF.
  while (r.size() - p > 1) {
    const auto rest = as_text(r.subspan(p));
    const size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) break;

    const auto size_line = r.subspan(p, crlf);
    if (auto fault = find_utf8_fault(size_line)) {
      return fail(Error(fault->describe()).context("invalid chunk size"));
    }
    std::string_view size_text = as_text(size_line);
    // Drops a chunk extension: "1a;x=y" becomes "1a", which is 26 bytes. Without a ';' find
    // returns npos and the whole line is kept.
    size_text = trim_ascii_white_space(size_text.substr(0, size_text.find(';')));
    const auto size = parse_unsigned(size_text, 16, UINT64_MAX);
    if (!size) return fail(Error(size.error()).context("parse hex chunk size"));
    if (*size == 0) break;

    const size_t data = p + crlf + 2;
    // Compared by subtraction because data + *size could overflow for a huge announced size. A
    // chunk cut short contributes the bytes that did arrive.
    if (r.size() - data < *size) {
      out.insert(out.end(), r.begin() + static_cast<ptrdiff_t>(data), r.end());
      break;
    }
    size_t next = data + static_cast<size_t>(*size);
    out.insert(out.end(), r.begin() + static_cast<ptrdiff_t>(data), r.begin() + static_cast<ptrdiff_t>(next));
    if (r.size() - next <= 1) break;
    // The CRLF after the data is skipped when present; otherwise the next size line is read from
    // right here.
    if (r[next] == '\r' && r[next + 1] == '\n') next += 2;
    p = next;
  }
  return out;
}

}  // namespace

// Copies the valid stretches and puts one U+FFFD in place of each fault. A fault of length 0 gives
// nothing to step over, so it ends the result.
std::string decode_utf8_lossy(ByteView b) {
  std::string out;
  out.reserve(b.size());
  size_t from = 0;
  while (auto fault = find_utf8_fault(b, from)) {
    out += as_text(b.subspan(from, fault->at - from));
    out += "\xEF\xBF\xBD";
    if (fault->len == 0) return out;
    from = fault->at + fault->len;
  }
  out += as_text(b.subspan(from));
  return out;
}

// "Connection: close" asks the server to end the stream after its answer, which is what
// http1_read_to_end waits for.
std::string http1_get_request(std::string_view host, std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Tovra/1.0\r\nConnection: close\r\n\r\n", path, host);
}

Result<HttpResponse> parse_http1_response(ByteView bytes) {
  const size_t head_end = as_text(bytes).find("\r\n\r\n");
  if (bytes.size() < 4 || head_end == std::string_view::npos) return fail("malformed HTTP/1.1 response");
  const auto head = bytes.first(head_end);
  const auto body = bytes.subspan(head_end + 4);

  // Only the head must be UTF-8; the body may hold any bytes.
  if (auto fault = find_utf8_fault(head)) return fail(Error(fault->describe()).context("non-UTF8 HTTP headers"));
  const auto lines = split_lines(as_text(head));
  if (lines.empty()) return fail("missing HTTP status line");

  const auto status = status_code(lines.front());
  if (!status) return fail("invalid HTTP status line: {}", lines.front());

  // Skipping the status line with begin() + 1 relies on the check above that there is at least one
  // line. Lines are lowered first, so "Transfer-Encoding: Chunked" matches too.
  const bool chunked = std::ranges::any_of(lines.begin() + 1, lines.end(), [](std::string_view line) {
    const std::string lower = ascii_lower(line);
    return lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos;
  });

  HttpResponse response{.status = *status, .body = {}};
  if (chunked) {
    response.body = TOVRA_TRY(decode_chunked(body));
  } else {
    response.body.assign(body.begin(), body.end());
  }
  return response;
}

}  // namespace tovra
