/*
 * Checks the exact bytes of a GET request and how a raw HTTP/1.1 response is split into status and
 * body. The response cases are table rows holding wire bytes and the expected outcome, and one
 * parameterised test body runs for each row. Rows that must parse go through Http1Parses; rows
 * that must be refused go through Http1Fails, which pins the error message and its causes as well.
 * Nothing touches a network and the rows share no mutable state, so they can be added or reordered
 * freely.
 */
#include "http/http1.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// The span borrows the characters, so the string behind it must outlive the parse. The length
// comes from the view, so zero bytes inside a std::string count as data.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Http1Request, IsTheExactGet) {
  // "Connection: close" matters for plain bodies: the parser ignores Content-Length and takes all
  // that follows the empty line, so the end of the connection has to mark the end of the body.
  EXPECT_EQ(http1_get_request("trace.example", "/cdn-cgi/trace"),
            "GET /cdn-cgi/trace HTTP/1.1\r\nHost: trace.example\r\nUser-Agent: Tovra/1.0\r\nConnection: close\r\n\r\n");
}

struct Parsed {
  // Becomes the suffix of the test name, so it must be unique within its table and use just
  // letters, digits and underscores.
  std::string name;
  // A std::string rather than a char pointer, because BinaryBody carries a zero byte.
  std::string response;
  uint16_t status;
  std::string body;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// a dump of the struct.
void PrintTo(const Parsed& c, std::ostream* os) { *os << c.name; }

class Http1Parses : public testing::TestWithParam<Parsed> {};

TEST_P(Http1Parses, StatusAndBody) {
  const auto& c = GetParam();
  auto r = parse_http1_response(bytes(c.response));
  // Must be an ASSERT: the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(text(r->body), c.body);
}

// Ends with the empty line that closes the head, so a case appends nothing but the chunked body.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// BinaryBody passes 22 because its head takes 19 bytes and its body 3; without a length the
// literal would end at the zero byte. TruncatedChunk announces hex a, ten bytes, and yields the
// three that came. LargestSizeTruncated announces 2^64-1, where adding the size to a 64-bit
// position would wrap round. In NoCrLfAfterData the 2 straight after abc is read as the next size,
// giving abc plus de, so the line end after chunk data is skipped if present but not required.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1Parses,
    testing::Values(
        // Status codes.
        Parsed{"EmptyBody", "HTTP/1.1 200 OK\r\n\r\n", 200, ""},
        Parsed{"LeadingZero", "HTTP/1.1 0200 OK\r\n\r\n", 200, ""},
        Parsed{"LeadingPlus", "HTTP/1.1 +204 No Content\r\n\r\n", 204, ""},
        Parsed{"LargestCode", "HTTP/1.1 65535 X\r\n\r\n", 65535, ""},
        Parsed{"NoReason", "HTTP/1.1 404\r\n\r\n", 404, ""},
        Parsed{"TabsAndSpaces", "HTTP/1.0 \t301  Moved Permanently\r\n\r\n", 301, ""},
        Parsed{"BareLfInHead", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
        // Plain bodies: everything after the empty line.
        Parsed{"ContentLengthIgnored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "hello"},
        Parsed{"BinaryBody", std::string("HTTP/1.1 200 OK\r\n\r\n\xff\x00\xfe", 22), 200,
               std::string("\xff\x00\xfe", 3)},
        Parsed{"OtherTransferCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
               "3\r\nabc\r\n0\r\n\r\n"},
        Parsed{"SpaceBeforeColonIsNotChunked",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
               "3\r\nabc\r\n0\r\n\r\n"},
        Parsed{"ChunkedOnStatusLineIgnored", "HTTP/1.1 200 transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n", 200,
               "3\r\nabc\r\n"},
        // Selecting chunked decoding.
        Parsed{"AnyLetterCase", "HTTP/1.1 200 OK\r\nTRANSFER-encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
               "abc"},
        Parsed{"ChunkedInAList", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
               200, "abc"},
        Parsed{"LaterTransferEncodingLine",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
               200, "abc"},
        // Chunked decoding.
        Parsed{"ChunksWithExtension", kChunkedHead + "4\r\nabcd\r\n3;x=1\r\nefg\r\n0\r\n\r\n", 200, "abcdefg"},
        Parsed{"UpperHexAndPadding", kChunkedHead + "  A \r\n0123456789\r\n0\r\n\r\n", 200, "0123456789"},
        Parsed{"PlusSign", kChunkedHead + "+5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        Parsed{"TrailersIgnored", kChunkedHead + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", 200, "abc"},
        Parsed{"NoLastChunk", kChunkedHead + "3\r\nabc\r\n", 200, "abc"},
        Parsed{"TruncatedChunk", kChunkedHead + "a\r\nabc", 200, "abc"},
        Parsed{"LargestSizeTruncated", kChunkedHead + "ffffffffffffffff\r\nab", 200, "ab"},
        Parsed{"OneByteAfterData", kChunkedHead + "3\r\nabc\r", 200, "abc"},
        Parsed{"NoCrLfAfterData", kChunkedHead + "3\r\nabc2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
        Parsed{"ChunkDataCarriesCrLf", kChunkedHead + "4\r\na\r\nb\r\n0\r\n\r\n", 200, "a\r\nb"},
        Parsed{"BinaryChunk", kChunkedHead + "2\r\n\xff\xfe\r\n0\r\n\r\n", 200, "\xff\xfe"},
        Parsed{"NoSizeLineEnd", kChunkedHead + "abc", 200, ""}, Parsed{"SingleByteBody", kChunkedHead + "7", 200, ""},
        Parsed{"EmptyChunkedBody", kChunkedHead, 200, ""}),
    [](const auto& info) { return info.param.name; });

struct Failing {
  std::string name;
  std::string response;
  // Compared in full, so the wording is part of what callers can rely on, including the status
  // line quoted at its end.
  std::string message;
  // The inner errors beneath the message. Empty where the parser itself rejects the head; filled
  // where UTF-8 decoding or number parsing failed.
  std::vector<std::string> causes;
};

void PrintTo(const Failing& c, std::ostream* os) { *os << c.name; }

class Http1Fails : public testing::TestWithParam<Failing> {};

TEST_P(Http1Fails, WithMessage) {
  const auto& c = GetParam();
  auto r = parse_http1_response(bytes(c.response));
  // Reading the status is fine here, since the text is built just when the parse wrongly
  // succeeded.
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_EQ(r.error().message(), c.message);
  EXPECT_EQ(r.error().causes(), c.causes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http1Fails,
    testing::Values(
        Failing{"Empty", "", "malformed HTTP/1.1 response", {}},
        Failing{"ShorterThanFour", "\r\n\r", "malformed HTTP/1.1 response", {}},
        Failing{"NoEmptyLine", "HTTP/1.1 200 OK\r\n", "malformed HTTP/1.1 response", {}},
        Failing{"BareLfEmptyLine", "HTTP/1.1 200 OK\n\nbody", "malformed HTTP/1.1 response", {}},
        Failing{"EmptyHead", "\r\n\r\nbody", "missing HTTP status line", {}},
        Failing{"VersionOnly", "HTTP/1.1\r\n\r\n", "invalid HTTP status line: HTTP/1.1", {}},
        Failing{"WhitespaceOnly", " \r\n\r\n", "invalid HTTP status line:  ", {}},
        Failing{"TooLarge", "HTTP/1.1 70000 X\r\n\r\n", "invalid HTTP status line: HTTP/1.1 70000 X", {}},
        Failing{"JustTooLarge", "HTTP/1.1 65536\r\n\r\n", "invalid HTTP status line: HTTP/1.1 65536", {}},
        Failing{"Letters", "HTTP/1.1 2OO OK\r\n\r\n", "invalid HTTP status line: HTTP/1.1 2OO OK", {}},
        Failing{"Negative", "HTTP/1.1 -1 X\r\n\r\n", "invalid HTTP status line: HTTP/1.1 -1 X", {}},
        Failing{"PlusAlone", "HTTP/1.1 + X\r\n\r\n", "invalid HTTP status line: HTTP/1.1 + X", {}},
        Failing{"MinusAlone", "HTTP/1.1 - X\r\n\r\n", "invalid HTTP status line: HTTP/1.1 - X", {}},
        Failing{"TwoSigns", "HTTP/1.1 +-1 X\r\n\r\n", "invalid HTTP status line: HTTP/1.1 +-1 X", {}},
        Failing{"InvalidByteInHead",
                "HTTP/1.1 200\xff OK\r\n\r\n",
                "non-UTF8 HTTP headers",
                {"invalid utf-8 sequence of 1 bytes from index 12"}},
        Failing{"BrokenSequenceInHead",
                "HTTP/1.1 200 OK\r\nX: \xe2\x82!\r\n\r\n",
                "non-UTF8 HTTP headers",
                {"invalid utf-8 sequence of 2 bytes from index 20"}},
        Failing{"SurrogateInHead",
                "HTTP/1.1 200 OK\r\nX: \xed\xa0\x80\r\n\r\n",
                "non-UTF8 HTTP headers",
                {"invalid utf-8 sequence of 1 bytes from index 20"}},
        Failing{"OverlongInHead",
                "HTTP/1.1 200 OK\r\nX: \xc0\xaf\r\n\r\n",
                "non-UTF8 HTTP headers",
                {"invalid utf-8 sequence of 1 bytes from index 20"}},
        Failing{"HeadEndsInsideCharacter",
                "HTTP/1.1 200 OK\r\nX: \xf0\x9f\x98\r\n\r\n",
                "non-UTF8 HTTP headers",
                {"incomplete utf-8 byte sequence from index 20"}},
        Failing{"ChunkSizeNotHex",
                kChunkedHead + "zz\r\nabc\r\n",
                "parse hex chunk size",
                {"invalid digit found in string"}},
        Failing{"ChunkSizeEmpty",
                kChunkedHead + "\r\nabc\r\n",
                "parse hex chunk size",
                {"cannot parse integer from empty string"}},
        Failing{"ChunkSizeOnlyExtension",
                kChunkedHead + " ;x=1\r\nabc\r\n",
                "parse hex chunk size",
                {"cannot parse integer from empty string"}},
        Failing{
            "ChunkSizePlusAlone", kChunkedHead + "+\r\n", "parse hex chunk size", {"invalid digit found in string"}},
        Failing{
            "ChunkSizeNegative", kChunkedHead + "-1\r\n", "parse hex chunk size", {"invalid digit found in string"}},
        Failing{"ChunkSizeOverflow",
                kChunkedHead + "10000000000000000\r\n",
                "parse hex chunk size",
                {"number too large to fit in target type"}},
        Failing{"SecondChunkSizeBad",
                kChunkedHead + "3\r\nabc\r\nxyz\r\n",
                "parse hex chunk size",
                {"invalid digit found in string"}},
        Failing{"ChunkSizeNotUtf8",
                kChunkedHead + "\xff\r\nab",
                "invalid chunk size",
                {"invalid utf-8 sequence of 1 bytes from index 0"}},
        Failing{"ChunkExtensionNotUtf8",
                kChunkedHead + "3;\xe2\r\nabc",
                "invalid chunk size",
                {"incomplete utf-8 byte sequence from index 2"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovra
