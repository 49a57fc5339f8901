/*
 * Checks the byte layout of control frames, which carry random padding, and of data frames, which
 * are a length and a packet. Pure cases compare literal bytes, while I/O cases write into one end
 * of an in-memory duplex pair, read from the other and count what is left queued. ScriptedEntropy
 * stands in for the random source and must be filled in the order of use: eight bytes for the
 * padding length, then the padding itself. DataFrameReader is driven in a cycle of free_space,
 * copy, commit and next.
 */
#include "tunnel/frames.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <numeric>

#include "duplex/duplex_stream.hpp"
#include "tunnel/frame_io.hpp"
#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using duplex_test::make_duplex;
using namespace tunnel_test;

// A random source that hands out scripted bytes and fails with EIO once they are used up.
struct ScriptedEntropy {
  // Shared with the sources made from it, which can outlive the temporary ScriptedEntropy they
  // come from and use up the same queue.
  std::shared_ptr<std::deque<uint8_t>> bytes = std::make_shared<std::deque<uint8_t>>();

  ScriptedEntropy& then(std::initializer_list<uint8_t> more) {
    bytes->insert(bytes->end(), more);
    return *this;
  }
  ScriptedEntropy& then_fill(size_t n, uint8_t v) {
    bytes->insert(bytes->end(), n, v);
    return *this;
  }
  // The 8 bytes whose padding length is p.
  ScriptedEntropy& padding(uint8_t p) { return then({p, 0, 0, 0, 0, 0, 0, 0}); }

  EntropySource source() const {
    return [b = bytes](void* out, size_t n) {
      // Checked before a byte is taken, so a failed draw leaves both the buffer and the queue as
      // they were.
      if (b->size() < n) {
        errno = EIO;
        return -1;
      }
      for (size_t i = 0; i < n; ++i) {
        static_cast<uint8_t*>(out)[i] = b->front();
        b->pop_front();
      }
      return 0;
    };
  }
};

std::array<uint8_t, 8> le64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (auto& b : out) {
    b = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

TEST(ControlFrame, PaddingLengthIsTheDrawModulo129) {
  EXPECT_EQ(padding_length_from(le64(0)), 0u);
  EXPECT_EQ(padding_length_from(le64(128)), 128u);
  EXPECT_EQ(padding_length_from(le64(129)), 0u);
  EXPECT_EQ(padding_length_from(le64(129 * 1000 + 77)), 77u);
  EXPECT_EQ(padding_length_from(le64(UINT64_MAX)), 126u);  // 2^64 = 127 (mod 129)
  // A source that fails leaves the zero bytes: no padding, and no error.
  EXPECT_EQ(draw_padding_length(ScriptedEntropy{}.source()), 0u);
  EXPECT_EQ(draw_padding_length(ScriptedEntropy{}.padding(5).source()), 5u);
}

TEST(ControlFrame, EncodesHeaderKindPayloadAndPadding) {
  auto plain = encode_control_frame(7, Bytes{0xAA, 0xBB}, 0, ScriptedEntropy{}.source());
  ASSERT_TRUE(plain);
  // Two big-endian 16-bit numbers lead: 3 for the kind byte and two payload bytes, then 0 for the
  // padding.
  EXPECT_EQ(*plain, (Bytes{0x00, 0x03, 0x00, 0x00, 0x07, 0xAA, 0xBB}));

  auto padded = encode_control_frame(2, Bytes{}, 3, ScriptedEntropy{}.then({0x11, 0x22, 0x33}).source());
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, (Bytes{0x00, 0x01, 0x00, 0x03, 0x02, 0x11, 0x22, 0x33}));
}

TEST(ControlFrame, TooLargeForTheDrawnPadding) {
  const auto none = ScriptedEntropy{}.source();
  struct Case {
    size_t payload;
    size_t padding;
    bool fits;
  };
  // Kind, payload and padding together may reach 65535. 1 + 65406 + 128 is exactly that and fits;
  // 1 + 65534 + 1 and 1 + 65407 + 128 are 65536 and do not.
  for (Case c : {Case{65534 - 128, 128, true}, Case{65534, 0, true}, Case{65534, 1, false}, Case{65535, 0, false},
                 Case{65407, 128, false}}) {
    Bytes payload(c.payload, 0x5A);
    auto frame = encode_control_frame(1, payload, c.padding, ScriptedEntropy{}.then_fill(c.padding, 0).source());
    if (c.fits) {
      ASSERT_TRUE(frame) << c.payload << "+" << c.padding;
      EXPECT_EQ(frame->size(), 4 + 1 + c.payload + c.padding);
    } else {
      ASSERT_FALSE(frame) << c.payload << "+" << c.padding;
      EXPECT_EQ(frame.error().message(), "control frame too large");
    }
  }
  // The padding bytes cannot be drawn: random_bytes' error.
  auto failed = encode_control_frame(1, Bytes{1}, 4, none);
  ASSERT_FALSE(failed);
  // rfind with position 0 gives 0 only when the message starts with this text.
  EXPECT_EQ(failed.error().message().rfind("random generation failed: ", 0), 0u) << failed.error().message();
}

