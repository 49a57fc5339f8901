// Control frames over any Asio async byte stream (a TLS stream through the tunnel, a test stream), and the
// small whole-buffer I/O steps they are made of.
//
//   auto sending = write_control_frame(stream, ControlKind::Auth, key);
//   Status sent = co_await std::move(sending);
//   auto reading = read_control_frame(stream);
//   Result<ControlFrame> reply = co_await std::move(reading);
//
// Guarantees:
// - write_control_frame assembles the whole frame in one buffer (random padding of 0 to 128 bytes) and
//   makes one whole-buffer write followed by one flush. "control frame too large" and a padding-source
//   error leave the stream untouched. The payload and the entropy source are used during the call only:
//   the awaitable it returns may outlive them.
// - read_control_frame reads exactly one frame: the header, then the body in one read; a bad header fails
//   with "invalid control frame size" before anything more is read, and a content length of 0 with
//   "empty control frame" after the padding has been consumed.
// - I/O errors come back as Error::from_error_code gives them, without added context; the end of the stream
//   inside a frame (also a TLS peer gone without close_notify) is IoKind::unexpected_eof. After any failure the
//   stream's place in the frame sequence is undefined: drop it.
// - No time limits here: callers bound their exchanges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/keys.hpp"
#include "tunnel/frames.hpp"

namespace tovra {

// Fills `buf` from the stream.
template <class Stream>
boost::asio::awaitable<Status> read_exact(Stream& stream, std::span<uint8_t> buf) {
  namespace net = boost::asio;
  size_t done = 0;
  while (done < buf.size()) {
    auto read =
        stream.async_read_some(net::buffer(buf.data() + done, buf.size() - done), net::as_tuple(net::use_awaitable));
    auto got = co_await std::move(read);
    const boost::system::error_code ec = std::get<0>(got);
    if (ec == net::error::interrupted) continue;
    if (ec) co_return fail(Error::from_error_code(ec));
    done += std::get<1>(got);
  }
  co_return Status{};
}

// Writes all of `bytes`; a write that takes nothing fails with IoKind::write_zero. The bytes are read while the
// awaitable runs, so they must outlive it: a temporary buffer is refused at compile time.
template <class Stream>
boost::asio::awaitable<Status> write_all(Stream& stream, Bytes&& bytes) = delete;
template <class Stream>
boost::asio::awaitable<Status> write_all(Stream& stream, ByteView bytes) {
  namespace net = boost::asio;
  size_t done = 0;
  while (done < bytes.size()) {
    auto write = stream.async_write_some(net::buffer(bytes.data() + done, bytes.size() - done),
                                         net::as_tuple(net::use_awaitable));
    auto wrote = co_await std::move(write);
    const boost::system::error_code ec = std::get<0>(wrote);
    if (ec == net::error::interrupted) continue;
    if (ec) co_return fail(Error::from_error_code(ec));
    if (std::get<1>(wrote) == 0) co_return fail(Error::io(IoKind::write_zero, "failed to write whole buffer"));
    done += std::get<1>(wrote);
  }
  co_return Status{};
}

// Hands what was written on to the transport, for streams that hold bytes back until told (one with a
// flush() member); every other stream passes writes on as they come, and this does nothing.
template <class Stream>
void flush_stream(Stream& stream) {
  if constexpr (requires { stream.flush(); }) stream.flush();
}

// Writes an encoded frame, or fails with its encoding error without touching the stream. The frame is
// owned by the coroutine.
template <class Stream>
boost::asio::awaitable<Status> write_encoded_frame(Stream& stream, Result<Bytes> frame) {
  if (!frame) co_return fail(std::move(frame).error());
  auto write = write_all(stream, *frame);
  Status wrote = co_await std::move(write);
  if (!wrote) co_return wrote;
  flush_stream(stream);
  co_return Status{};
}

// The frame is encoded here, not when the returned awaitable first runs: the payload and the entropy source
// (often temporaries, such as the default source) are needed only during this call.
template <class Stream>
boost::asio::awaitable<Status> write_control_frame(Stream& stream, uint8_t kind, ByteView payload,
                                                   const EntropySource& source = system_entropy()) {
  const size_t padding = draw_padding_length(source);
  return write_encoded_frame(stream, encode_control_frame(kind, payload, padding, source));
}

template <class Stream>
boost::asio::awaitable<Status> write_control_frame(Stream& stream, ControlKind kind, ByteView payload,
                                                   const EntropySource& source = system_entropy()) {
  return write_control_frame(stream, static_cast<uint8_t>(kind), payload, source);
}

template <class Stream>
boost::asio::awaitable<Result<ControlFrame>> read_control_frame(Stream& stream) {
  std::array<uint8_t, kControlHeaderSize> raw{};
  auto read_header = read_exact(stream, raw);
  Status got_header = co_await std::move(read_header);
  if (!got_header) co_return fail(std::move(got_header).error());
  const ControlHeader header = TOVRA_CO_TRY(parse_control_header(raw));
  Bytes body(header.body_size());
  auto read_body = read_exact(stream, body);
  Status got_body = co_await std::move(read_body);
  if (!got_body) co_return fail(std::move(got_body).error());
  co_return decode_control_body(header, body);
}

// The packet of the next data frame (empty for a keepalive). The per-stream reader cuts frames out of larger
// reads instead (DataFrameReader); this is the one-frame-at-a-time form.
template <class Stream>
boost::asio::awaitable<Result<Bytes>> read_data_frame(Stream& stream) {
  std::array<uint8_t, kDataHeaderSize> header{};
  auto read_header = read_exact(stream, header);
  Status got_header = co_await std::move(read_header);
  if (!got_header) co_return fail(std::move(got_header).error());
  Bytes packet(size_t{header[0]} << 8 | header[1]);
  auto read_packet = read_exact(stream, packet);
  Status got_packet = co_await std::move(read_packet);
  if (!got_packet) co_return fail(std::move(got_packet).error());
  co_return packet;
}

}  // namespace tovra
