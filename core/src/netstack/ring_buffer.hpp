// A fixed-capacity byte ring. Besides the usual queue operations it can hold bytes written past
// its end (out-of-order TCP data) until they are committed, and hand out its contents as at most
// two contiguous spans, so bytes are copied in bulk and never one at a time. Creating one costs nothing
// per byte of capacity: its pages (base/pages.hpp) become resident only as bytes are written into them,
// and release_if_idle gives them back once the ring has stayed empty between two calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/pages.hpp"

namespace tovra::netstack {

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t free() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }

  // Appends up to data.size() bytes; returns how many fitted.
  std::size_t push(ByteView data);
  // Removes up to out.size() bytes from the front into out; returns how many.
  std::size_t pop(std::span<uint8_t> out);
  // Drops n bytes (at most size()) from the front.
  void discard(std::size_t n);

  // The readable bytes from the front that are contiguous in memory.
  ByteView front_span() const;
  // Copies len readable bytes starting at offset into out (the caller checks the bounds).
  void copy_out(std::size_t offset, std::span<uint8_t> out) const;

  // Writes data `offset` bytes past the end of the readable bytes without making it readable.
  // The caller keeps offset + data.size() <= free().
  void write_beyond(std::size_t offset, ByteView data);
  // Makes n bytes past the end readable (written before with write_beyond).
  void commit(std::size_t n) { size_ += n; }

  // Gives the storage's pages back when the ring is empty and nothing was written into it since the
  // previous call (bytes written past the end count; the caller knows whether any of them are still
  // wanted and calls this only when none are); the next bytes go to the front again. Returns whether the
  // ring still holds pages.
  bool release_if_idle();
  // Bytes of the storage in resident pages (for tests and measurements).
  std::size_t resident_bytes() const { return storage_.resident_bytes(); }

 private:
  std::size_t wrap(std::size_t pos) const { return pos >= capacity_ ? pos - capacity_ : pos; }

  PageBuffer storage_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool written_ = false;      // since the last release_if_idle
  bool holds_pages_ = false;  // written since the pages were last given back
};

}  // namespace tovra::netstack
