/*
 * Checks the framing that carries IP packets as capsules, each a type and a length in QUIC varints
 * followed by the payload, and the IPv4 header change made before a packet is sent on. Single
 * buffers are tested first, with encoding and parsing held against fixed bytes. The stream tests
 * then drive CapsuleReassembler in its working order: hand over a chunk, call next() until it
 * reports incomplete, pop() after each packet, then compact(). An oversized length is an error
 * that ends the stream, while other capsule types and datagrams too short for an IPv4 header are
 * passed over.
 */
#include "masque/capsule.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tovra {
namespace {

using Bytes = std::vector<uint8_t>;

// `wire` is the shortest encoding of `value`. The top two bits of the first byte give the length:
// 00, 01, 10 and 11 for 1, 2, 4 and 8 bytes. So 15293 is 0x3bbd, and with 01 in front it becomes
// 0x7b 0xbd. The table has the values on both sides of each length change, such as 63 and 64.
struct VarintCase {
  uint64_t value;
  Bytes wire;
};

// Includes the sample encodings of RFC 9000 appendix A.1.
const VarintCase kVarints[] = {
    {0, {0x00}},
    {37, {0x25}},
    {63, {0x3f}},
    {64, {0x40, 0x40}},
    {15293, {0x7b, 0xbd}},
    {16383, {0x7f, 0xff}},
    {16384, {0x80, 0x00, 0x40, 0x00}},
    {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
    {(1ULL << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
    {1ULL << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
    {151288809941952652ULL, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
    {(1ULL << 62) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(Varint, EncodesEachLengthClass) {
  for (const auto& c : kVarints) {
    Bytes out{0xAA};  // appends, never overwrites
    encode_varint(out, c.value);
    Bytes want{0xAA};
    want.insert(want.end(), c.wire.begin(), c.wire.end());
    EXPECT_EQ(out, want) << c.value;
  }
}

TEST(Varint, ParseReadsTypeFieldOfEveryLength) {
  for (const auto& c : kVarints) {
    Bytes buf = c.wire;
    buf.push_back(0x00);  // Length 0
    // The fields are type, header size and payload size. The header is the varint plus the
    // one-byte length, hence size() + 1.
    EXPECT_EQ(parse_capsule(buf), CapsuleParse(Capsule{c.value, c.wire.size() + 1, 0})) << c.value;
  }
  // RFC 9000's two-byte encoding of 37 is not minimal but valid.
  EXPECT_EQ(parse_capsule(Bytes{0x40, 0x25, 0x00}), CapsuleParse(Capsule{37, 3, 0}));
}

TEST(Capsule, DatagramFor1280BytePacket) {
  // 1280 is 0x500, which as a two-byte varint is 0x45 0x00. With one byte for the type the header
  // takes 3 bytes and the capsule 1283.
  Bytes packet(1280);
  std::iota(packet.begin(), packet.end(), uint8_t{0});
  Bytes out;
  append_datagram_capsule(out, packet);
  ASSERT_EQ(out.size(), 1283u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x45);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin() + 3));
  EXPECT_EQ(parse_capsule(out), CapsuleParse(Capsule{0, 3, 1280}));
}

TEST(Capsule, EveryProperPrefixIsIncomplete) {
  Bytes wire{0x41, 0x00, 0x40, 0x05, 1, 2, 3, 4, 5, 0xEE};  // type 256, length 5, payload, one byte beyond
  // The header takes 4 bytes and the payload 5, so 0 to 8 bytes are incomplete, an empty buffer
  // included, and 9 are enough. The tenth byte belongs to whatever follows and does not change the
  // result.
  for (size_t n = 0; n < 9; ++n) {
    EXPECT_EQ(parse_capsule(std::span(wire).first(n)), CapsuleParse(CapsuleIncomplete{})) << n;
  }
  EXPECT_EQ(parse_capsule(std::span(wire).first(9)), CapsuleParse(Capsule{256, 4, 5}));
  EXPECT_EQ(parse_capsule(wire), CapsuleParse(Capsule{256, 4, 5}));
}

TEST(Capsule, LengthLimitIsCheckedBeforeThePayloadArrives) {
  // 65536 is allowed: only the payload is missing.
  EXPECT_EQ(parse_capsule(Bytes{0x00, 0x80, 0x01, 0x00, 0x00}), CapsuleParse(CapsuleIncomplete{}));
  // 0x80010000 is the four-byte varint for 65536. With the type byte the header is 5 bytes long.
  Bytes full{0x00, 0x80, 0x01, 0x00, 0x00};
  full.resize(5 + 65536);
  EXPECT_EQ(parse_capsule(full), CapsuleParse(Capsule{0, 5, 65536}));
  // 65537 fails as soon as the Length field is complete.
  EXPECT_EQ(parse_capsule(Bytes{0x00, 0x80, 0x01, 0x00, 0x01}),
            CapsuleParse(CapsuleError{"capsule payload too large: 65537"}));
  // Three of the four length bytes are here, so the value is not yet known and cannot be judged.
  EXPECT_EQ(parse_capsule(Bytes{0x00, 0x80, 0x01, 0x00}), CapsuleParse(CapsuleIncomplete{}));
  // The limit holds for a type other than 0 as well, and for an eight-byte length: 0x100000 is
  // 1048576.
  EXPECT_EQ(parse_capsule(Bytes{0x05, 0xc0, 0, 0, 0, 0, 0x10, 0, 0}),
            CapsuleParse(CapsuleError{"capsule payload too large: 1048576"}));
}

// A textbook IPv4 header (TTL 64, UDP) with its correct checksum 0xb861.
const Bytes kHeader{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

// Adds the header's 16-bit words, checksum included, and folds the carries back in; a correct
// header gives 0xFFFF. For kHeader the sum is 0x2FFFD, and 0x2 + 0xFFFD = 0xFFFF. `header_len`
// must be even and within the packet.
bool checksum_verifies(const Bytes& p, size_t header_len) {
  uint32_t sum = 0;
  for (size_t i = 0; i < header_len; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
  return sum == 0xFFFF;
}

TEST(PrepareOutgoing, DecrementsTtlAndRewritesChecksum) {
  Bytes p = kHeader;
  p.insert(p.end(), {0xde, 0xad, 0xbe, 0xef});
  ASSERT_TRUE(prepare_outgoing_ipv4(p));
  Bytes want = kHeader;
  // The TTL falls from 0x40 to 0x3f, which lowers its 16-bit word by 0x100. The checksum is the
  // complement of the sum, so it rises by the same amount, from 0xb861 to 0xb961.
  want[8] = 0x3f;
  want[10] = 0xb9;
  want[11] = 0x61;
  want.insert(want.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_EQ(p, want);
}

TEST(PrepareOutgoing, TtlTwoLeavesWithOneAndAVerifyingChecksum) {
  Bytes p = kHeader;
  // The lowest TTL that may still leave; 1 is dropped in the next test.
  p[8] = 2;
  p[10] = p[11] = 0x55;  // stale checksum must not leak into the sum
  // Options: header length 24.
  p[0] = 0x46;
  // The low half of 0x46 says 6 words, or 24 bytes, so four option bytes go in after the first 20.
  // The checksum must cover them too. The total length field still says 115 although the packet is
  // 124 bytes long, and the packet is accepted all the same.
  p.insert(p.begin() + 20, {0x01, 0x01, 0x01, 0x00});
  p.insert(p.end(), 100, 0x7f);
  ASSERT_TRUE(prepare_outgoing_ipv4(p));
  EXPECT_EQ(p[8], 1);
  EXPECT_TRUE(checksum_verifies(p, 24));
  EXPECT_EQ(p.size(), 124u);
  EXPECT_EQ(p.back(), 0x7f);
}

TEST(PrepareOutgoing, DropsWhatMayNotBeForwarded) {
  struct Case {
    const char* what;
    Bytes packet;
  };
  // Changes one byte and leaves the old checksum. In byte 0 the low half is the header length in
  // words: 4 gives 16 bytes, below the minimum, and 6 gives 24, more than the 20 present.
  auto with = [](size_t at, uint8_t v) {
    Bytes p = kHeader;
    p[at] = v;
    return p;
  };
  const Case cases[] = {
      {"shorter than 20 bytes", Bytes(kHeader.begin(), kHeader.end() - 1)},
      {"IPv6", with(0, 0x60)},
      {"header length 16", with(0, 0x44)},
      {"header longer than packet", with(0, 0x46)},
      {"TTL 1", with(8, 1)},
      {"TTL 0", with(8, 0)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    Bytes p = c.packet;
    EXPECT_FALSE(prepare_outgoing_ipv4(p)) << c.what;
    // A refusal must come before the first write, so the caller still holds the original packet.
    EXPECT_EQ(p, c.packet) << c.what << " must stay untouched";
  }
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// `copied` hands chunks over with append(), which takes its own copy; `lent` uses feed(), which
// reads the caller's memory in place.
enum class Feeding { copied, lent };

// Packets from a stream of capsules, handed over in chunks of `chunk` bytes (each chunk a buffer of its own
// that is overwritten once the reassembler has read it up to incomplete); "error" ends the list.
std::vector<std::vector<uint8_t>> reassemble(const std::vector<uint8_t>& stream, size_t chunk,
                                             Feeding feeding = Feeding::copied) {
  CapsuleReassembler r;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer;
  // `chunk` must not be 0, or the loop would never advance. The last piece may be shorter.
  for (size_t at = 0; at < stream.size(); at += chunk) {
    auto piece = std::span(stream).subspan(at, std::min(chunk, stream.size() - at));
    buffer.assign(piece.begin(), piece.end());
    if (feeding == Feeding::copied) {
      r.append(buffer);
    } else {
      r.feed(buffer);
    }
    for (;;) {
      auto next = r.next();
      // Stop only here: after incomplete, the reassembler has kept whatever part of a cut capsule
      // it needs, and the chunk can be reused.
      if (next.kind == CapsuleReassembler::Next::Kind::incomplete) break;
      if (next.kind == CapsuleReassembler::Next::Kind::error) {
        out.push_back({'e', 'r', 'r'});
        return out;
      }
      // The payload is a view into the chunk or the reassembler's buffer, so it is copied out
      // before pop() gives it up.
      out.emplace_back(next.payload.begin(), next.payload.end());
      r.pop();
    }
    std::fill(buffer.begin(), buffer.end(), uint8_t{0xDD});  // a lent chunk may change from here on
    r.compact();
  }
  return out;
}

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(CapsuleReassembler, ReassemblesAcrossEveryChunkBoundaryAndSkipsNonPackets) {
  std::vector<uint8_t> stream;
  stream.insert(stream.end(), {0x01, 0x03, 'a', 'b', 'c'});  // type 1: skipped
  // 19 bytes is one short of the smallest IPv4 header; the 20-byte packet further down is the
  // shortest that comes through.
  append_datagram_capsule(stream, filled(19, 0x19));         // too short: skipped
  append_datagram_capsule(stream, filled(40, 0x40));
  stream.insert(stream.end(), {0x40, 0x00, 0x02, 0xEE, 0xEE});  // type 0 in a two-byte varint, 2 bytes: skipped
  append_datagram_capsule(stream, filled(20, 0x20));
  append_datagram_capsule(stream, filled(1280, 0x80));
  const std::vector<std::vector<uint8_t>> want{filled(40, 0x40), filled(20, 0x20), filled(1280, 0x80)};
  for (Feeding feeding : {Feeding::copied, Feeding::lent}) {
    // The stream is 1378 bytes long, so the sizes run from single bytes to everything at once and
    // a cut falls at every position, inside varints and headers too.
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
      ASSERT_EQ(reassemble(stream, chunk, feeding), want)
          << "chunk " << chunk << (feeding == Feeding::lent ? " lent" : "");
    }
  }
}

TEST(CapsuleReassembler, ALentChunkIsReadInPlaceAndOnlyACutCapsuleIsCopied) {
  std::vector<uint8_t> first;
  append_datagram_capsule(first, filled(1240, 0x11));
  append_datagram_capsule(first, filled(1240, 0x22));
  std::vector<uint8_t> cut;
  append_datagram_capsule(cut, filled(1240, 0x33));
  // Each capsule is 3 + 1240 = 1243 bytes, so the cut falls 97 bytes into the third payload.
  first.insert(first.end(), cut.begin(), cut.begin() + 100);  // the third capsule's first 100 bytes
  std::vector<uint8_t> second(cut.begin() + 100, cut.end());
  append_datagram_capsule(second, filled(1240, 0x44));

  CapsuleReassembler r;
  r.feed(first);
  auto a = r.next();
  ASSERT_EQ(a.kind, CapsuleReassembler::Next::Kind::datagram);
  EXPECT_EQ(a.payload.data(), first.data() + 3);  // in place
  r.pop();
  ASSERT_EQ(r.next().kind, CapsuleReassembler::Next::Kind::datagram);
  r.pop();
  EXPECT_EQ(r.next().kind, CapsuleReassembler::Next::Kind::incomplete);
  EXPECT_EQ(r.buffered(), 100u);  // the cut capsule's head alone was copied
  r.compact();

  r.feed(second);
  auto c = r.next();
  ASSERT_EQ(c.kind, CapsuleReassembler::Next::Kind::datagram);
  // Compared by content, since this packet was joined from two chunks and lies whole in neither of
  // them.
  EXPECT_EQ(std::vector<uint8_t>(c.payload.begin(), c.payload.end()), filled(1240, 0x33));
  r.pop();
  auto d = r.next();
  ASSERT_EQ(d.kind, CapsuleReassembler::Next::Kind::datagram);
  // The second chunk starts with the 1143 bytes still owed to the cut capsule; the next payload
  // begins 3 header bytes after those.
  EXPECT_EQ(d.payload.data(), second.data() + (cut.size() - 100) + 3);  // in place again
  r.pop();
  EXPECT_EQ(r.next().kind, CapsuleReassembler::Next::Kind::incomplete);
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(CapsuleReassembler, OversizedLengthFailsBeforeItsPayload) {
  std::vector<uint8_t> stream;
  append_datagram_capsule(stream, filled(30, 0x30));
  stream.insert(stream.end(), {0x00, 0x80, 0x01, 0x00, 0x01});  // Length 65537, no payload yet
  for (Feeding feeding : {Feeding::copied, Feeding::lent}) {
    // With chunks of 4 bytes the final length byte arrives alone in the last chunk, so the packet
    // before it has already been delivered when the error appears.
    EXPECT_EQ(reassemble(stream, 4, feeding), (std::vector<std::vector<uint8_t>>{filled(30, 0x30), {'e', 'r', 'r'}}));
  }
  CapsuleReassembler r;
  // A temporary is fine with append(), which copies; with feed() it would be gone before next()
  // read it.
  r.append(std::vector<uint8_t>{0x00, 0x80, 0x01, 0x00, 0x01});
  auto next = r.next();
  EXPECT_EQ(next.kind, CapsuleReassembler::Next::Kind::error);
  EXPECT_EQ(next.error, "capsule payload too large: 65537");
}

TEST(CapsuleReassembler, PacketStaysUntilPoppedAndBigEmptyBuffersShrink) {
  CapsuleReassembler r;
  std::vector<uint8_t> stream;
  // 150 capsules of 1403 bytes make 210450, well past the 131072 checked below. The fill value is
  // the packet's index, which fits in a byte and lets the loop check the order.
  for (int i = 0; i < 150; ++i) append_datagram_capsule(stream, filled(1400, uint8_t(i)));
  r.append(stream);
  ASSERT_GT(r.capacity(), 131072u);
  auto first = r.next();
  ASSERT_EQ(first.kind, CapsuleReassembler::Next::Kind::datagram);
  EXPECT_EQ(r.next().payload.data(), first.payload.data()) << "next() without pop() yields the same packet";
  int taken = 0;
  // The first round sees the same packet as the two calls above, since nothing has been popped
  // yet.
  for (auto n = r.next(); n.kind == CapsuleReassembler::Next::Kind::datagram; n = r.next()) {
    EXPECT_EQ(n.payload[0], uint8_t(taken));
    r.pop();
    ++taken;
  }
  EXPECT_EQ(taken, 150);
  r.append(std::vector<uint8_t>{0x00, 0x45});  // a partial capsule stays across compaction
  r.compact();
  // With only the two leftover bytes to keep, compact() gives the large buffer back and moves them
  // to one of the initial size.
  EXPECT_EQ(r.capacity(), CapsuleReassembler::kInitialCapacity);
  EXPECT_EQ(r.buffered(), 2u);
  std::vector<uint8_t> rest(1280, 0x55);
  // This byte completes the length begun before compact(): 0x45 0x00 is 1280, the size of `rest`.
  // A lost or moved leftover would spoil the packet read next.
  r.append(std::vector<uint8_t>{0x00});
  r.append(rest);
  auto last = r.next();
  ASSERT_EQ(last.kind, CapsuleReassembler::Next::Kind::datagram);
  EXPECT_EQ(std::vector<uint8_t>(last.payload.begin(), last.payload.end()), rest);
}

}  // namespace
}  // namespace tovra
