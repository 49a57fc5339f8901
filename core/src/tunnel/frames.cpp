/*
 * Converts control and data frames to and from bytes, with no I/O of its own. Decoding a control
 * frame takes two steps, because the checked header tells the caller how many body bytes to read.
 * Data frames may arrive in pieces, so DataFrameReader keeps its unread bytes between begin_ and
 * end_: commit() extends that range and next() shortens it from the front.
 */
#include "tunnel/frames.hpp"

#include <cstring>

namespace tovra {

namespace {

void put_u16(uint8_t* at, size_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

uint16_t get_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

size_t padding_length_from(const std::array<uint8_t, 8>& draw) {
  uint64_t v = 0;
  // The last byte goes in first, so draw[0] ends up lowest: 2C 01 and six zero bytes give 300, and
  // 300 % 129 = 42.
  for (size_t i = draw.size(); i-- > 0;) v = v << 8 | draw[i];
  return static_cast<size_t>(v % (kMaxControlPadding + 1));
}

size_t draw_padding_length(const EntropySource& source) {
  std::array<uint8_t, 8> draw{};
  if (source(draw.data(), draw.size()) != 0) draw.fill(0);
  return padding_length_from(draw);
}

Result<Bytes> encode_control_frame(uint8_t kind, ByteView payload, size_t padding, const EntropySource& source) {
  // The kind byte counts as content: a 64-byte payload with 10 bytes of padding has content 65 and
  // makes a 79-byte frame.
  const size_t content = payload.size() + 1;
  if (content + padding > kMaxControlFrameBody) return fail("control frame too large");
  Bytes pad = TOVRA_TRY(random_bytes(padding, source));
  Bytes frame(kControlHeaderSize + content + padding);
  put_u16(frame.data(), content);
  put_u16(frame.data() + 2, padding);
  frame[kControlHeaderSize] = kind;
  if (!payload.empty()) std::memcpy(frame.data() + kControlHeaderSize + 1, payload.data(), payload.size());
  if (padding > 0) std::memcpy(frame.data() + kControlHeaderSize + content, pad.data(), padding);
  return frame;
}

Result<ControlHeader> parse_control_header(const std::array<uint8_t, kControlHeaderSize>& header) {
  ControlHeader h{get_u16(header.data()), get_u16(header.data() + 2)};
  if (h.body_size() == 0 || h.body_size() > kMaxControlFrameBody) return fail("invalid control frame size");
  return h;
}

Result<ControlFrame> decode_control_body(const ControlHeader& header, ByteView body) {
  // Content 0 with padding 5 passes parse_control_header, so it must stop here, before content - 1
  // and body[0] rely on a kind byte.
  if (header.content == 0) return fail("empty control frame");
  ByteView payload = body.subspan(1, header.content - 1u);
  return ControlFrame{body[0], Bytes(payload.begin(), payload.end())};
}

void append_data_frame(Bytes& out, ByteView packet) {
  const std::array<uint8_t, kDataHeaderSize> header{static_cast<uint8_t>(packet.size() >> 8),
                                                    static_cast<uint8_t>(packet.size())};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), packet.begin(), packet.end());
}

DataFrameReader::DataFrameReader(size_t capacity)
    : buf_(std::max(capacity, kDataHeaderSize)), capacity_(std::max(capacity, kDataHeaderSize)) {}

std::span<uint8_t> DataFrameReader::free_space() {
  if (begin_ == end_) begin_ = end_ = 0;
  // Room needed from begin_: the whole frame at the front when its header is there, else a header.
  size_t need = kDataHeaderSize;
  if (end_ - begin_ >= kDataHeaderSize) need += get_u16(buf_.data() + begin_);
  // Asking for one byte beyond the unread ones keeps the span non-empty even when the front frame
  // is complete: an untaken keepalive raises need from 2 to 3.
  need = std::max(need, end_ - begin_ + 1);
  if (capacity_ - begin_ < need || end_ == capacity_) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // A front frame of 40000 bytes in a 32768-byte buffer has need 40002, so moving alone cannot
    // make room.
    if (capacity_ < need) {
      PageBuffer larger(need);
      std::memcpy(larger.data(), buf_.data(), end_);
      buf_ = std::move(larger);
      capacity_ = need;
    }
  }
  return {buf_.data() + end_, capacity_ - end_};
}

std::optional<ByteView> DataFrameReader::next() {
  const size_t have = end_ - begin_;
  if (have < kDataHeaderSize) return std::nullopt;
  const size_t n = get_u16(buf_.data() + begin_);
  if (have < kDataHeaderSize + n) return std::nullopt;
  ByteView packet(buf_.data() + begin_ + kDataHeaderSize, n);
  begin_ += kDataHeaderSize + n;
  return packet;
}

}  // namespace tovra
