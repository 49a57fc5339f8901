// Puts the sessions of a fake edge on a TUN bridge: what a session's client sends goes to the service
// network under the session's own outside address, and what comes back for that address goes to the
// session as DATAGRAM capsules. An impairment, when given, loses and reorders those packets both ways (each
// direction of each session through an ImpairedPath of its own, seeded from the impairment's seed).
//
//   EdgeOptions options;
//   options.on_session = bridge_sessions(*TunBridge::open(config), client_address);
#pragma once

#include <functional>
#include <memory>

#include "edge/fake_edge.hpp"
#include "impaired_path.hpp"
#include "tun_bridge.hpp"

namespace tovra::lab {

// The session hook for EdgeOptions::on_session. `client` is the tunnel address the edge's clients use.
// A session whose link cannot be made (every outside address taken by live sessions) is closed.
std::function<void(std::shared_ptr<edge::EdgeSession>)> bridge_sessions(std::shared_ptr<TunBridge> bridge, Ipv4 client,
                                                                        Impairment impairment = Impairment::none());

}  // namespace tovra::lab
