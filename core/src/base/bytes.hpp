// The engine's byte vocabulary: an owned byte buffer, a read-only view of bytes, and one IP packet.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovra {

// An owned byte buffer.
using Bytes = std::vector<uint8_t>;
// Bytes borrowed for the length of a call.
using ByteView = std::span<const uint8_t>;
// One whole IPv4 (or IPv6) packet without a link-layer header, as the session, the pump, the stack's
// device and the exit streams pass it along.
using Packet = Bytes;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace tovra