TEST(ControlFrame, HeaderSums) {
  struct Case {
    std::array<uint8_t, 4> header;
    bool valid;
  };
  // The two halves must add up to 1 to 65535, and the sum needs more than 16 bits: 0x8000 + 0x8000
  // = 65536 would wrap to 0. A content length of 0 with padding passes at this step and is refused
  // by decode_control_body.
  for (Case c : {Case{{0x00, 0x00, 0x00, 0x00}, false}, Case{{0xFF, 0xFF, 0x00, 0x01}, false},
                 Case{{0x80, 0x00, 0x80, 0x00}, false}, Case{{0xFF, 0xFF, 0x00, 0x00}, true},
                 Case{{0x00, 0x01, 0xFF, 0xFE}, true}, Case{{0x00, 0x00, 0xFF, 0xFF}, true}}) {
    auto h = parse_control_header(c.header);
    EXPECT_EQ(h.has_value(), c.valid);
    if (!h) {
      EXPECT_EQ(h.error().message(), "invalid control frame size");
    }
  }
  auto empty = decode_control_body(ControlHeader{0, 5}, Bytes(5));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty control frame");
}

// Reads one control frame from `wire`; `left` gets the bytes the read did not consume.
Result<ControlFrame> read_from(const Bytes& wire, bool close_after, size_t* left = nullptr) {
  Result<ControlFrame> out = fail("not run");
  run_async([&](rt::Executor ex) -> asio::awaitable<void> {
    auto ends = make_duplex(ex);
    auto& client = ends.first;
    auto& server = ends.second;
    auto write = write_all(server, wire);
    Status wrote = co_await std::move(write);
    CO_ASSERT(wrote);
    // Without the close, a read that wants more bytes would wait; with it, the read meets the end
    // of the stream. Callers that pass false supply enough bytes for the read to finish.
    if (close_after) server.close_write();
    auto read = read_control_frame(client);
    out = co_await std::move(read);
    if (left) *left = client.incoming().queued();
  });
  return out;
}

TEST(ControlFrameIo, ReadsLiteralFrames) {
  // Content length 3 covers the kind 8 and AB CD, padding length 2 covers EE EE, and 99 belongs to
  // whatever follows.
  Bytes wire{0x00, 0x03, 0x00, 0x02, 0x08, 0xAB, 0xCD, 0xEE, 0xEE, 0x99};
  size_t left = 0;
  auto f = read_from(wire, false, &left);
  ASSERT_TRUE(f) << f.error().one_line();
  EXPECT_EQ(*f, (ControlFrame{8, {0xAB, 0xCD}}));
  EXPECT_EQ(left, 1u);  // the byte after the padding stays unread

  // c + p = 65535: a kind byte and 65534 padding bytes.
  Bytes biggest{0x00, 0x01, 0xFF, 0xFE, 0x06};
  biggest.resize(4 + 65535, 0x77);
  auto big = read_from(biggest, true);
  ASSERT_TRUE(big) << big.error().one_line();
  EXPECT_EQ(*big, (ControlFrame{6, {}}));
}

TEST(ControlFrameIo, BadHeadersStopAtTheirPlace) {
  size_t left = 0;
  // Sum 0: nothing past the header is read.
  auto zero = read_from(Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}, false, &left);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid control frame size");
  EXPECT_EQ(left, 3u);
  // Sum 65536.
  auto over = read_from(Bytes{0xFF, 0xFF, 0x00, 0x01, 0x01}, false, &left);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid control frame size");
  EXPECT_EQ(left, 1u);
  // c = 0 with p = 5: the padding is consumed, then the frame is refused.
  auto empty = read_from(Bytes{0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0x42}, false, &left);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty control frame");
  EXPECT_EQ(left, 1u);
}

TEST(ControlFrameIo, ShortStreamsEndUnexpectedly) {
  // The stream ends before the header, inside it, and in the body, where two of the three
  // announced bytes are present.
  for (const Bytes& wire : {Bytes{}, Bytes{0x00, 0x02}, Bytes{0x00, 0x03, 0x00, 0x00, 0x01, 0x02}}) {
    auto f = read_from(wire, true);
    ASSERT_FALSE(f) << wire.size();
    EXPECT_EQ(f.error().kind(), IoKind::unexpected_eof) << wire.size();
  }
}

TEST(ControlFrameIo, WritesOneBufferAndFlushesOnceWhateverThePadding) {
  for (uint8_t p : {0, 1, 128}) {
    run_async([&](rt::Executor ex) -> asio::awaitable<void> {
      auto ends = make_duplex(ex);
      auto& client = ends.first;
      auto& server = ends.second;
      // Eight scripted bytes settle the length p and the next p are the padding; nothing is left
      // over.
      auto entropy = ScriptedEntropy{}.padding(p).then_fill(p, 0xEE).source();
      const Bytes key(32, 0x42);
      auto write = write_control_frame(client, ControlKind::Auth, key, entropy);
      Status wrote = co_await std::move(write);
      CO_ASSERT(wrote);
      // One write of 4 header bytes, 33 for the kind and key, and p of padding, so 165 bytes for p
      // = 128.
      EXPECT_EQ(client.outgoing().writes(), std::vector<size_t>{4 + 33 + size_t{p}});
      EXPECT_EQ(client.outgoing().flushes(), 1u);
      auto read = read_control_frame(server);
      auto got = co_await std::move(read);
      CO_ASSERT(got);
      EXPECT_EQ(*got, (ControlFrame{1, key}));
      EXPECT_EQ(server.incoming().queued(), 0u);
    });
  }
}

