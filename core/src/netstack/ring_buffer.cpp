#include "netstack/ring_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tovra::netstack {

// Left uninitialised: only bytes written are ever read, and a large buffer's pages are not touched
// (the kernel hands them out zeroed on first use) until bytes arrive.
RingBuffer::RingBuffer(std::size_t capacity)
    : data_(capacity ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr), capacity_(capacity) {}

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
  return {data_.get() + head_, n};
}

void RingBuffer::copy_out(std::size_t offset, std::span<uint8_t> out) const {
  std::size_t pos = wrap(head_ + offset);
  std::size_t first = std::min(out.size(), capacity_ - pos);
  std::memcpy(out.data(), data_.get() + pos, first);
  if (first < out.size()) std::memcpy(out.data() + first, data_.get(), out.size() - first);
}

void RingBuffer::write_beyond(std::size_t offset, ByteView data) {
  if (data.empty()) return;
  std::size_t pos = wrap(wrap(head_ + size_) + offset);
  std::size_t first = std::min(data.size(), capacity_ - pos);
  std::memcpy(data_.get() + pos, data.data(), first);
  if (first < data.size()) std::memcpy(data_.get(), data.data() + first, data.size() - first);
}

}  // namespace tovra::netstack
