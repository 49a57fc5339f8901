/*
 * Maps and unmaps the anonymous memory behind PageBuffer; data_ and size_ describe one mapping, or
 * are null and 0.
 */
#include "base/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace tovra {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

PageBuffer::PageBuffer(std::size_t size) {
  if (size == 0) return;
  const std::size_t page = page_size();
  // With 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192.
  const std::size_t rounded = (size + page - 1) / page * page;
  void* mapped = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(mapped);
  size_ = rounded;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  // Without this check a self-move would unmap the buffer's own pages.
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace tovra
