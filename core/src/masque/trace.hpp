// The trace page: a plain-text list of key=value lines that says which edge location carried a request and
// with which egress address. Pure functions, no I/O (https.hpp fetches the page).
#pragma once

#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "http/http1.hpp"

namespace tovra {

struct TraceInfo {
  std::string colo;  // edge location code, upper case
  std::string ip;    // egress address, as received
  std::string loc;   // country code, upper case
  std::string warp;  // "on"/"off", lower case

  bool operator==(const TraceInfo&) const = default;
};

// Reads the page's key=value lines (keys and values trimmed, a later key replacing an earlier one); a missing
// key leaves its field empty.
TraceInfo parse_trace_page(ByteView body);
// The trace record of a fetched page: a status other than 200 fails with "trace HTTP {status}".
Result<TraceInfo> trace_from_response(const HttpResponse& response);

}  // namespace tovra
