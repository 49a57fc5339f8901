// Where the client keeps what it must undo on the host: the DNS restore file, the record of its host
// routes, the resolver files of the .ru bypass and the users' own resolver files that those replace; and the
// host lock of the one client that may change the host (tun/host_lock.hpp), in /var/run, which only root
// writes to and which the system empties at boot.
// Production uses the defaults; tests and the lab put everything under a directory of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tun/temp_files.hpp"

namespace tovra::cli {

// The most any of these files is read of: each holds a few lines, a larger one is not the client's.
inline constexpr size_t kHostStateFileLimit = 1 << 20;

struct HostStateFiles {
  // The temporary names of the files beside the restore file: tovra-net-restore.tmp.{pid}, and so on.
  static constexpr TempPattern kTemp{.tag = "tmp.", .counter = false};
  // The temporary names of resolver files: ru.tovra-{pid}, in resolver_temp_dir().
  static constexpr TempPattern kResolverTemp{.tag = "tovra-", .counter = false};

  std::filesystem::path restore_file{"/var/db/tovra-net-restore.json"};
  std::filesystem::path route_record{"/var/db/tovra-host-routes.json"};
  std::filesystem::path resolver_dir{"/etc/resolver"};
  std::filesystem::path lock_file{"/var/run/tovra-client.lock"};

  // The same layout under root: root/var/db/..., root/etc/resolver and root/var/run/....
  static HostStateFiles under(const std::filesystem::path& root) {
    return {root / "var/db/tovra-net-restore.json", root / "var/db/tovra-host-routes.json", root / "etc/resolver",
            root / "var/run/tovra-client.lock"};
  }

  // The per-domain resolver file of zone ("ru" gives /etc/resolver/ru).
  std::filesystem::path resolver(std::string_view zone) const { return resolver_dir / std::string(zone); }
  // Where resolver files are written before their rename: a directory of the client's own inside the resolver
  // directory, so on its file system, where the system's resolver, which reads every file of the resolver
  // directory itself (and nothing below it), never sees a file half-written or left by a killed run.
  std::filesystem::path resolver_temp_dir() const { return resolver_dir / kResolverTempDir; }
  static constexpr std::string_view kResolverTempDir = ".tovra-tmp";
  // A user's own resolver file of zone, kept (mode 0600) beside the restore file while ours replaces it.
  std::filesystem::path saved_resolver(std::string_view zone) const {
    return restore_file.parent_path() / ("tovra-resolver-" + std::string(zone) + ".saved");
  }
};

}  // namespace tovra::cli
