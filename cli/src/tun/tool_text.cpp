#include "tun/tool_text.hpp"

#include <arpa/inet.h>

#include "base/ipv4.hpp"

namespace tovra::cli {
namespace {

// Length of the valid UTF-8 sequence at the front of s, 0 when it does not start with one.
size_t utf8_sequence(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (s.size() < 2) return 0;
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (byte(1) < lo || byte(1) > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (s.size() < 2) return 0;
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < lo || byte(1) > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the bytes that one U+FFFD replaces at the front of s, which holds no valid sequence there: the
// lead byte and the continuation bytes that could still have completed it.
size_t invalid_prefix(std::string_view s) {
  unsigned char b = static_cast<unsigned char>(s[0]);
  size_t need = b >= 0xF5 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
  size_t n = 1;
  while (n < need && n < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[n]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = utf8_sequence(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (size_t n = utf8_sequence(bytes)) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_prefix(bytes));
    }
  }
  return out;
}

bool is_ip_address(std::string_view text) {
  if (Ipv4::parse(text)) return true;
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string z(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

}  // namespace tovra::cli
