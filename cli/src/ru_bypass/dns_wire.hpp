// The few parts of DNS messages (RFC 1035 wire format) that the .ru forwarder reads: header fields, the
// question's name and the A records of an answer. Pure functions over bytes; nothing here trusts a length
// or a pointer in the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/ipv4.hpp"

namespace tovra::cli {

inline constexpr size_t kDnsHeaderSize = 12;
// A name may take at most this many labels and compression pointers together (this also ends loops).
inline constexpr int kMaxNameSteps = 127;

// Header fields; each requires the message to be long enough to hold it (12 bytes for all of them).
inline uint16_t dns_id(ByteView m) { return static_cast<uint16_t>(m[0] << 8 | m[1]); }
inline bool dns_is_response(ByteView m) { return (m[2] & 0x80) != 0; }
inline bool dns_is_truncated(ByteView m) { return (m[2] & 0x02) != 0; }
inline uint16_t dns_question_count(ByteView m) { return static_cast<uint16_t>(m[4] << 8 | m[5]); }
inline uint16_t dns_answer_count(ByteView m) { return static_cast<uint16_t>(m[6] << 8 | m[7]); }

struct DnsName {
  std::string name;  // lower-case labels joined by "."; empty for the root
  size_t end = 0;    // the offset after the name (after the first pointer, when one was followed)
};

// The name at offset, following compression pointers; nothing when it runs past the message, has a label
// that is not UTF-8 or of the reserved types (64 to 191), or takes more than kMaxNameSteps steps.
std::optional<DnsName> read_dns_name(ByteView message, size_t offset);

// The name of a query's one question: the message holds at least a header, is a query (QR clear), has
// exactly one question, and the question's name and its type and class lie within it.
std::optional<std::string> read_query_name(ByteView query);

// Whether a question name belongs to the zones the forwarder serves: ru and xn--p1ai with their subdomains.
bool in_bypass_zone(std::string_view name);

// The addresses of the A records (class IN, 4 bytes of data) in a reply's answer section, in order;
// nothing when the question or answer section runs past the reply or holds an unreadable name.
std::optional<std::vector<Ipv4>> read_a_records(ByteView reply);

}  // namespace tovra::cli
