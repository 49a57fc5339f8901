// Building DNS messages for the tests: queries and replies in the wire format, byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace tovra::cli::testing {

// The name as length-prefixed labels ending in a zero byte.
inline Bytes dns_name(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A header: id, flags byte 2 (0x01 RD for queries, 0x81 for replies), counts.
inline Bytes dns_header(uint16_t id, uint8_t flags, uint16_t questions, uint16_t answers) {
  Bytes b;
  put16(b, id);
  b.push_back(flags);
  b.push_back(0);
  put16(b, questions);
  put16(b, answers);
  put16(b, 0);
  put16(b, 0);
  return b;
}

// A recursive query for the A records of name.
inline Bytes dns_query(uint16_t id, std::string_view name) {
  Bytes b = dns_header(id, 0x01, 1, 0);
  Bytes n = dns_name(name);
  b.insert(b.end(), n.begin(), n.end());
  put16(b, 1);
  put16(b, 1);
  return b;
}

// A reply to dns_query(id, name) with these A records, each owned by a pointer to the question's name.
inline Bytes dns_reply(uint16_t id, std::string_view name, const std::vector<Ipv4>& addresses) {
  Bytes b = dns_header(id, 0x81, 1, static_cast<uint16_t>(addresses.size()));
  Bytes n = dns_name(name);
  b.insert(b.end(), n.begin(), n.end());
  put16(b, 1);
  put16(b, 1);
  for (Ipv4 a : addresses) {
    put16(b, 0xC00C);
    put16(b, 1);
    put16(b, 1);
    put16(b, 0);
    put16(b, 60);
    put16(b, 4);
    for (uint8_t o : a.octets()) b.push_back(o);
  }
  return b;
}

}  // namespace tovra::cli::testing
