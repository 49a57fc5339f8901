/*
 * Walks raw DNS messages by byte offset to pull out names and IPv4 addresses. Both message readers
 * build on read_dns_name, which returns the offset where a name ends so that they can carry on
 * behind it. That offset never exceeds the message size, so subtracting it from the size cannot
 * wrap, and a failed bounds check yields nothing at all, not a partial result.
 */
#include "ru_bypass/dns_wire.hpp"

#include "tun/tool_text.hpp"

namespace tovra::cli {

std::optional<DnsName> read_dns_name(ByteView message, size_t offset) {
  DnsName out;
  std::optional<size_t> end_after_pointer;
  size_t pos = offset;
  for (int steps = 0;; ++steps) {
    if (pos >= message.size()) return std::nullopt;
    const uint8_t len = message[pos];
    if (len == 0) {
      out.end = end_after_pointer.value_or(pos + 1);
      return out;
    }
    // Tested after the zero byte, so a name of exactly kMaxNameSteps steps still passes when its
    // end follows.
    if (steps == kMaxNameSteps) return std::nullopt;
    if (len <= 63) {
      if (message.size() - pos - 1 < len) return std::nullopt;
      std::string label(reinterpret_cast<const char*>(message.data() + pos + 1), len);
      if (!is_valid_utf8(label)) return std::nullopt;
      for (char& c : label) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!out.name.empty()) out.name += '.';
      out.name += label;
      pos += 1 + len;
    } else if (len >= 192) {
      if (pos + 1 >= message.size()) return std::nullopt;
      // Only the first pointer fixes the end; later jumps leave the record being read.
      if (!end_after_pointer) end_after_pointer = pos + 2;
      // The low 14 bits are an offset from the message start: C0 0C gives 12, just behind the
      // header.
      pos = static_cast<size_t>(len & 0x3F) << 8 | message[pos + 1];
    } else {
      return std::nullopt;
    }
  }
}

std::optional<std::string> read_query_name(ByteView query) {
  if (query.size() < kDnsHeaderSize || dns_is_response(query) || dns_question_count(query) != 1) return std::nullopt;
  auto name = read_dns_name(query, kDnsHeaderSize);
  if (!name || query.size() - name->end < 4) return std::nullopt;
  return std::move(name->name);
}

bool in_bypass_zone(std::string_view name) {
  // The leading dot keeps "guru" out while "a.ru" matches; names arrive lower-cased and without a
  // final dot.
  return name == "ru" || name.ends_with(".ru") || name == "xn--p1ai" || name.ends_with(".xn--p1ai");
}

std::optional<std::vector<Ipv4>> read_a_records(ByteView reply) {
  if (reply.size() < kDnsHeaderSize) return std::nullopt;
  size_t pos = kDnsHeaderSize;
  for (unsigned i = 0, n = dns_question_count(reply); i < n; ++i) {
    auto name = read_dns_name(reply, pos);
    if (!name || reply.size() - name->end < 4) return std::nullopt;
    pos = name->end + 4;
  }
  std::vector<Ipv4> addresses;
  for (unsigned i = 0, n = dns_answer_count(reply); i < n; ++i) {
    auto name = read_dns_name(reply, pos);
    if (!name || reply.size() - name->end < 10) return std::nullopt;
    const uint8_t* rr = reply.data() + name->end;
    const uint16_t type = static_cast<uint16_t>(rr[0] << 8 | rr[1]);
    const uint16_t cls = static_cast<uint16_t>(rr[2] << 8 | rr[3]);
    const size_t data_len = static_cast<size_t>(rr[8] << 8 | rr[9]);
    const size_t data = name->end + 10;
    if (reply.size() - data < data_len) return std::nullopt;
    // Other records, such as a CNAME before the address, are stepped over by their data length.
    if (type == 1 && cls == 1 && data_len == 4) {
      addresses.emplace_back(reply[data], reply[data + 1], reply[data + 2], reply[data + 3]);
    }
    pos = data + data_len;
  }
  return addresses;
}

}  // namespace tovra::cli
