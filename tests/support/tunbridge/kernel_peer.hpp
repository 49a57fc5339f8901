// The kernel's side of test connections (plain blocking sockets opened inside a namespace), and a
// deterministic byte pattern with SHA-256 digests for byte-exact checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/ipv4.hpp"
#include "netns/netns.hpp"

namespace tovra::tunbridge {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A listening TCP socket on address:port (0: any port) inside ns; rcvbuf > 0 sets SO_RCVBUF first.
// Aborts the test (throws) when the kernel refuses.
Fd tcp_listen(const netns::NetNs& ns, Ipv4 address, uint16_t port = 0, int rcvbuf = 0);
uint16_t bound_port(int fd);
// The next connection, or an invalid Fd when none arrives in time.
Fd tcp_accept(int listener, std::chrono::milliseconds timeout);

// Writes all of data; false on an error (errno kept).
bool send_all(int fd, std::span<const uint8_t> data);
// Sends an RST on close.
void set_linger_zero(int fd);
// Bytes the kernel still holds unsent or unacknowledged (SIOCOUTQ).
int unsent_bytes(int fd);

// Byte `offset + i` of the pattern of `seed`, for every i of out.
void fill_pattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  // Lower-case hex; the object is spent afterwards.
  std::string hex();

 private:
  void* ctx_;
};

// SHA-256 of the first `len` bytes of the pattern of `seed`.
std::string pattern_sha256(uint64_t seed, std::size_t len);

// Outcome of reading a kernel socket to its end.
struct Drained {
  std::size_t bytes = 0;
  std::string sha256;
  int error = 0;  // errno of the read that ended it; 0 for an orderly end
};
// Reads fd until the end of stream, an error or `limit` bytes.
Drained drain(int fd, std::size_t limit = SIZE_MAX);
// Sends `len` bytes of the pattern of `seed`; false on an error.
bool send_pattern(int fd, uint64_t seed, std::size_t len);

}  // namespace tovra::tunbridge
