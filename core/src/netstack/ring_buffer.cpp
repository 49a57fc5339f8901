/*
 * Stores bytes circularly, tracked by a head index and a size. Reads start at the head and writes
 * just past the readable end, each splitting into two copies where the storage ends. Bytes from
 * write_beyond stay uncounted until committed; push counts its own at once.
 */
#include "netstack/ring_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tovra::netstack {

RingBuffer::RingBuffer(std::size_t capacity) : storage_(capacity), capacity_(capacity) {}

bool RingBuffer::release_if_idle() {
  // A write since the previous call keeps the pages for another round, because uncommitted bytes
  // do not show in size_.
  if (size_ == 0 && !written_ && holds_pages_) {
    storage_.release();
    head_ = 0;
    holds_pages_ = false;
  }
  written_ = false;
  return holds_pages_;
}

std::size_t RingBuffer::push(ByteView data) {
  std::size_t n = std::min(data.size(), free());
  write_beyond(0, data.first(n));
  size_ += n;
  return n;
}

std::size_t RingBuffer::pop(std::span<uint8_t> out) {
  std::size_t n = std::min(out.size(), size_);
  copy_out(0, out.first(n));
  discard(n);
  return n;
}

void RingBuffer::discard(std::size_t n) {
  n = std::min(n, size_);
  head_ = wrap(head_ + n);
  size_ -= n;
}

ByteView RingBuffer::front_span() const {
  std::size_t n = std::min(size_, capacity_ - head_);
  return {storage_.data() + head_, n};
}

void RingBuffer::copy_out(std::size_t offset, std::span<uint8_t> out) const {
  std::size_t pos = wrap(head_ + offset);
  std::size_t first = std::min(out.size(), capacity_ - pos);
  std::memcpy(out.data(), storage_.data() + pos, first);
  if (first < out.size()) std::memcpy(out.data() + first, storage_.data(), out.size() - first);
}

void RingBuffer::write_beyond(std::size_t offset, ByteView data) {
  if (data.empty()) return;
  written_ = holds_pages_ = true;
  std::size_t pos = wrap(wrap(head_ + size_) + offset);
  // With capacity 8, head 6 and size 1, three bytes at offset 0 start at index 7: one fits there,
  // two wrap to index 0.
  std::size_t first = std::min(data.size(), capacity_ - pos);
  std::memcpy(storage_.data() + pos, data.data(), first);
  if (first < data.size()) std::memcpy(storage_.data(), data.data() + first, data.size() - first);
}

}  // namespace tovra::netstack
