/*
 * Gives each arriving edge session a link on the bridge and joins the two with a packet function
 * per direction, each wrapped in an impaired path when impairment is asked for. The two sides
 * refer to each other weakly: the hook's list owns the links, so neither side keeps the other
 * alive, and a packet for a side that is gone is dropped. One mutex guards the list across calls
 * of the hook.
 */
#include "edge_bridge.hpp"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace tovra::lab {

namespace {

// The links of live sessions. The edge gives no notice when a session ends, so links of ended
// sessions are let go whenever a new session arrives.
struct Links {
  std::mutex mutex;
  std::vector<std::pair<std::weak_ptr<edge::EdgeSession>, std::shared_ptr<TunBridge::Link>>> live;

  void drop_ended() {
    std::erase_if(live, [](const auto& entry) {
      auto session = entry.first.lock();
      return !session || session->closed();
    });
  }
};

}  // namespace

std::function<void(std::shared_ptr<edge::EdgeSession>)> bridge_sessions(std::shared_ptr<TunBridge> bridge, Ipv4 client,
                                                                        Impairment impairment) {
  auto links = std::make_shared<Links>();
  return [bridge = std::move(bridge), client, links, impairment](std::shared_ptr<edge::EdgeSession> session) mutable {
    std::weak_ptr<edge::EdgeSession> weak_session = session;
    TunBridge::Deliver to_session = [weak_session](std::span<const uint8_t> packet) {
      if (auto s = weak_session.lock()) s->send_packet(packet);
    };
    if (impairs(impairment)) {
      // The seed counts on in the hook's own copy: starting from 5, the first session's two paths
      // get 6 and 7, and the next session's 8 and 9.
      ++impairment.seed;
      to_session = [path = std::make_shared<ImpairedPath>(impairment, std::move(to_session))](
                       std::span<const uint8_t> packet) { path->push(packet); };
    }
    std::lock_guard lock(links->mutex);
    // Runs before attach(), so that the links of ended sessions are released before a new one is
    // asked for.
    links->drop_ended();
    auto link = bridge->attach(client, std::move(to_session));
    if (!link) {
      std::fprintf(stderr, "edge bridge: session %llu refused: %s\n", static_cast<unsigned long long>(session->id()),
                   link.error().one_line().c_str());
      session->close();
      return;
    }
    std::shared_ptr<TunBridge::Link> shared_link = std::move(*link);
    TunBridge::Deliver to_service = [weak_link = std::weak_ptr(shared_link)](std::span<const uint8_t> packet) {
      if (auto l = weak_link.lock()) l->send(packet);
    };
    if (impairs(impairment)) {
      ++impairment.seed;
      to_service = [path = std::make_shared<ImpairedPath>(impairment, std::move(to_service))](
                       std::span<const uint8_t> packet) { path->push(packet); };
    }
    session->set_packet_handler(
        [to_service = std::move(to_service)](edge::EdgeSession&, Packet packet) { to_service(packet); });
    links->live.emplace_back(std::move(weak_session), std::move(shared_link));
  };
}

}  // namespace tovra::lab
