#include "tun_bridge.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tovra::lab {

namespace {

Error os_error(int err, std::string what) { return Error::from_errno(err).context(std::move(what)); }

// Opens the TUN device inside `netns`. The device belongs to the namespace of the thread that opens
// /dev/net/tun, so that happens on a thread of its own that enters the namespace and then ends.
Result<cli::LinuxTun> attach_tun(const BridgeConfig& config) {
  Result<cli::LinuxTun> result = fail("tun thread did not run");
  std::thread([&] {
    if (!config.netns.empty()) {
      const int ns = ::open(config.netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) {
        result = fail(os_error(errno, fmt::format("open network namespace {}", config.netns)));
        return;
      }
      const int rc = ::setns(ns, CLONE_NEWNET);
      const int err = errno;
      ::close(ns);
      if (rc != 0) {
        result = fail(os_error(err, fmt::format("enter network namespace {}", config.netns)));
        return;
      }
    }
    // Non-blocking: the reader polls the device together with its stop signal.
    const cli::LinuxTunOptions options{.name = config.tun, .packet_info = false, .nonblocking = true};
    result = cli::LinuxTun::open(options);
  }).join();
  if (!result) return result;
  // Attaching makes a new device when the name is free; only the lab's persistent one is routed.
  const auto persistent = result->persistent();
  if (!persistent || !*persistent) return fail("no TUN device {} (the lab creates it)", config.tun);
  return result;
}

}  // namespace

Result<BridgeConfig> bridge_config(std::string_view netns, std::string_view tun, std::string_view session_cidr) {
  if (tun.empty() || tun.size() >= IFNAMSIZ) return fail("invalid TUN device name `{}`", tun);
  const auto range = parse_session_range(session_cidr);
  if (!range) return fail("invalid session range `{}` (want a.b.c.d/8..30)", session_cidr);
  return BridgeConfig{.netns = std::string(netns), .tun = std::string(tun), .sessions = *range};
}

Result<std::shared_ptr<TunBridge>> TunBridge::open(const BridgeConfig& config) {
  cli::LinuxTun tun = TOVRA_TRY(attach_tun(config));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(os_error(errno, "eventfd"));
  std::shared_ptr<TunBridge> bridge(new TunBridge(std::move(tun), wake, config.sessions));
  bridge->reader_ = std::thread([raw = bridge.get()] { raw->read_loop(); });
  return bridge;
}

TunBridge::~TunBridge() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(wake_fd_);
}

Result<std::unique_ptr<TunBridge::Link>> TunBridge::attach(Ipv4 client_address, Deliver deliver) {
  std::lock_guard lock(mutex_);
  const NatTable::SessionId id = next_id_++;
  const auto outside = nat_.open(id, client_address);
  if (!outside) return fail("no free session address on this edge");
  deliver_.emplace(id, std::make_shared<const Deliver>(std::move(deliver)));
  return std::unique_ptr<Link>(new Link(shared_from_this(), id, *outside));
}

void TunBridge::detach(NatTable::SessionId id) {
  std::lock_guard lock(mutex_);
  nat_.close(id);
  deliver_.erase(id);
}

bool TunBridge::send(NatTable::SessionId id, std::span<const uint8_t> packet) {
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  {
    std::lock_guard lock(mutex_);
    if (!nat_.outbound(id, copy)) return false;
  }
  return tun_.write(copy).has_value();
}

void TunBridge::read_loop() {
  std::vector<uint8_t> buf(65535);
  pollfd fds[2] = {{.fd = tun_.fd(), .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("tun bridge: poll");
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      std::fprintf(stderr, "tun bridge: TUN device gone; sessions get no more packets\n");
      return;
    }
    const auto n = tun_.read(buf);
    if (!n) continue;  // nothing but other protocols' frames were waiting
    std::span<uint8_t> packet(buf.data(), *n);
    std::shared_ptr<const Deliver> deliver;
    {
      std::lock_guard lock(mutex_);
      // Everything that is not IPv4 for one of our sessions (IPv6 chatter, late packets) is dropped.
      const auto session = nat_.inbound(packet);
      if (!session) continue;
      deliver = deliver_.at(*session);
    }
    // Outside the lock: the callback may drop the last reference to its session, and with it the link.
    (*deliver)(packet);
  }
}

TunBridge::Link::~Link() { bridge_->detach(id_); }

bool TunBridge::Link::send(std::span<const uint8_t> packet) { return bridge_->send(id_, packet); }

}  // namespace tovra::lab
