/*
 * Moves IPv4 packets through a utun descriptor one frame at a time. read_frame and write_frame
 * handle raw frames, with the family header in a buffer of its own. read_ipv4_packet and
 * write_ipv4_packet build on these virtual calls and apply the same packet test in both
 * directions.
 */
#include "tun/tun_device.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "tun/tool_text.hpp"

namespace tovra::cli {
namespace {

// The size test comes first, so packet[0] is not touched in an empty packet. The version is the
// high half of that byte: 0x45 gives 4, 0x60 gives 6.
bool is_ipv4_packet(ByteView packet) { return packet.size() >= 20 && (packet[0] >> 4) == 4; }

Error io_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return Error::would_block();
  return Error::from_errno(err);
}

}  // namespace

Error utun_open_error(Error error) {
  if (::geteuid() == 0) return error;
  return std::move(error).context("the client must run as root to open a utun device");
}

Result<size_t> TunDevice::read_frame(std::span<uint8_t, 4> header, std::span<uint8_t> packet) {
  std::array<iovec, 2> iov{{{header.data(), header.size()}, {packet.data(), packet.size()}}};
  for (;;) {
    ssize_t n = ::readv(fd_.get(), iov.data(), static_cast<int>(iov.size()));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(io_error(errno));
  }
}

Result<size_t> TunDevice::write_frame(std::span<const uint8_t, 4> header, ByteView packet) {
  // iovec has no const form; writev only reads through these pointers.
  std::array<iovec, 2> iov{
      {{const_cast<uint8_t*>(header.data()), header.size()}, {const_cast<uint8_t*>(packet.data()), packet.size()}}};
  for (;;) {
    ssize_t n = ::writev(fd_.get(), iov.data(), static_cast<int>(iov.size()));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(io_error(errno));
  }
}

Result<std::optional<size_t>> read_ipv4_packet(TunDevice& device, std::span<uint8_t> slot) {
  std::array<uint8_t, 4> header{};
  size_t n = TOVRA_TRY(device.read_frame(header, slot));
  // n counts the header too: 84 bytes read make a packet of 80. A read shorter than the header
  // becomes length 0, which fails the test below instead of wrapping around.
  size_t length = n < header.size() ? 0 : n - header.size();
  if (!is_ipv4_packet(slot.first(length))) return std::optional<size_t>();
  return std::optional<size_t>(length);
}

Result<bool> write_ipv4_packet(TunDevice& device, ByteView packet) {
  if (!is_ipv4_packet(packet)) return false;
  TOVRA_TRY(device.write_frame(kUtunIpv4Header, packet));
  return true;
}

std::string utun_name_from_option(std::span<const char> buffer, size_t length) {
  // length includes the closing NUL: for utun4 it is 6, so 5 characters are taken. The buffer's
  // size caps a larger value.
  size_t count = length == 0 ? 0 : std::min(length - 1, buffer.size());
  std::string_view bytes(buffer.data(), count);
  if (!is_valid_utf8(bytes)) return "utun";
  while (bytes.ends_with('\0')) bytes.remove_suffix(1);
  return std::string(bytes);
}

}  // namespace tovra::cli
