#include "masque/capsule.hpp"

namespace tovra {

namespace {

// Writes v as a varint at out (room for 8 bytes); returns its length.
size_t put_varint(uint8_t* out, uint64_t v) {
  size_t len;
  uint64_t prefix;
  if (v < (1ULL << 6)) {
    len = 1, prefix = 0;
  } else if (v < (1ULL << 14)) {
    len = 2, prefix = 0x4000ULL;
  } else if (v < (1ULL << 30)) {
    len = 4, prefix = 0x8000'0000ULL;
  } else {
    len = 8, prefix = 0xC000'0000'0000'0000ULL;
  }
  const uint64_t word = v | prefix;
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(word >> (8 * (len - 1 - i)));
  return len;
}

}  // namespace

void encode_varint(Bytes& out, uint64_t v) {
  uint8_t bytes[8];
  const size_t len = put_varint(bytes, v);
  out.insert(out.end(), bytes, bytes + len);
}

size_t put_datagram_capsule_header(uint8_t* out, uint64_t payload_len) {
  out[0] = static_cast<uint8_t>(kDatagramCapsuleType);
  return 1 + put_varint(out + 1, payload_len);
}

void append_datagram_capsule(Bytes& out, ByteView payload) {
  uint8_t header[kMaxDatagramCapsuleHeader];
  const size_t len = put_datagram_capsule_header(header, payload.size());
  out.insert(out.end(), header, header + len);
  out.insert(out.end(), payload.begin(), payload.end());
}

namespace {

// Reads the varint at buf[at]; its length must already be known to fit.
uint64_t read_varint(ByteView buf, size_t at, size_t len) {
  uint64_t v = buf[at] & 0x3F;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | buf[at + i];
  return v;
}

size_t varint_len(uint8_t first) { return size_t{1} << (first >> 6); }

}  // namespace

CapsuleParse parse_capsule(ByteView buf) {
  const size_t n = buf.size();
  if (n == 0) return CapsuleIncomplete{};
  const size_t t = varint_len(buf[0]);
  if (n <= t) return CapsuleIncomplete{};
  const uint64_t type = read_varint(buf, 0, t);
  const size_t l = varint_len(buf[t]);
  if (n - t < l) return CapsuleIncomplete{};
  const uint64_t length = read_varint(buf, t, l);
  if (length > kMaxCapsulePayload) return CapsuleError{"capsule payload too large: " + std::to_string(length)};
  if (n < t + l + length) return CapsuleIncomplete{};
  return Capsule{.capsule_type = type, .header_len = t + l, .payload_len = length};
}

namespace {

// How many more bytes the capsule at the front of buf needs: to complete its Type and the first byte of its
// Length, then its Length, then its payload (0 once it is whole).
size_t capsule_bytes_missing(ByteView buf) {
  const size_t n = buf.size();
  if (n == 0) return 2;
  const size_t t = varint_len(buf[0]);
  if (n <= t) return t + 1 - n;
  const size_t l = varint_len(buf[t]);
  if (n < t + l) return t + l - n;
  const uint64_t total = t + l + read_varint(buf, t, l);
  return total > n ? static_cast<size_t>(total - n) : 0;
}

}  // namespace

CapsuleReassembler::Next CapsuleReassembler::next() {
  for (;;) {
    // Capsules are read from the own buffer while it holds any bytes, then in place from the lent chunk.
    const bool own = buf_.size() > head_ || lent_.empty();
    ByteView rest = own ? ByteView(buf_.data() + head_, buf_.size() - head_) : lent_;
    auto parsed = parse_capsule(rest);
    if (auto* e = std::get_if<CapsuleError>(&parsed)) return {Next::Kind::error, {}, std::move(e->message)};
    if (std::holds_alternative<CapsuleIncomplete>(parsed)) {
      if (lent_.empty()) return {};
      // Move over from the lent chunk what the cut capsule is missing (all of the chunk when it is the
      // chunk's own last capsule that is cut).
      const size_t n = own ? std::min(capsule_bytes_missing(rest), lent_.size()) : lent_.size();
      buf_.insert(buf_.end(), lent_.begin(), lent_.begin() + static_cast<ptrdiff_t>(n));
      lent_ = lent_.subspan(n);
      continue;
    }
    const auto& c = std::get<Capsule>(parsed);
    if (c.capsule_type != kDatagramCapsuleType || c.payload_len < kMinDatagramPayload) {
      if (own) {
        head_ += c.total_len();
      } else {
        lent_ = lent_.subspan(c.total_len());
      }
      continue;
    }
    pending_ = c.total_len();
    pending_lent_ = !own;
    return {Next::Kind::datagram, rest.subspan(c.header_len, static_cast<size_t>(c.payload_len)), {}};
  }
}

void CapsuleReassembler::pop() {
  if (pending_lent_) {
    lent_ = lent_.subspan(pending_);
  } else {
    head_ += pending_;
  }
  pending_ = 0;
  pending_lent_ = false;
}

void CapsuleReassembler::compact() {
  const size_t left = buf_.size() - head_;
  if (left <= 4096 && buf_.capacity() > 131072) {
    Bytes fresh;
    fresh.reserve(kInitialCapacity);
    fresh.insert(fresh.end(), buf_.begin() + static_cast<ptrdiff_t>(head_), buf_.end());
    buf_ = std::move(fresh);
  } else {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
  }
  head_ = 0;
}

bool prepare_outgoing_ipv4(std::span<uint8_t> p) {
  const size_t n = p.size();
  if (n < 20 || (p[0] >> 4) != 4) return false;
  const size_t h = size_t{p[0] & 0x0Fu} * 4;
  if (h < 20 || n < h || p[8] < 2) return false;
  p[8] -= 1;
  p[10] = 0;
  p[11] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < h; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
  const uint16_t check = static_cast<uint16_t>(~sum);
  p[10] = static_cast<uint8_t>(check >> 8);
  p[11] = static_cast<uint8_t>(check);
  return true;
}

}  // namespace tovra
