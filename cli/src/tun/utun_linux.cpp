// open_utun on Linux: a TUN device named utun%d without packet information, so the kernel reads and writes
// bare IP packets, under a thin layer that adds and strips the macOS header. Compiled on Linux only.
#include "tun/tun_device.hpp"
#include "tun/tun_linux.hpp"

namespace tovra::cli {
namespace {

class LinuxUtun final : public TunDevice {
 public:
  explicit LinuxUtun(LinuxTun tun) : TunDevice(tun.name(), UniqueFd()), tun_(std::move(tun)) {}

  int fd() const override { return tun_.fd(); }

  // The kernel hands over only IPv4 packets here (LinuxTun passes over the rest), cut to the room given,
  // as utun does; the header says IPv4.
  Result<size_t> read_frame(std::span<uint8_t, 4> header, std::span<uint8_t> packet) override {
    size_t n = TOVRA_TRY(tun_.read(packet));
    std::copy(kUtunIpv4Header.begin(), kUtunIpv4Header.end(), header.begin());
    return header.size() + n;
  }

  // The kernel reads the IP version from the packet itself; the header is not needed.
  Result<size_t> write_frame(std::span<const uint8_t, 4> header, ByteView packet) override {
    size_t n = TOVRA_TRY(tun_.write(packet));
    return header.size() + n;
  }

 private:
  LinuxTun tun_;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> open_utun() {
  auto tun = LinuxTun::open({.name = "utun%d", .packet_info = false, .nonblocking = true});
  if (!tun) return fail(utun_open_error(std::move(tun).error()));
  return std::unique_ptr<TunDevice>(std::make_unique<LinuxUtun>(std::move(*tun)));
}

}  // namespace tovra::cli
