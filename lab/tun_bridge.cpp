#include "tun_bridge.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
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
  std::shared_ptr<TunBridge> bridge(new TunBridge(std::move(tun), config.sessions));
  bridge->reader_ =
      TOVRA_TRY(TunReader::start(bridge->tun_, [raw = bridge.get()](PacketBatch& batch) { raw->from_service(batch); }));
  return bridge;
}

TunBridge::~TunBridge() { reader_.reset(); }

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
  thread_local Bytes copy;
  copy.assign(packet.begin(), packet.end());
  {
    std::lock_guard lock(mutex_);
    if (!nat_.outbound(id, copy)) return false;
  }
  return writer_.push(copy);
}

void TunBridge::from_service(PacketBatch& batch) {
  std::vector<std::pair<std::span<uint8_t>, std::shared_ptr<const Deliver>>> delivering;
  delivering.reserve(batch.size());
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < batch.size(); ++i) {
      // Everything that is not IPv4 for one of our sessions (IPv6 chatter, late packets) is dropped.
      const auto session = nat_.inbound(batch[i]);
      if (session) delivering.emplace_back(batch[i], deliver_.at(*session));
    }
  }
  // Outside the lock: the callback may drop the last reference to its session, and with it the link.
  for (const auto& [packet, deliver] : delivering) (*deliver)(packet);
}

TunBridge::Link::~Link() { bridge_->detach(id_); }

bool TunBridge::Link::send(std::span<const uint8_t> packet) { return bridge_->send(id_, packet); }

}  // namespace tovra::lab
