/*
 * Overrides the DNS servers of the active physical network services through networksetup and puts
 * the saved settings back later. The parsers turn tool output into plain values and run nothing
 * themselves; apply_system_dns and restore_system_dns issue the commands. The restore file is the
 * only state the two share: apply first runs a restore, reads the current settings, writes the
 * file and only then changes a service. Restore reads that file back, and either removes it or
 * rewrites it with what is left to do.
 */
#include "tun/system_dns.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/ipv4.hpp"
#include "config/record.hpp"
#include "config/text.hpp"
#include "tun/files.hpp"
#include "tun/host_state_files.hpp"
#include "tun/host_tools.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {

// All three fields are required: a file lacking one does not parse, and restore_system_dns then
// treats it as no restore file.
const JsonRecord<SavedServiceNet>& json_record(std::type_identity<SavedServiceNet>) {
  static const JsonRecord<SavedServiceNet> record{
      "SavedServiceNet",
      {
          json_field<&SavedServiceNet::service>("service", {.required = true}),
          json_field<&SavedServiceNet::dns>("dns", {.required = true}),
          json_field<&SavedServiceNet::ipv6>("ipv6", {.required = true}),
      },
  };
  return record;
}

namespace {

constexpr std::string_view kHardwarePort = "(Hardware Port:";
constexpr std::string_view kNoDnsServers = "There aren't any DNS Servers";
constexpr std::string_view kIpv6Automatic = "Automatic";
constexpr std::string_view kIpv6LinkLocal = "Link-local only";
constexpr std::string_view kAllServicesHeader = "An asterisk (*) denotes that a network service is disabled.";

// Devices that are never a physical service's: tunnels, loopback, 6to4 and Apple's peer-to-peer links.
constexpr std::array<std::string_view, 6> kVirtualDevicePrefixes = {"utun", "lo", "gif", "stf", "awdl", "llw"};

// "(12) Wi-Fi": the name after the service's order number; absent for "(*) Disabled" and other lines.
std::optional<std::string_view> numbered_service(std::string_view line) {
  // Index 0 is the "(" that the caller has matched. For "(12) Wi-Fi" the loop stops at i = 3, the
  // ")", and the name starts at 5. With no digits i stays 1, which is how "(*)" is turned away.
  size_t i = 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 1 || !line.substr(i).starts_with(") ")) return std::nullopt;
  std::string_view name = trim_white_space(line.substr(i + 2));
  if (name.empty()) return std::nullopt;
  return name;
}

// The trimmed remainder of the first trimmed line that begins with label.
std::optional<std::string_view> labelled_value(std::string_view text, std::string_view label) {
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.starts_with(label)) return trim_white_space(trimmed.substr(label.size()));
  }
  return std::nullopt;
}

std::vector<std::string> args(std::initializer_list<std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// The services networksetup -listallnetworkservices names; none when the listing fails or names no service at
// all, which tells nothing of what exists.
std::optional<std::vector<std::string>> listed_services(CommandRunner& runner) {
  const auto list_args = args({"-listallnetworkservices"});
  auto listed = runner.run("networksetup", list_args);
  // A listing that timed out may be cut short, and a service missing from it would wrongly look
  // deleted.
  if (!listed || listed->timed_out || !listed->success) return std::nullopt;
  std::vector<std::string> services = parse_all_services(listed->out);
  if (services.empty()) return std::nullopt;
  return services;
}

Status write_restore_file(const std::filesystem::path& path, std::span<const SavedServiceNet> saved) {
  AtomicWrite how{.temp = temp_path(path, HostStateFiles::kTemp), .mode = 0600, .sync = true, .owner = std::nullopt};
  return replace_file(path, restore_file_json(saved), how);
}

}  // namespace

// Each service takes two lines: "(1) Wi-Fi" sets pending, and "(Hardware Port: Wi-Fi, Device:
// en0)" completes it to {"Wi-Fi", "en0"}. A disabled service's "(*)" line leaves pending empty, so
// its hardware line is passed over.
std::vector<NetworkService> parse_service_order(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::vector<NetworkService> services;
  std::optional<std::string> pending;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_white_space(raw);
    // The hardware port test has to come before the plain "(" test, since both kinds of line begin
    // with that character.
    if (line.empty()) {
      pending.reset();
    } else if (line.starts_with(kHardwarePort)) {
      if (!line.ends_with(')') || !pending) continue;
      // The last "Device: " is taken, in case the port's name contains the same words. The line is
      // known to end in ")", so the rest after these 8 characters holds at least that one, and
      // cutting it off cannot underflow.
      size_t at = line.rfind("Device: ");
      if (at != std::string_view::npos) {
        std::string_view device = line.substr(at + 8);
        device = trim_white_space(device.substr(0, device.size() - 1));
        if (!device.empty()) services.push_back({std::move(*pending), std::string(device)});
      }
      pending.reset();
    } else if (line.starts_with('(')) {
      pending.reset();
      if (auto name = numbered_service(line)) pending.emplace(*name);
    }
  }
  return services;
}

