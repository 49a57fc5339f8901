// The .ru bypass: names in the ru and xn--p1ai zones resolve through the host's physical name servers and
// their addresses are reached over the physical uplink instead of the tunnel.
//
// setup_ru_bypass reads the primary resolver's IPv4 name servers (scutil --dns), gives them host routes
// through the physical gateway where they would otherwise enter the tunnel, starts the forwarder on one
// 127.0.0.1 port (UDP and TCP) and points the per-domain resolver files of both zones at it. The returned
// guard undoes all of it when destroyed, in this order: servers stopped; resolver files that still hold
// what we wrote put back (the user's own content) or deleted; answer routes deleted; name-server routes
// deleted.
//
// Guarantees beyond that:
// - Every resolver file we write starts with kResolverMarker and is put in place with one rename, from a
//   directory of the client's own that the system's resolver does not read (see write_file_atomic).
// - A user's own resolver file is saved (mode 0600, beside the restore file) before ours replaces it, and
//   put back from there by the guard or, after a crash, by remove_bypass_resolvers.
// - A resolver file that someone else changed while the bypass ran is left as it is.
// - Every host route is on the route record while it exists.
// - When a forwarder server dies of a fatal error, the resolver files are taken down at once, so that the
//   host's lookups in the two zones do not go to a dead port.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "rt/rt.hpp"
#include "ru_bypass/forwarder.hpp"
#include "tun/command.hpp"
#include "tun/host_state_files.hpp"
#include "tun/route_record.hpp"

namespace tovra::cli {

inline constexpr std::string_view kResolverMarker = "# tovra .ru bypass\n";
inline constexpr std::array<std::string_view, 2> kBypassZones = {"ru", "xn--p1ai"};

// The uplink and the tunnel as the connect loop knows them.
struct RuBypassParams {
  std::optional<std::string> interface;  // the physical interface (the connect loop's bind interface)
  std::string gateway;                   // the physical gateway, dotted decimal
  std::vector<Ipv4> tunnel_dns;          // the IPv4 addresses among the tunnel's DNS servers
  Ipv4 exit_ip;                          // the exit server
};

// The host the bypass works on.
struct RuBypassHost {
  std::shared_ptr<CommandRunner> runner;
  std::shared_ptr<RouteRecord> record;
  HostStateFiles files;
  BypassTimings timings;
  uint16_t upstream_port = 53;
};

// The resolver files one bypass run wrote, shared by its guard and its servers.
class ResolverFiles;

class RuBypassGuard {
 public:
  RuBypassGuard(RuBypassGuard&&) noexcept = default;
  RuBypassGuard& operator=(RuBypassGuard&& other) noexcept;
  ~RuBypassGuard() { teardown(); }

  uint16_t port() const { return port_; }
  // The name servers the forwarder asks, in order, and those that got a host route at setup.
  const std::vector<Ipv4>& upstreams() const { return upstreams_; }
  const std::vector<Ipv4>& pinned_dns() const { return pinned_dns_; }

 private:
  friend Result<RuBypassGuard> setup_ru_bypass(const rt::Executor&, const RuBypassParams&, const RuBypassHost&);
  RuBypassGuard() = default;
  void teardown();

  std::vector<rt::JoinHandle<void>> tasks_;
  std::shared_ptr<ResolverFiles> files_;
  std::shared_ptr<BypassRoutes> routes_;
  std::vector<Ipv4> pinned_dns_;
  std::vector<Ipv4> upstreams_;
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<RouteRecord> record_;
  uint16_t port_ = 0;
};

// Starts the bypass; its servers run as tasks on executor. Errors: the scutil failures ("scutil --dns",
// "scutil --dns failed"), "no primary DNS resolver", "no physical IPv4 DNS server in primary resolver",
// socket binding ("bind bypass UDP DNS", "bind bypass TCP DNS"), "create {resolver dir}", "read {file}",
// "save {file}", and the resolver file writes. Whatever was done before an error is undone.
Result<RuBypassGuard> setup_ru_bypass(const rt::Executor& executor, const RuBypassParams& params,
                                      const RuBypassHost& host);

// The usable IPv4 name servers of the primary resolver in scutil --dns output, in order, repeats kept.
Result<std::vector<Ipv4>> primary_ipv4_nameservers(std::string_view scutil_output);

// Takes away the resolver files a run that died left behind: each zone's file that starts with the marker
// is replaced by the user's saved file when there is one, else deleted. The DNS cache is not flushed. The
// error names the files that could not be put back or deleted.
Status remove_bypass_resolvers(const HostStateFiles& files);

// Writes bytes to path through a temporary file in the resolver directory's temporary directory
// (HostStateFiles::resolver_temp_dir: "ru" is written as ".tovra-tmp/ru.tovra-{pid}", made 0700 when missing),
// renamed into place; the default file mode; no sync.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tovra::cli
