/*
 * Undoes what a run left on the host by calling one removal or restore function after another and
 * gathering failures instead of stopping at them. The steps take their paths from one
 * HostStateFiles. The last of them, remove_stale_host_temps, can also be called alone and folds
 * its failures into a single Status.
 */
#include "ru_bypass/host_cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ru_bypass/ru_bypass.hpp"
#include "tun/files.hpp"
#include "tun/route_record.hpp"
#include "tun/system_dns.hpp"

namespace tovra::cli {

std::vector<Error> clean_up_host(CommandRunner& runner, const HostStateFiles& files, std::vector<std::string>* notes) {
  std::vector<Error> failures;
  auto keep = [&](Status st, std::string_view step) {
    if (!st) failures.push_back(std::move(st.error()).context(std::string(step)));
  };
  keep(remove_bypass_resolvers(files), "remove .ru resolver files");
  keep(restore_system_dns(runner, files.restore_file, notes), "restore system DNS");
  keep(remove_recorded_routes(runner, files.route_record), "remove host routes");
  keep(remove_stale_host_temps(files), "remove temporary files");
  return failures;
}

Status remove_stale_host_temps(const HostStateFiles& files) {
  Status first;
  auto keep = [&](Status st) {
    // `first` starts as success and takes the first failure; from then on it tests false, so later
    // failures are dropped.
    if (!st && first) first = std::move(st);
  };
  std::vector<std::filesystem::path> beside = {files.restore_file, files.route_record};
  for (std::string_view zone : kBypassZones) beside.push_back(files.saved_resolver(zone));
  for (const auto& file : beside) {
    // file_stem drops the last extension, so for a target named a.json the predicate accepts only
    // "a".
    const std::string stem = file_stem(file);
    keep(remove_stale_temps(file.parent_path(), HostStateFiles::kTemp, [&](std::string_view s) { return s == stem; }));
  }
  auto is_zone = [](std::string_view stem) {
    return std::find(kBypassZones.begin(), kBypassZones.end(), stem) != kBypassZones.end();
  };
  keep(remove_stale_temps(files.resolver_temp_dir(), HostStateFiles::kResolverTemp, is_zone));
  // rmdir removes only an empty directory. A missing one (ENOENT) or one that still holds files
  // (ENOTEMPTY or EEXIST, depending on the system) counts as success.
  if (::rmdir(files.resolver_temp_dir().c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    keep(fail(Error::from_errno(errno).context(fmt::format("remove {}", files.resolver_temp_dir().string()))));
  }
  keep(remove_stale_temps(files.resolver_dir, HostStateFiles::kResolverTemp, is_zone));
  return first;
}

}  // namespace tovra::cli
