// open_utun on macOS: a utun device through the kernel-control interface. Compiled on macOS only.
#include <fcntl.h>
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tun/tun_device.hpp"

namespace tovra::cli {
namespace {

Error os_error(const char* what) {
  return utun_open_error(Error::fmt("{}: {}", what, Error::from_errno(errno).message()));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> open_utun() {
  UniqueFd fd(::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL));
  if (!fd) return fail(os_error("socket(PF_SYSTEM) failed"));
  // Darwin's socket() takes no SOCK_CLOEXEC: the descriptor is marked before anything else can run a program.
  // (Children are spawned with POSIX_SPAWN_CLOEXEC_DEFAULT as well, which also covers the moment in between.)
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) < 0) return fail(os_error("fcntl(FD_CLOEXEC) failed"));

  ctl_info info{};
  info.ctl_id = 0;
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof(info.ctl_name));  // "com.apple.net.utun_control"
  if (::ioctl(fd.get(), CTLIOCGINFO, &info) < 0) return fail(os_error("ioctl CTLIOCGINFO failed"));

  sockaddr_ctl address{};
  address.sc_len = sizeof(address);  // 32
  address.sc_family = AF_SYSTEM;
  address.ss_sysaddr = AF_SYS_CONTROL;
  address.sc_id = info.ctl_id;
  address.sc_unit = 0;  // the kernel assigns the next free utun unit
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
    return fail(os_error("connect(utun) failed"));
  }

  std::array<char, 16> name{};
  socklen_t length = name.size();
  if (::getsockopt(fd.get(), SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name.data(), &length) < 0) {
    return fail(os_error("getsockopt(UTUN_OPT_IFNAME) failed"));
  }

  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);

  return std::make_unique<TunDevice>(utun_name_from_option(name, length), std::move(fd));
}

}  // namespace tovra::cli