std::optional<std::string> default_route_interface(std::string_view netstat_output) {
  const std::string text = lossy_utf8(netstat_output);
  for (std::string_view line : split_lines(text)) {
    auto f = split_white_space(line);
    if (f.size() >= 4 && f[0] == "default" && Ipv4::parse(f[1])) return std::string(f[3]);
  }
  return std::nullopt;
}

bool getinfo_has_ipv4(std::string_view getinfo_output) {
  const std::string text = lossy_utf8(getinfo_output);
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = trim_white_space(line);
    // The label must start the line, so "IPv6 IP address:" does not match; 11 is the length of "IP
    // address:".
    if (trimmed.starts_with("IP address:") && Ipv4::parse(trim_white_space(trimmed.substr(11)))) return true;
  }
  return false;
}

std::string getinfo_ipv6_mode(std::string_view getinfo_output) {
  const std::string text = lossy_utf8(getinfo_output);
  // The value is a view into text, so it is copied into a string before text goes away.
  return std::string(labelled_value(text, "IPv6:").value_or(""));
}

std::vector<std::string> parse_dns_servers(std::string_view getdnsservers_output) {
  const std::string text = lossy_utf8(getdnsservers_output);
  std::vector<std::string> servers;
  // An empty result stands for "no servers of its own", which restore_system_dns writes back as
  // "Empty".
  if (text.find(kNoDnsServers) != std::string::npos) return servers;
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = trim_white_space(line);
    if (is_ip_address(trimmed)) servers.emplace_back(trimmed);
  }
  return servers;
}

std::vector<std::string> parse_all_services(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::vector<std::string> services;
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with(kAllServicesHeader) || line.empty()) continue;
    // "*Thunderbolt Bridge" becomes "Thunderbolt Bridge": a disabled service still exists, and its
    // saved settings must not be dropped as if it were gone.
    if (line.starts_with('*')) line.remove_prefix(1);
    services.emplace_back(line);
  }
  return services;
}

std::string restore_file_json(std::span<const SavedServiceNet> saved) {
  return write_json_compact(std::vector<SavedServiceNet>(saved.begin(), saved.end()));
}

Result<std::vector<SavedServiceNet>> parse_restore_file(std::string_view text) {
  return read_json<std::vector<SavedServiceNet>>(text);
}

Status apply_system_dns(CommandRunner& runner, std::span<const std::string> servers,
                        const std::filesystem::path& restore_file) {
  std::vector<std::string> wanted;
  for (const std::string& s : servers) {
    std::string_view trimmed = trim_white_space(s);
    if (is_ip_address(trimmed)) wanted.emplace_back(trimmed);
  }
  // This comes before the restore, so a call without a usable server leaves an existing restore
  // file alone.
  if (wanted.empty()) return {};

  // A restore that could not finish keeps those services' own settings in the file: they, not the settings
  // read below (an earlier run's override), are what must come back after this run.
  std::vector<SavedServiceNet> unrestored;
  if (!restore_system_dns(runner, restore_file)) {
    if (auto text = read_file_if_present(restore_file, kHostStateFileLimit); text && *text) {
      if (auto left = parse_restore_file(**text)) unrestored = std::move(*left);
    }
  }

  const auto list_args = args({"-listnetworkserviceorder"});
  auto listed = runner.run("networksetup", list_args);
  if (!listed) return fail(std::move(listed.error()).context("networksetup -listnetworkserviceorder"));
  if (!listed->success) return fail("networksetup -listnetworkserviceorder failed");

  // A failed netstat is tolerated: the value stays empty, equals no device, and the IPv4 test
  // below decides alone.
  std::optional<std::string> default_interface;
  const auto netstat_args = args({"-rn", "-f", "inet"});
  if (auto routes = runner.run("netstat", netstat_args)) default_interface = default_route_interface(routes->out);

  std::vector<SavedServiceNet> saved;
  for (NetworkService& svc : parse_service_order(listed->out)) {
    bool is_virtual = std::any_of(kVirtualDevicePrefixes.begin(), kVirtualDevicePrefixes.end(),
                                  [&](std::string_view p) { return svc.device.starts_with(p); });
    if (is_virtual) continue;
    const auto info_args = args({"-getinfo", svc.name});
    auto info = runner.run("networksetup", info_args);
    if (!info || !info->success) continue;
    // The default route's device counts as active even without an "IP address:" line; other
    // devices need an IPv4 address.
    if (svc.device != default_interface && !getinfo_has_ipv4(info->out)) continue;
    std::string ipv6 = getinfo_ipv6_mode(info->out);
    const auto dns_args = args({"-getdnsservers", svc.name});
    auto dns = runner.run("networksetup", dns_args);
    saved.push_back(
        {std::move(svc.name), dns ? parse_dns_servers(dns->out) : std::vector<std::string>(), std::move(ipv6)});
  }
  if (saved.empty()) return fail("no active physical network service found for DNS setup");

  std::vector<SavedServiceNet> to_restore = saved;
  for (SavedServiceNet& own : unrestored) {
    auto same = [&](const SavedServiceNet& s) { return s.service == own.service; };
    // Copied here, because own is still to be moved into to_restore below.
    if (auto it = std::find_if(saved.begin(), saved.end(), same); it != saved.end()) *it = own;
    if (auto it = std::find_if(to_restore.begin(), to_restore.end(), same); it != to_restore.end()) {
      *it = std::move(own);
    } else {
      to_restore.push_back(std::move(own));
    }
  }
  // This must stay ahead of the first set command: if the write fails, the function returns before
  // overriding anything.
  TOVRA_TRY(write_restore_file(restore_file, to_restore));

  bool any_set = false;
  Error last;
  for (const SavedServiceNet& s : saved) {
    // Only the two modes that restore_system_dns can set again are switched off; a service in
    // another mode keeps its IPv6 settings. A failure here does not stop the DNS change.
    if (s.ipv6 == kIpv6Automatic || s.ipv6 == kIpv6LinkLocal) {
      const auto off_args = args({"-setv6off", s.service});
      (void)run_command(runner, "networksetup", off_args);
    }
    auto set_args = args({"-setdnsservers", s.service});
    set_args.insert(set_args.end(), wanted.begin(), wanted.end());
    // One service that takes the servers is enough for success. The last error is reported only
    // when none did.
    if (auto st = run_command(runner, "networksetup", set_args)) {
      any_set = true;
    } else {
      last = std::move(st.error());
    }
  }
  if (!any_set) {
    // Nothing resolves through the tunnel: undo what did change and say so instead of leaking DNS.
    (void)restore_system_dns(runner, restore_file);
    return fail(std::move(last).context("could not set the DNS servers of any network service"));
  }
  flush_dns_cache(runner);
  return {};
}

