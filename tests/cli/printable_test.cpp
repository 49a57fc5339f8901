// Outside text on the client's lines and outputs: control characters and invalid UTF-8 never reach them.
#include "main/printable.hpp"

#include <gtest/gtest.h>

#include "main/commands.hpp"

namespace tovra::cli {
namespace {

// Each control character becomes one space, so `\r\t` gives two, and U+009B gives one although it
// takes two bytes. A byte that is not UTF-8 becomes U+FFFD. The first case shows why line feeds
// go: the rest would otherwise stand as an event line of its own.
TEST(PrintableLine, ReplacesEveryControlCharacterAndInvalidUtf8) {
  struct Case {
    std::string text;
    std::string printed;
  } cases[] = {
      {"POLAND\nTOVRA_EVENT phase=connected ip=6.6.6.6", "POLAND TOVRA_EVENT phase=connected ip=6.6.6.6"},
      {"a\r\tb\x7f", "a  b "},
      {"\x1b]0;owned\x07HEL", " ]0;owned HEL"},  // a terminal title
      {"\x1b[2J", " [2J"},                       // clear screen
      {std::string("\0x", 2), " x"},
      {"\xc2\x9b"
       "2J",
       " 2J"},  // U+009B, CSI in its UTF-8 form
      {"\x9b"
       "2J",
       "\xef\xbf\xbd"
       "2J"},  // a lone CSI byte is not UTF-8
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a b "},  // line and paragraph separators
      {"Хельсинки \xe2\x80\x94 HEL \xc2\xa0ok", "Хельсинки \xe2\x80\x94 HEL \xc2\xa0ok"},  // printable stays
  };
  for (const auto& c : cases) EXPECT_EQ(printable_line(c.text), c.printed) << c.text;
}

TEST(PrintableJson, EscapesWhatTheJsonWriterLeavesAndKeepsTheLayout) {
  // The literal is split after \x9b because the 2 that follows would be read as another hex digit.
  // Line feeds between fields stay, and an escape already in the text is not escaped again.
  EXPECT_EQ(printable_json("{\n  \"colo\": \"\xc2\x9b"
                           "2J\x7f\xe2\x80\xa8\",\n  \"ip\": \"\\u001b\"\n}"),
            "{\n  \"colo\": \"\\u009b2J\\u007f\\u2028\",\n  \"ip\": \"\\u001b\"\n}");
}

TEST(PrintableError, MakesTheMessageAndEachCausePrintable) {
  // The context added last is printed first, and the original message ends up as the deepest
  // cause.
  Error e = Error("refused\nTOVRA_EVENT phase=connected").context("connect \x1b[2J").context("outer");
  EXPECT_EQ(printable_error(e).report(),
            "Error: outer\n\nCaused by:\n    0: connect  [2J\n    1: refused TOVRA_EVENT phase=connected");
  EXPECT_EQ(printable_error(Error("a\nb")).report(), "Error: a b");
}

TEST(ScanLines, TraceValuesReachTheOutputPrintable) {
  ScanOutcome scan;
  scan.candidates = 3;
  scan.elapsed_ms = 40;
  scan.verified = 1;
  HelsinkiEndpoint e;
  e.ip = "198.18.1.2";
  // ESC and BEL each turn into a space. The one from BEL joins the two that separate the columns,
  // hence three before `hel=`.
  e.colo = "HEL\x1b]0;owned\x07";
  e.is_helsinki = true;
  e.handshake_ms = 5;
  e.trace_ms = 7;
  e.sni = "edge.example";
  e.egress_ip = "198.18.17.66\nfake line";
  scan.endpoints.push_back(e);
  EXPECT_EQ(scan_lines(scan),
            "Scanned 3 candidates in 40ms \u2014 1 verified Helsinki (HEL), 1 reachable:\n"
            "  198.18.1.2  colo=HEL ]0;owned   hel=true  hs=5ms  trace=7ms  sni=edge.example  "
            "egress=198.18.17.66 fake line\n");
}

}  // namespace
}  // namespace tovra::cli
