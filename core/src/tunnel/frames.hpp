// The two wire forms of an exit stream, as pure code over bytes (the I/O routines are in frame_io.hpp).
//
// Control frame, used only by the exchanges at the start of a stream (register, authenticate, join):
//
//   | content length c (2, big-endian) | padding length p (2, big-endian) | kind (1) | payload (c-1) | padding (p) |
//
//   1 <= c and c + p <= 65535. We send p in 0..128 (random); a reader accepts any p within the sum limit.
//
// Data frame, used both ways on every authenticated stream for the rest of its life:
//
//   | length n (2, big-endian) | one whole IP packet (n bytes) |      n = 0 is a keepalive: nothing follows.
//
// Nothing in a frame tells the two forms apart: a stream carries control frames until its exchange is over
// and data frames from then on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/pages.hpp"
#include "crypto/keys.hpp"

namespace tovra {

// The kind byte of a control frame (3 and 4 are neither sent nor expected).
enum class ControlKind : uint8_t {
  Auth = 1,           // client: the 32-byte device key, then the 32-byte HMAC tag over the challenge
  AuthChallenge = 2,  // server: challenge (32), session token (16), assigned IPv4 address as UTF-8 text (1 or more)
  Join = 5,           // client: session token (16), HMAC tag over the token (32)
  JoinAccepted = 6,   // server: any payload, ignored
  Register = 7,       // client: registration key (32), then the device label's bytes
  Registered = 8,     // server: the new device key (32), then anything (1 or more bytes, ignored)
};

inline constexpr size_t kControlHeaderSize = 4;
// The largest c + p.
inline constexpr size_t kMaxControlFrameBody = 65535;
// The padding we send is drawn from 0 to this many bytes.
inline constexpr size_t kMaxControlPadding = 128;

inline constexpr size_t kDataHeaderSize = 2;
// The largest packet a data frame carries.
inline constexpr size_t kMaxDataPacket = 65535;

struct ControlFrame {
  uint8_t kind = 0;
  Bytes payload;
  bool operator==(const ControlFrame&) const = default;
};

// The lengths in a control frame's header, checked: content >= 0 and 1 <= content + padding <= 65535.
struct ControlHeader {
  uint16_t content = 0;
  uint16_t padding = 0;
  size_t body_size() const { return size_t{content} + padding; }
};

// The padding length for 8 random bytes: the bytes as a little-endian 64-bit number, modulo 129.
size_t padding_length_from(const std::array<uint8_t, 8>& draw);
// Draws a padding length: 8 bytes from `source`; a failing source leaves them zero (padding 0) and is not
// reported.
size_t draw_padding_length(const EntropySource& source);

// One whole control frame: header, kind, payload, then `padding` bytes taken from `source`.
// Fails with "control frame too large" when 1 + payload + padding > 65535, or with the error of
// random_bytes when the padding cannot be drawn.
Result<Bytes> encode_control_frame(uint8_t kind, ByteView payload, size_t padding, const EntropySource& source);

// The header's lengths; "invalid control frame size" when c + p is 0 or above 65535.
Result<ControlHeader> parse_control_header(const std::array<uint8_t, kControlHeaderSize>& header);
// The frame from its body (content then padding, header.body_size() bytes); "empty control frame" when
// the content length is 0.
Result<ControlFrame> decode_control_body(const ControlHeader& header, ByteView body);

// Appends the data frame of `packet` (at most kMaxDataPacket bytes; an empty packet is a keepalive).
void append_data_frame(Bytes& out, ByteView packet);

// Cuts a byte stream of data frames into packets. Read into free_space(), commit() what arrived, then take
// frames with next() until it has none; free_space() always has room for the rest of the frame at the front.
// The buffer's pages (base/pages.hpp) become resident only as frames fill them, so a stream that waits for its
// first frames holds none of it.
//
//   DataFrameReader frames;
//   n = read_some(frames.free_space()); frames.commit(n);
//   while (auto frame = frames.next()) deliver(*frame);   // an empty frame is a keepalive
class DataFrameReader {
 public:
  static constexpr size_t kDefaultCapacity = 32768;

  explicit DataFrameReader(size_t capacity = kDefaultCapacity);

  // Where the next bytes of the stream go; never empty. Moves unread bytes to the front, and grows the
  // buffer when the frame at the front would not fit otherwise.
  std::span<uint8_t> free_space();
  // n bytes were written at the start of free_space().
  void commit(size_t n) { end_ += n; }
  // The packet of the next complete frame (empty for a keepalive), valid until the next call on this
  // object; nullopt when the frame at the front is not complete yet.
  std::optional<ByteView> next();
  // Bytes received and not yet taken as frames.
  size_t buffered() const { return end_ - begin_; }
  // Bytes of the buffer in resident pages (for tests and measurements).
  size_t resident_bytes() const { return buf_.resident_bytes(); }

 private:
  PageBuffer buf_;
  size_t capacity_;  // the part of buf_ in use (buf_ is whole pages)
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace tovra