Status restore_system_dns(CommandRunner& runner, const std::filesystem::path& restore_file,
                          std::vector<std::string>* notes) {
  auto text = read_file_if_present(restore_file, kHostStateFileLimit);
  if (!text) return fail(std::move(text.error()).context(fmt::format("read {}", restore_file.string())));
  if (!*text) return {};
  auto saved = parse_restore_file(**text);
  if (!saved) {
    (void)remove_file(restore_file);
    return {};
  }

  // Pairs a service with the reason it failed, so that dropping a vanished service drops its error
  // too.
  struct Failed {
    SavedServiceNet service;
    Error error;
  };
  std::vector<Failed> left;
  for (const SavedServiceNet& s : *saved) {
    auto dns_args = args({"-setdnsservers", s.service});
    if (s.dns.empty()) {
      // networksetup clears a service's server list when given the word "Empty" in place of
      // addresses.
      dns_args.emplace_back("Empty");
    } else {
      dns_args.insert(dns_args.end(), s.dns.begin(), s.dns.end());
    }
    Status st = run_command(runner, "networksetup", dns_args);
    if (s.ipv6 == kIpv6Automatic || s.ipv6 == kIpv6LinkLocal) {
      const auto v6_args = args({s.ipv6 == kIpv6Automatic ? "-setv6automatic" : "-setv6linklocal", s.service});
      Status v6 = run_command(runner, "networksetup", v6_args);
      // The IPv6 command runs even when the DNS one failed, so that as much as possible is put
      // back. Either failure keeps the service in left, and the DNS error is the one reported if
      // both fail.
      if (st && !v6) st = std::move(v6);
    }
    if (!st) left.push_back({s, std::move(st.error())});
  }
  flush_dns_cache(runner);

  // A service that is gone would fail every later restore: it is dropped, and said so.
  if (!left.empty()) {
    // Without a usable listing nothing is dropped, and all the failed services stay for the next
    // attempt.
    if (auto listed = listed_services(runner)) {
      std::erase_if(left, [&](const Failed& f) {
        if (std::find(listed->begin(), listed->end(), f.service.service) != listed->end()) return false;
        if (notes) {
          notes->push_back(fmt::format("network service {:?} no longer exists: its saved DNS settings were dropped",
                                       f.service.service));
        }
        return true;
      });
    }
  }

  // left is also empty when each failed service was dropped above, and the restore then counts as
  // complete.
  if (left.empty()) {
    return with_context(remove_file(restore_file), fmt::format("remove {}", restore_file.string()));
  }
  // Keep what is still to be restored, so that `cleanup` or the next run can finish it.
  std::vector<SavedServiceNet> still;
  std::string names;
  for (const Failed& f : left) {
    still.push_back(f.service);
    names += (names.empty() ? "" : ", ") + f.service.service;
  }
  (void)write_restore_file(restore_file, still);
  // The message names all the services left over, but carries only the last one's error.
  return fail(std::move(left.back().error).context(fmt::format("could not restore the network settings of {}", names)));
}

}  // namespace tovra::cli
