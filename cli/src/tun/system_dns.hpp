// The system DNS override: while the tunnel stands, the host's active physical network services resolve
// through the tunnel's DNS servers, with IPv6 switched off where it was automatic or link-local; afterwards
// every service is put back as it was.
//
// Guarantees:
// - Before any setting changes, the prior settings are in the restore file (compact JSON, mode 0600,
//   written to a temporary name beside it, synced and renamed into place), so that a run that dies is
//   repaired by the next restore_system_dns (the connect loop's preparation, the `cleanup` command).
// - restore_system_dns deletes the restore file only when every restore command succeeded; otherwise the
//   file is rewritten with the services that are still to be restored, and the error names them. A service
//   whose restore failed and that networksetup -listallnetworkservices no longer lists (while listing others)
//   is dropped instead, with a note saying so: it would fail every later restore. A file that is not a
//   restore file is deleted without touching any setting.
// - apply_system_dns keeps in the new restore file the settings that an earlier restore could not put back
//   (they are the host's own; the current ones are an earlier run's override).
// - apply_system_dns fails, leaving nothing changed, when no service could be read or the restore file
//   could not be written; it also fails when no service's DNS servers could be set (after putting back
//   what it did change).
// - The restore file's place is HostStateFiles::restore_file.
// - Every tool runs through the CommandRunner: networksetup, netstat, dscacheutil and killall.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tun/command.hpp"

namespace tovra::cli {

// The saved state of one network service.
struct SavedServiceNet {
  std::string service;           // the service name as networksetup lists it ("Wi-Fi")
  std::vector<std::string> dns;  // its own DNS servers before the change, in order; empty when none were set
  std::string ipv6;              // its IPv6 mode as -getinfo prints it after "IPv6:"; empty when not printed

  bool operator==(const SavedServiceNet&) const = default;
};

// A network service with the device it runs on, as networksetup -listnetworkserviceorder lists them.
struct NetworkService {
  std::string name;
  std::string device;

  bool operator==(const NetworkService&) const = default;
};

// ---- readers of the tools' output (output as bytes) ----

// The enabled services of networksetup -listnetworkserviceorder, in order.
std::vector<NetworkService> parse_service_order(std::string_view output);
// The interface of the first IPv4 default row of netstat -rn -f inet, whatever interface it is.
std::optional<std::string> default_route_interface(std::string_view netstat_output);
// Whether networksetup -getinfo shows an "IP address:" line with an IPv4 address.
bool getinfo_has_ipv4(std::string_view getinfo_output);
// The IPv6 mode shown by networksetup -getinfo after "IPv6:", empty when there is none.
std::string getinfo_ipv6_mode(std::string_view getinfo_output);
// The servers listed by networksetup -getdnsservers; none when it says there aren't any.
std::vector<std::string> parse_dns_servers(std::string_view getdnsservers_output);
// Every service of networksetup -listallnetworkservices, the disabled ones too (without their "*").
std::vector<std::string> parse_all_services(std::string_view output);

// ---- the restore file ----

std::string restore_file_json(std::span<const SavedServiceNet> saved);
Result<std::vector<SavedServiceNet>> parse_restore_file(std::string_view text);

// ---- the override ----

// Installs `servers` (entries that are not IP addresses are dropped; none left: nothing happens) as the
// DNS servers of every active physical service. Runs restore_system_dns first.
Status apply_system_dns(CommandRunner& runner, std::span<const std::string> servers,
                        const std::filesystem::path& restore_file);

// Applies and deletes the restore file when there is one. Success also when there was nothing to restore
// or the file was not a restore file (it is then deleted). The notes of dropped services are appended to
// `notes` when given.
Status restore_system_dns(CommandRunner& runner, const std::filesystem::path& restore_file,
                          std::vector<std::string>* notes = nullptr);

}  // namespace tovra::cli
