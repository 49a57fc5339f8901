// Giving pages back and counting resident pages on macOS (base/pages.hpp).
#include <sys/mman.h>

#include <vector>

#include "base/pages.hpp"

namespace tovra {

void PageBuffer::release() {
  // MADV_DONTNEED is only a hint on macOS: the pages stay resident and keep their bytes. MADV_FREE_REUSABLE takes
  // them off the process's memory at once and lets the system reclaim them; a later write faults them back in.
  if (data_) ::madvise(data_, size_, MADV_FREE_REUSABLE);
}

std::size_t PageBuffer::resident_bytes() const {
  if (!data_) return 0;
  const std::size_t page = page_size();
  std::vector<char> pages(size_ / page);
  if (::mincore(reinterpret_cast<char*>(data_), size_, pages.data()) != 0) return 0;
  std::size_t resident = 0;
  for (char p : pages) resident += (p & MINCORE_INCORE) ? page : 0;
  return resident;
}

}  // namespace tovra
