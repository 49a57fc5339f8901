// The packet device that drives the stack: an IP medium (no link layer) that hands out the right
// to send one packet at a time. The program supplies it (the MASQUE session's queues, a TUN device
// in tests); the stack builds every packet itself, checksums included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace tovra::netstack {

// The stack's own time, in microseconds as the caller's clock reads them (the stack never reads a clock itself).
// Not the engine's Duration and TimePoint (base/time.hpp, nanoseconds): the pump converts between the two.
using StackInstant = std::chrono::microseconds;
using StackDuration = std::chrono::microseconds;

// A non-owning reference to "write the packet into this buffer" (a callable taking std::span<uint8_t>).
class PacketWriter {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PacketWriter>)
      PacketWriter(F& f)  // NOLINT: implicit on purpose, like a function_ref
      : ctx_(static_cast<void*>(&f)), call_([](void* c, std::span<uint8_t> b) { (*static_cast<F*>(c))(b); }) {}

  void operator()(std::span<uint8_t> buffer) const { call_(ctx_, buffer); }

 private:
  void* ctx_;
  void (*call_)(void*, std::span<uint8_t>);
};

// The right to send exactly one packet, handed out by Device::transmit. Its life ends with exactly
// one call: consume (send a packet) or release (give the right back unused). After that call the
// stack never touches the token again, so a device may delete it, or reuse one object it owns.
class TxToken {
 public:
  // Sends one packet of `len` bytes (never more than the device MTU): provides a buffer of exactly
  // `len` bytes, lets `write` fill all of it, then sends it.
  virtual void consume(std::size_t len, PacketWriter write) = 0;
  // Gives the right back without sending.
  virtual void release() noexcept = 0;

 protected:
  ~TxToken() = default;
};

// Owns a token until it is consumed; releases it when dropped unused.
class TxTokenHandle {
 public:
  TxTokenHandle() = default;
  explicit TxTokenHandle(TxToken* token) : token_(token) {}
  TxTokenHandle(TxTokenHandle&& o) noexcept : token_(std::exchange(o.token_, nullptr)) {}
  TxTokenHandle& operator=(TxTokenHandle&& o) noexcept {
    if (this != &o) {
      reset();
      token_ = std::exchange(o.token_, nullptr);
    }
    return *this;
  }
  ~TxTokenHandle() { reset(); }

  explicit operator bool() const { return token_ != nullptr; }
  void consume(std::size_t len, PacketWriter write) { std::exchange(token_, nullptr)->consume(len, write); }
  void reset() {
    if (token_) std::exchange(token_, nullptr)->release();
  }

 private:
  TxToken* token_ = nullptr;
};

class Device {
 public:
  virtual ~Device() = default;
  // Largest IP packet the device carries (IPv4 header included).
  virtual std::size_t mtu() const = 0;
  // Asks for the right to send one packet now. Null when the device cannot take one: the stack then
  // keeps its data and tries again on a later egress. The stack asks only once it has a packet to
  // send, and consumes or releases each token before it asks for the next.
  virtual TxToken* transmit(StackInstant now) = 0;
};

}  // namespace tovra::netstack
