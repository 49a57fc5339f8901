// HTTP/1.1 as our requests use it: the GET request of a plain fetch, and the parser of a whole response read
// until the server closed. Pure functions, no I/O (exchange.hpp runs them over a stream).
//
// - parse_http1_response looks only at the status code and the chunked transfer coding: Content-Length is
//   ignored because the body ends where the connection ended, and a chunked body cut short is returned as far
//   as it goes. Its errors: "malformed HTTP/1.1 response" (no empty line after the head), "non-UTF8 HTTP
//   headers", "missing HTTP status line", "invalid HTTP status line: {line}", "invalid chunk size" and
//   "parse hex chunk size" (the last two and the UTF-8 one with the decoder's or number parser's cause).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tovra {

struct HttpResponse {
  uint16_t status = 0;
  Bytes body;  // with any chunked transfer coding undone

  bool operator==(const HttpResponse&) const = default;
};

// "GET {path} HTTP/1.1" with Host, User-Agent "Tovra/1.0" and "Connection: close", no body.
std::string http1_get_request(std::string_view host, std::string_view path);

// Parses a complete response.
Result<HttpResponse> parse_http1_response(ByteView bytes);

// The bytes as UTF-8 text, with U+FFFD in place of each invalid sequence.
std::string decode_utf8_lossy(ByteView bytes);

}  // namespace tovra
