// A Linux TUN device: the kernel's end of a point-to-point link, one IPv4 packet per read or write.
//
//   auto tun = cli::LinuxTun::open({.name = "utun%d", .packet_info = true, .nonblocking = true});
//   Result<size_t> n = tun->read(buffer);   // the next IPv4 packet, its header stripped
//   tun->write(packet);                     // the header added
//
// Guarantees:
// - open() makes the device in the network namespace of the calling thread. A name with "%d" makes a new
//   device whose number the kernel picks ("utun%d" gives the names macOS gives its utun devices); another name
//   attaches to that device, making it when it does not exist (persistent() tells a device somebody set up
//   beforehand). The device lives while a descriptor of it is open, unless it is persistent.
// - With packet information every frame carries the 4-byte struct tun_pi in front of the packet
//   (kTunPiIpv4Header for IPv4, the Linux counterpart of the utun header); read and write strip and add it
//   with one scattered or gathered system call. Without it a frame is the bare packet.
// - read() gives the next IPv4 packet of at least 20 bytes: frames that carry anything else (IPv6 router
//   solicitations and the like) are read and passed over. A packet longer than the buffer (at least 20 bytes)
//   is cut to fit.
//   A non-blocking device without a waiting frame gives Error::would_block(), which allocates nothing; EINTR is
//   retried.
// - write() sends one packet as one frame and returns its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tovra::cli {

// struct tun_pi of an IPv4 packet: no flags, protocol ETH_P_IP in network byte order.
inline constexpr std::array<uint8_t, 4> kTunPiIpv4Header = {0x00, 0x00, 0x08, 0x00};

struct LinuxTunOptions {
  std::string name = "utun%d";
  bool packet_info = true;
  bool nonblocking = false;
};

class LinuxTun {
 public:
  static Result<LinuxTun> open(const LinuxTunOptions& options);

  LinuxTun(LinuxTun&& other) noexcept;
  LinuxTun& operator=(LinuxTun&& other) noexcept;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;
  ~LinuxTun();

  // The device's name, such as utun3.
  const std::string& name() const { return name_; }
  // The descriptor to wait on for readiness; the device owns it.
  int fd() const { return fd_; }
  bool packet_info() const { return packet_info_; }
  // Whether the device outlives its descriptors (it was made persistent, by the lab's scripts for instance).
  Result<bool> persistent() const;
  // Another descriptor of the same device (for a second thread, say), with the same framing.
  Result<LinuxTun> duplicate() const;

  Result<size_t> read(std::span<uint8_t> packet) const;
  Result<size_t> write(ByteView packet) const;

 private:
  LinuxTun(int fd, std::string name, bool packet_info) : fd_(fd), name_(std::move(name)), packet_info_(packet_info) {}

  int fd_ = -1;
  std::string name_;
  bool packet_info_ = true;
};

}  // namespace tovra::cli
