// The VPN session of `tovra-client -c location.json`: prepares the host, connects the engine, carries the
// host's outbound packets from the utun device into it, reconnects with backoff whenever the session drops or
// a connect fails, and on shutdown puts the host back. Status lines and TOVRA_EVENT lines go to the error
// stream; nothing goes to the standard output.
//
// Guarantees:
// - Preparation errors are returned before anything on the host changes (the leftovers of an earlier run
//   are cleaned first, the utun device then opened); after preparation only a shutdown ends the loop.
// - Waits between attempts are 1, 2, 4, 8, 10, 10, ... backoff units; a success resets them.
// - Routes, the DNS override and the .ru bypass are set at the first success of the run and undone at
//   teardown: the bypass guard ended, the half-default routes and the pinned edge routes deleted (each
//   edge route is on the route record while it exists), the system DNS restored, the utun device closed.
// - The edge routes are routed through the uplink again before every attempt that follows a drop or a failed
//   attempt, also when the uplink reads as before (a link that went down and came back lost its routes).
// - The device's MTU is at most kTunReadSlot, so a packet always fits a read slot whole.
// - The address the exit server assigns reaches ifconfig and the event lines only as a checked IPv4 address;
//   anything else fails the attempt.
// - Only the connect loop reads the utun device; the engine's threads write inbound packets to it.
// - A shutdown that overtakes a connect cancels it through the engine's disconnect and waits for it before
//   the teardown, so that nothing of the attempt is left running when the loop returns; a background
//   enrollment still on its way is aborted.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "main/engine.hpp"
#include "main/engine_jobs.hpp"
#include "main/state_dir.hpp"
#include "rt/rt.hpp"
#include "ru_bypass/forwarder.hpp"
#include "tun/command.hpp"
#include "tun/host_state_files.hpp"
#include "tun/tun_device.hpp"

namespace tovra::cli {

// Room for one packet in the read buffer; the device MTU never exceeds it.
inline constexpr size_t kTunReadSlot = 2048;
inline constexpr size_t kTunReadBatch = 32;

// The host and the engine the loop works with; production fills it from the settings, tests with fakes.
struct ConnectHost {
  rt::Executor executor;
  std::shared_ptr<CommandRunner> tools;
  HostStateFiles files;
  ProcessIdentity who;
  std::shared_ptr<Engine> engine;
  std::function<Result<std::shared_ptr<TunDevice>>()> open_tun;
  DeviceEnroller enroll;
  Ipv4Prefix edge_prefix;
  BypassTimings bypass_timings;
  uint16_t bypass_upstream_port = 53;
  rt::Clock::duration backoff_unit = std::chrono::seconds(1);
  std::FILE* err = stderr;
};

struct ConnectRequest {
  std::string location_file;
  std::string state_dir;
  std::optional<std::string> bind;  // --bind
};

// The session until a termination signal (SIGINT, SIGTERM, SIGHUP).
rt::awaitable<Status> run_connect(ConnectRequest request, ConnectHost host);
// The same until `shutdown` turns true (or its sender goes).
rt::awaitable<Status> run_connect_until(ConnectRequest request, ConnectHost host, rt::WatchReceiver<bool> shutdown);

// True when the flag changed (or its sender went) before `wait` passed; looks at the flag first.
rt::awaitable<bool> sleep_or_shutdown(rt::WatchReceiver<bool>& shutdown, rt::Clock::duration wait);

// The peer of the utun's point-to-point address: the last octet plus one, 255 wrapping to 0.
Ipv4 tunnel_peer(Ipv4 assigned);

}  // namespace tovra::cli
