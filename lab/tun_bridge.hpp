// The lab edge's way into the service network: the sessions of one fake edge share a TUN device in the
// "warp" namespace, each under an outside address of its own (see nat.hpp). The device is written and read
// on threads of the bridge's own (tun_threads.hpp), so the edge's thread only translates and hands over.
//
// The lab script creates the TUN device (persistent, no packet-info header), brings it up and routes
// the edge's session range to it; the edge attaches to it here. Use from the fake edge:
//
//   auto bridge = TunBridge::open(*bridge_config("/run/netns/tovra-warp", "edge-3", "198.18.16.0/26"));
//   // per CONNECT-IP session, once the edge has assigned the client its tunnel address:
//   auto link = (*bridge)->attach(client_v4, [weak_session](std::span<const uint8_t> packet) {
//     /* copy the packet and post it to the session's executor as a DATAGRAM capsule */ });
//   // for every IPv4 packet the session's client sends:
//   (*link)->send(packet);
//   // when the session ends: link.reset();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "nat.hpp"
#include "tun/tun_linux.hpp"
#include "tun_threads.hpp"

namespace tovra::lab {

struct BridgeConfig {
  std::string netns;  // namespace file holding the TUN device, e.g. /run/netns/tovra-warp; empty: our own
  std::string tun;    // name of the existing TUN device there
  Ipv4Range sessions;
};

// Checks and combines the three command-line values of a bridge; the range is "a.b.c.d/len".
Result<BridgeConfig> bridge_config(std::string_view netns, std::string_view tun, std::string_view session_cidr);

class TunBridge : public std::enable_shared_from_this<TunBridge> {
 public:
  // Called on the bridge's reader thread, for each packet of a batch read together: copy or post the
  // packet. A packet read just before the session's link was destroyed may still arrive after that, so
  // hold the session weakly.
  using Deliver = std::function<void(std::span<const uint8_t> packet)>;

  // One session's place on the bridge; destroying it frees the session's outside address.
  class Link {
   public:
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // NATs one packet from the session's client and queues it for the TUN device (waiting while the
    // writer's queue is full). False when it was dropped: not IPv4 or not from the client's address (a
    // packet the device refuses later is dropped without a word, as on a wire).
    bool send(std::span<const uint8_t> packet);
    Ipv4 outside_address() const { return outside_; }

   private:
    friend class TunBridge;
    Link(std::shared_ptr<TunBridge> bridge, NatTable::SessionId id, Ipv4 outside)
        : bridge_(std::move(bridge)), id_(id), outside_(outside) {}
    std::shared_ptr<TunBridge> bridge_;
    NatTable::SessionId id_;
    Ipv4 outside_;
  };

  // Attaches to the TUN device and starts the writer and reader threads.
  static Result<std::shared_ptr<TunBridge>> open(const BridgeConfig& config);
  ~TunBridge();
  TunBridge(const TunBridge&) = delete;
  TunBridge& operator=(const TunBridge&) = delete;

  // A session whose client sends from `client_address`. Fails when the session range is used up.
  Result<std::unique_ptr<Link>> attach(Ipv4 client_address, Deliver deliver);

 private:
  TunBridge(cli::LinuxTun tun, Ipv4Range sessions) : tun_(std::move(tun)), writer_(tun_), nat_(sessions) {}
  void from_service(PacketBatch& batch);
  bool send(NatTable::SessionId id, std::span<const uint8_t> packet);
  void detach(NatTable::SessionId id);

  cli::LinuxTun tun_;
  TunWriter writer_;
  std::unique_ptr<TunReader> reader_;  // stopped first in the destructor: it uses the table below
  std::mutex mutex_;
  NatTable nat_;
  std::unordered_map<NatTable::SessionId, std::shared_ptr<const Deliver>> deliver_;
  NatTable::SessionId next_id_ = 1;
};

}  // namespace tovra::lab
