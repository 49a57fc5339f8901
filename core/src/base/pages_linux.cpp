// Giving pages back and counting resident pages on Linux (base/pages.hpp).
#include <sys/mman.h>

#include <vector>

#include "base/pages.hpp"

namespace tovra {

void PageBuffer::release() {
  // On a private anonymous mapping MADV_DONTNEED drops the pages at once; the next touch maps a zero page.
  if (data_) ::madvise(data_, size_, MADV_DONTNEED);
}

std::size_t PageBuffer::resident_bytes() const {
  if (!data_) return 0;
  const std::size_t page = page_size();
  std::vector<unsigned char> pages(size_ / page);
  if (::mincore(data_, size_, pages.data()) != 0) return 0;
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? page : 0;
  return resident;
}

}  // namespace tovra
