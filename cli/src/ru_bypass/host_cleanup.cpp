#include "ru_bypass/host_cleanup.hpp"

#include "ru_bypass/ru_bypass.hpp"
#include "tun/route_record.hpp"
#include "tun/system_dns.hpp"

namespace tovra::cli {

std::vector<Error> clean_up_host(CommandRunner& runner, const HostStateFiles& files) {
  std::vector<Error> failures;
  auto keep = [&](Status st, std::string_view step) {
    if (!st) failures.push_back(std::move(st.error()).context(std::string(step)));
  };
  keep(remove_bypass_resolvers(files), "remove .ru resolver files");
  keep(restore_system_dns(runner, files.restore_file), "restore system DNS");
  keep(remove_recorded_routes(runner, files.route_record), "remove host routes");
  return failures;
}

}  // namespace tovra::cli
