// HTTP/1.1 as the tunnel's HTTPS requests use it: the one GET request we send, the parser for a whole
// response read until the server closed, and the trace page's key=value record. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovra {

struct HttpResponse {
  uint16_t status = 0;
  std::vector<uint8_t> body;  // with any chunked transfer coding undone

  bool operator==(const HttpResponse&) const = default;
};

// "GET {path} HTTP/1.1" with Host, User-Agent and "Connection: close", no body.
std::string http1_get_request(std::string_view host, std::string_view path);

// Parses a complete response. Only the status code and the chunked transfer coding are looked at;
// Content-Length is ignored because the body ends where the connection ended. A chunked body cut
// short is returned as far as it goes.
Result<HttpResponse> parse_http1_response(std::span<const uint8_t> bytes);

// What the trace page says about the edge that carried the request.
struct TraceInfo {
  std::string colo;  // edge location code, upper case
  std::string ip;    // egress address, as received
  std::string loc;   // country code, upper case
  std::string warp;  // "on"/"off", lower case

  bool operator==(const TraceInfo&) const = default;
};

// The bytes as UTF-8 text, with U+FFFD in place of each invalid sequence.
std::string decode_utf8_lossy(std::span<const uint8_t> bytes);

// Reads the trace page's key=value lines; a missing key leaves its field empty.
TraceInfo parse_trace_page(std::span<const uint8_t> body);
// The trace record of a fetched page: a status other than 200 is an error.
Result<TraceInfo> trace_from_response(const HttpResponse& response);

}  // namespace tovra
