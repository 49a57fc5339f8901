// The Capsule Protocol (RFC 9297) as CONNECT-IP carries it on the request stream: QUIC variable-length
// integers, capsule parsing over a receive buffer, and the preparation of outgoing IPv4 packets.
// Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace tovra {

inline constexpr uint64_t kDatagramCapsuleType = 0x00;
// Largest payload accepted on receipt (a Length of exactly this much is accepted).
inline constexpr uint64_t kMaxCapsulePayload = 65536;
// Smallest DATAGRAM payload handed on: an IPv4 header.
inline constexpr size_t kMinDatagramPayload = 20;

// The longest Type and Length of a DATAGRAM capsule: one byte of type and an 8-byte varint.
inline constexpr size_t kMaxDatagramCapsuleHeader = 9;

// Appends v in the QUIC variable-length form (1, 2, 4 or 8 bytes, big-endian). v must be below 2^62.
void encode_varint(Bytes& out, uint64_t v);

// Writes the Type (0x00) and Length of a DATAGRAM capsule whose payload has `payload_len` bytes (below 2^62)
// at out, which has room for kMaxDatagramCapsuleHeader bytes; returns how many bytes it wrote.
size_t put_datagram_capsule_header(uint8_t* out, uint64_t payload_len);

// Appends a DATAGRAM capsule: type 0x00, the payload length as a varint, the payload.
void append_datagram_capsule(Bytes& out, ByteView payload);

struct CapsuleIncomplete {
  bool operator==(const CapsuleIncomplete&) const = default;
};
struct Capsule {
  uint64_t capsule_type = 0;
  size_t header_len = 0;  // Type and Length fields together
  uint64_t payload_len = 0;
  size_t total_len() const { return header_len + static_cast<size_t>(payload_len); }
  bool operator==(const Capsule&) const = default;
};
struct CapsuleError {
  std::string message;
  bool operator==(const CapsuleError&) const = default;
};
using CapsuleParse = std::variant<CapsuleIncomplete, Capsule, CapsuleError>;

// Parses the capsule at the front of buf without consuming anything. A Length above 65536 is an
// error as soon as the Length field is complete, before the payload has arrived.
CapsuleParse parse_capsule(ByteView buf);

// The receive side of the request stream: DATA chunks go in, DATAGRAM payloads come out. Capsules of
// other types and DATAGRAM payloads shorter than an IPv4 header are skipped.
//
// A chunk either goes in as a copy (append) or is lent (feed): the capsules that lie whole in a lent chunk are
// read where they are, and only a capsule cut by the chunk's edges is copied in. A lent chunk must stay
// unchanged until next() says that more bytes are needed; by then what is left of it has been copied.
class CapsuleReassembler {
 public:
  static constexpr size_t kInitialCapacity = 32768;

  struct Next {
    enum class Kind { incomplete, datagram, error };
    Kind kind = Kind::incomplete;
    ByteView payload;   // datagram: valid until the next call on this object
    std::string error;  // error: the parse error
  };

  CapsuleReassembler() { buf_.reserve(kInitialCapacity); }

  void append(ByteView chunk) { buf_.insert(buf_.end(), chunk.begin(), chunk.end()); }
  // Lends a chunk (see above); anything appended or lent before must have been read up to incomplete.
  void feed(ByteView chunk) { lent_ = chunk; }
  // Skips what is not a packet, then yields the next packet (left in place until pop()), or says that
  // more bytes are needed, or that the stream cannot be parsed any further.
  Next next();
  // Removes the capsule whose payload next() returned.
  void pop();
  // Drops removed bytes from the front; a buffer holding at most 4096 bytes but more than 131072 bytes
  // of capacity is replaced by a fresh one of 32768 bytes.
  void compact();

  // Bytes held in the object's own buffer.
  size_t buffered() const { return buf_.size() - head_; }
  size_t capacity() const { return buf_.capacity(); }

 private:
  Bytes buf_;
  size_t head_ = 0;            // bytes at the front already removed
  size_t pending_ = 0;         // size of the capsule next() returned
  ByteView lent_;              // what is left of the lent chunk
  bool pending_lent_ = false;  // the capsule next() returned lies in the lent chunk
};

// Decides whether an outgoing packet may be forwarded: it must be IPv4 with a sane header length
// and a TTL of at least 2. If so, decrements the TTL and rewrites the header checksum in place.
bool prepare_outgoing_ipv4(std::span<uint8_t> packet);

}  // namespace tovra
