/*
 * Checks that a page buffer takes up memory only for pages that were touched, gives it back on
 * release while staying usable, and passes its pages on when moved.
 */
#include "base/pages.hpp"

#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace tovra {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

TEST(PageBuffer, OnlyWrittenPagesAreResidentAndAReleaseGivesThemAllBack) {
  PageBuffer buffer(64 * kPage - 100);
  ASSERT_EQ(buffer.size(), 64 * kPage);  // whole pages
  EXPECT_EQ(buffer.resident_bytes(), 0u);
  // Starting half a page in, three pages of bytes end in the middle of page 3, so pages 0 to 3 are
  // touched.
  std::memset(buffer.data() + kPage / 2, 0x5a, 3 * kPage);  // touches four pages
  EXPECT_EQ(buffer.resident_bytes(), 4 * kPage);

  buffer.release();
  EXPECT_EQ(buffer.resident_bytes(), 0u);
  EXPECT_EQ(buffer.data()[kPage / 2], 0);  // the bytes are gone (Linux reads zeros)
  buffer.data()[kPage] = 1;                // and the pages usable again
  EXPECT_EQ(buffer.data()[kPage], 1);
  // The read in page 0 and the write in page 1 each brought one page back.
  EXPECT_EQ(buffer.resident_bytes(), 2 * kPage);
}

TEST(PageBuffer, AMoveHandsOverThePagesAndLeavesNothingBehind) {
  PageBuffer a(kPage);
  a.data()[0] = 7;
  uint8_t* pages = a.data();
  PageBuffer b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), pages);
  EXPECT_EQ(b.data()[0], 7);
  PageBuffer c;
  c = std::move(b);
  EXPECT_EQ(c.data()[0], 7);
  EXPECT_EQ(PageBuffer(0).data(), nullptr);
}

}  // namespace
}  // namespace tovra
