// The utun device: the host's end of the tunnel, one IPv4 packet per read or write.
//
// Everything above this seam sees the macOS utun framing: each frame is a 4-byte protocol-family header (a
// 32-bit number in network byte order, 00 00 00 02 for IPv4) followed by one packet. TunDevice itself does
// what a utun descriptor does: one scattered read or gathered write per frame, a packet longer than the
// read's space cut to fit (the rest of it lost), never blocking. The platform files make one:
//   tun/utun_macos.cpp  open_utun on the kernel-control interface;
//   tun/utun_linux.cpp  open_utun on a Linux TUN device named utun%d without packet information
//                       (tun/tun_linux.hpp), with a thin layer that adds and strips the header;
// and tests build one over a datagram socket pair (tests/support/cli_fake/fake_tun.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "tun/unique_fd.hpp"

namespace tovra::cli {

inline constexpr std::array<uint8_t, 4> kUtunIpv4Header = {0, 0, 0, 2};  // AF_INET

class TunDevice {
 public:
  // Takes a non-blocking descriptor on which every read and write carries one whole frame. A device whose
  // frames are made in user space passes none and overrides fd(), read_frame and write_frame.
  TunDevice(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
  virtual ~TunDevice() = default;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // The interface name the kernel assigned, such as utun4.
  const std::string& name() const { return name_; }
  // The descriptor to wait on for read readiness. The device owns it and closes it when destroyed, which
  // removes the interface and every route through it.
  virtual int fd() const { return fd_.get(); }

  // Reads one frame: its header into `header`, its packet into `packet`. Returns the byte count, header
  // included. An error of kind would_block when no frame is waiting.
  virtual Result<size_t> read_frame(std::span<uint8_t, 4> header, std::span<uint8_t> packet);
  // Writes one frame, header then packet, in one gathered write; returns the byte count written.
  virtual Result<size_t> write_frame(std::span<const uint8_t, 4> header, ByteView packet);

 private:
  std::string name_;
  UniqueFd fd_;
};

// Opens a new utun device; the kernel picks the unit. Errors: the platform's, with what failed; without root
// they say that the client must run as root.
Result<std::unique_ptr<TunDevice>> open_utun();
// What the platform files make of an error of theirs: in a process that is not root it gets the context
// "the client must run as root to open a utun device" (only root may open one).
Error utun_open_error(Error error);

// The utun rules for the tunnel's IPv4 traffic, over any TunDevice.
// Reads one frame into `slot` and returns the packet's length when it holds an IPv4 packet of at least 20
// bytes (the header's family is not looked at), none for a frame to pass over. Errors are the device's,
// would_block included.
Result<std::optional<size_t>> read_ipv4_packet(TunDevice& device, std::span<uint8_t> slot);
// Writes an IPv4 packet of at least 20 bytes with the IPv4 header; returns false, writing nothing, for any
// other packet.
Result<bool> write_ipv4_packet(TunDevice& device, ByteView packet);

// The interface name from the UTUN_OPT_IFNAME answer: the first `length` - 1 bytes of `buffer` (none when
// `length` is 0), "utun" when they are not UTF-8, trailing NUL characters removed.
std::string utun_name_from_option(std::span<const char> buffer, size_t length);

}  // namespace tovra::cli
