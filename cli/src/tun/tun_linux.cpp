/*
 * Opens a Linux TUN device and exchanges IPv4 packets with it, with or without the 4-byte packet
 * information. The setting chosen in open() goes with the object and its duplicates, because read
 * and write must frame exactly as the kernel was told to. Each LinuxTun owns one descriptor, with
 * -1 for none, and closes it when destroyed.
 */
#include "tun/tun_linux.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tovra::cli {

namespace {

constexpr size_t kMinIpv4Packet = 20;

Error os_error(int err, std::string what) { return Error::from_errno(err).context(std::move(what)); }

}  // namespace

Result<LinuxTun> LinuxTun::open(const LinuxTunOptions& options) {
  // IFNAMSIZ counts the closing NUL, so the longest name is one character shorter.
  if (options.name.empty() || options.name.size() >= IFNAMSIZ)
    return fail("invalid TUN device name `{}`", options.name);
  int flags = O_RDWR | O_CLOEXEC;
  if (options.nonblocking) flags |= O_NONBLOCK;
  const int fd = ::open("/dev/net/tun", flags);
  if (fd < 0) return fail(os_error(errno, "open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN;
  if (!options.packet_info) ifr.ifr_flags |= IFF_NO_PI;
  // ifr starts zeroed and the copy stops one byte short of the field, so the name stays
  // terminated.
  std::strncpy(ifr.ifr_name, options.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // close may overwrite errno, so the ioctl's error is saved first.
    const int err = errno;
    ::close(fd);
    return fail(os_error(err, fmt::format("attach to TUN device {}", options.name)));
  }
  // TUNSETIFF writes the final name back into ifr: a request for utun%d may come back as utun3.
  // The object keeps that name, not the pattern.
  return LinuxTun(fd, ifr.ifr_name, options.packet_info);
}

LinuxTun::LinuxTun(LinuxTun&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), packet_info_(other.packet_info_) {}

LinuxTun& LinuxTun::operator=(LinuxTun&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    packet_info_ = other.packet_info_;
  }
  return *this;
}

LinuxTun::~LinuxTun() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> LinuxTun::persistent() const {
  ifreq ifr{};
  if (::ioctl(fd_, TUNGETIFF, &ifr) != 0) return fail(os_error(errno, fmt::format("flags of TUN device {}", name_)));
  return (ifr.ifr_flags & IFF_PERSIST) != 0;
}

Result<LinuxTun> LinuxTun::duplicate() const {
  // The copy refers to the same open file, so it shares the non-blocking flag; each object closes
  // its own descriptor.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error(errno, fmt::format("duplicate TUN device {}", name_)));
  return LinuxTun(copy, name_, packet_info_);
}

Result<size_t> LinuxTun::read(std::span<uint8_t> packet) const {
  if (packet.size() < kMinIpv4Packet) return fail("a TUN read needs room for {} bytes", kMinIpv4Packet);
  std::array<uint8_t, 4> header{};
  std::array<iovec, 2> iov{{{header.data(), header.size()}, {packet.data(), packet.size()}}};
  // skip drops the header's iovec, so readv starts at the packet itself and header_size is 0.
  const size_t skip = packet_info_ ? 0 : 1;  // without packet information the frame is the packet
  const size_t header_size = packet_info_ ? header.size() : 0;
  for (;;) {
    const ssize_t n = ::readv(fd_, iov.data() + skip, static_cast<int>(iov.size() - skip));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return fail(Error::would_block());
      return fail(Error::from_errno(errno));
    }
    // Shorter frames are passed over by reading again; this also ensures that packet[0] below was
    // filled by this read.
    if (static_cast<size_t>(n) < header_size + kMinIpv4Packet) continue;
    const size_t length = std::min(static_cast<size_t>(n) - header_size, packet.size());
    // With packet information all four header bytes must match; without it the version in the
    // packet's first byte decides.
    const bool ipv4 = packet_info_ ? header == kTunPiIpv4Header : (packet[0] >> 4) == 4;
    if (ipv4) return length;
  }
}

Result<size_t> LinuxTun::write(ByteView packet) const {
  std::array<iovec, 2> iov{{{const_cast<uint8_t*>(kTunPiIpv4Header.data()), kTunPiIpv4Header.size()},
                            {const_cast<uint8_t*>(packet.data()), packet.size()}}};
  const size_t skip = packet_info_ ? 0 : 1;
  for (;;) {
    const ssize_t n = ::writev(fd_, iov.data() + skip, static_cast<int>(iov.size() - skip));
    // n may include the 4 header bytes: for an 80-byte packet writev reports 84, and the caller
    // gets 80.
    if (n >= 0) return packet.size();
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
}

}  // namespace tovra::cli
