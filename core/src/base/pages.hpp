// Byte storage taken from the system in whole pages, for large buffers that are busy for a while and then
// sit idle (a TCP socket's rings, a stream's byte queues).
//
// - Making a PageBuffer maps its pages without touching them: a page becomes resident when it is first
//   written, so a buffer costs only the part that bytes have used.
// - release() gives every page back to the system at once; the mapping stays and the pages can be written
//   again, but what they held is gone: afterwards a page reads as unspecified bytes until it is written. On
//   Linux the pages leave the resident set and read as zeros; on macOS they stop counting toward the process's
//   memory at once and the system reclaims them as it needs them (pages_linux.cpp, pages_macos.cpp). Freed heap
//   memory does not do this: the allocator keeps it.
// - Move-only; a moved-from or default-made PageBuffer holds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tovra {

// The system's page size in bytes.
std::size_t page_size();

class PageBuffer {
 public:
  PageBuffer() = default;
  // At least `size` bytes, rounded up to whole pages (none for 0). Throws std::bad_alloc when the system
  // refuses the mapping.
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  ~PageBuffer();

  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives the pages back to the system; the contents are unspecified afterwards.
  void release();
  // How many of the bytes sit in resident pages now (whole pages), for tests and measurements. On macOS pages
  // released but not yet reclaimed may still count.
  std::size_t resident_bytes() const;

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tovra
