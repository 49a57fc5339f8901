// TCP sequence numbers: 32-bit values compared modulo 2^32 (by the sign of their difference).
#pragma once

#include <cstdint>

namespace tovra::netstack {

class Seq {
 public:
  constexpr Seq() = default;
  constexpr explicit Seq(uint32_t v) : v_(v) {}
  constexpr uint32_t value() const { return v_; }

  constexpr Seq operator+(uint32_t n) const { return Seq(v_ + n); }
  constexpr Seq operator-(uint32_t n) const { return Seq(v_ - n); }
  constexpr Seq& operator+=(uint32_t n) {
    v_ += n;
    return *this;
  }
  // Signed distance from b to a; meaningful while they are less than 2^31 apart.
  constexpr friend int32_t operator-(Seq a, Seq b) { return static_cast<int32_t>(a.v_ - b.v_); }

  constexpr friend bool operator==(Seq a, Seq b) = default;
  constexpr friend bool operator<(Seq a, Seq b) { return (a - b) < 0; }
  constexpr friend bool operator<=(Seq a, Seq b) { return (a - b) <= 0; }
  constexpr friend bool operator>(Seq a, Seq b) { return (a - b) > 0; }
  constexpr friend bool operator>=(Seq a, Seq b) { return (a - b) >= 0; }

 private:
  uint32_t v_ = 0;
};

constexpr Seq seq_max(Seq a, Seq b) { return a < b ? b : a; }
constexpr Seq seq_min(Seq a, Seq b) { return a < b ? a : b; }

}  // namespace tovra::netstack
