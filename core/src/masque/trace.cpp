/*
 * Turns a fetched trace page into a TraceInfo: a response with status 200 has its body split into
 * key=value lines, collected in a map from which four fields are copied.
 */
#include "masque/trace.hpp"

#include <map>
#include <string_view>

#include "config/text.hpp"

namespace tovra {

TraceInfo parse_trace_page(ByteView body) {
  const std::string text = decode_utf8_lossy(body);
  // Keys and values here are views into text, which therefore has to outlive the map.
  std::map<std::string_view, std::string_view> fields;
  for (std::string_view line : split_lines(text)) {
    // The first '=' splits the line, so a=b=c gives key a and value b=c.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    fields[trim_ascii_white_space(line.substr(0, eq))] = trim_ascii_white_space(line.substr(eq + 1));
  }
  auto field = [&](std::string_view key) -> std::string_view {
    auto it = fields.find(key);
    return it == fields.end() ? std::string_view() : it->second;
  };
  return TraceInfo{
      .colo = ascii_upper(field("colo")),
      .ip = std::string(field("ip")),
      .loc = ascii_upper(field("loc")),
      .warp = ascii_lower(field("warp")),
  };
}

Result<TraceInfo> trace_from_response(const HttpResponse& response) {
  if (response.status != 200) return fail("trace HTTP {}", response.status);
  return parse_trace_page(response.body);
}

}  // namespace tovra
