/*
 * Hands a lost session or a packet batch to the front end's C functions, copying the data into
 * buffers that outlast the call.
 */
#include "tunnel/callbacks.hpp"

#include <algorithm>
#include <cstring>

namespace tovra {

void Callbacks::emit_disconnected(std::string_view reason) const {
  if (on_disconnected == nullptr) return;
  std::string text(reason);
  std::replace(text.begin(), text.end(), '\0', ' ');
  on_disconnected(user_data, text.c_str());
}

void Callbacks::emit_packets_with_scratch(std::span<const Packet> packets, Bytes& scratch,
                                          std::vector<size_t>& lens) const {
  if (packets.empty() || on_packets == nullptr) return;
  scratch.clear();
  lens.clear();
  // Packets of 60 and 1400 bytes give lens {60, 1400}, the second starting at offset 60.
  for (const Packet& p : packets) {
    lens.push_back(p.size());
    scratch.insert(scratch.end(), p.begin(), p.end());
  }
  on_packets(user_data, scratch.data(), lens.data(), packets.size());
  // Checked only after the callback, which reads from scratch; clear() alone would keep the large
  // capacity.
  if (scratch.capacity() > kScratchShrinkAbove) {
    Bytes fresh;
    fresh.reserve(kScratchShrinkTo);
    scratch.swap(fresh);
  }
}

}  // namespace tovra