TEST(ControlFrameIo, WriteFailuresLeaveNothingOrPassTheIoErrorOn) {
  run_async([&](rt::Executor ex) -> asio::awaitable<void> {
    auto ends = make_duplex(ex);
    auto& client = ends.first;
    // Padding 3 drawn, then the padding bytes cannot be had: nothing is written.
    auto entropy = ScriptedEntropy{}.padding(3).source();
    auto write = write_control_frame(client, ControlKind::Join, Bytes(48), entropy);
    Status wrote = co_await std::move(write);
    CO_ASSERT(!wrote);
    EXPECT_EQ(wrote.error().message().rfind("random generation failed", 0), 0u);
    // With the kind byte this makes 65536, too large even when the padding drawn is 0, so the
    // default random source cannot change the outcome.
    Bytes too_big(65535);
    auto write_big = write_control_frame(client, ControlKind::Register, too_big);
    Status big = co_await std::move(write_big);
    CO_ASSERT(!big);
    EXPECT_EQ(big.error().message(), "control frame too large");
    EXPECT_TRUE(client.outgoing().writes().empty());
    EXPECT_EQ(client.outgoing().flushes(), 0u);
    // The peer is gone: the write's I/O error, as it is.
    client.outgoing().close_read();
    auto write_gone = write_control_frame(client, ControlKind::Auth, Bytes(32));
    Status gone = co_await std::move(write_gone);
    CO_ASSERT(!gone);
    EXPECT_EQ(gone.error().kind(), IoKind::broken_pipe);
  });
}

TEST(DataFrame, LayoutAndKeepalive) {
  Bytes out;
  // An empty packet is the two zero bytes of its length and nothing else; each append adds to what
  // out already holds.
  append_data_frame(out, Bytes{});
  append_data_frame(out, Bytes{0x45});
  Bytes big(65535, 0x01);
  append_data_frame(out, big);
  ASSERT_EQ(out.size(), 2u + 3u + 2u + 65535u);
  EXPECT_EQ((Bytes(out.begin(), out.begin() + 5)), (Bytes{0x00, 0x00, 0x00, 0x01, 0x45}));
  EXPECT_EQ(out[5], 0xFF);
  EXPECT_EQ(out[6], 0xFF);
}

TEST(DataFrame, ReaderCutsAnyChunkingIntoTheSamePackets) {
  std::vector<Bytes> packets{Bytes{}, Bytes{0x45}, Bytes(1280), Bytes(65535), Bytes{}, Bytes(20)};
  // Each packet counts up from its own size modulo 256 (20 starts at 20, 65535 at 255), so bytes
  // shifted by one place show.
  for (auto& p : packets) std::iota(p.begin(), p.end(), uint8_t(p.size()));
  Bytes wire;
  for (auto& p : packets) append_data_frame(wire, p);

  // A chunk of 1 splits the two length bytes; 70000 exceeds the whole wire of 66848 bytes, so the
  // free space sets the step.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{70000}}) {
    DataFrameReader reader(64);  // small, so that it has to grow and move bytes
    std::vector<Bytes> got;
    size_t at = 0;
    while (at < wire.size()) {
      auto space = reader.free_space();
      // An empty space would make n zero and the loop endless, hence ASSERT.
      ASSERT_FALSE(space.empty());
      size_t n = std::min({chunk, space.size(), wire.size() - at});
      std::copy_n(wire.begin() + static_cast<ptrdiff_t>(at), n, space.begin());
      reader.commit(n);
      at += n;
      while (auto f = reader.next()) got.emplace_back(f->begin(), f->end());
    }
    EXPECT_EQ(got, packets) << "chunk " << chunk;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(DataFrame, AWaitingReaderHoldsOnlyThePagesItsFramesFilled) {
  DataFrameReader reader;
  auto space = reader.free_space();
  ASSERT_EQ(space.size(), DataFrameReader::kDefaultCapacity);
  // The capacity is reserved, but no page of it has been written yet.
  EXPECT_EQ(reader.resident_bytes(), 0u);  // waiting for the first frame

  const Bytes packet(1280, 0x45);
  Bytes wire;
  append_data_frame(wire, packet);
  std::copy(wire.begin(), wire.end(), space.begin());
  reader.commit(wire.size());
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::ranges::equal(*frame, packet));
  // The 1282 bytes written fit in the first page, so one page is all that became resident.
  EXPECT_EQ(reader.resident_bytes(), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace tovra
