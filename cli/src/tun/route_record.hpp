// The record of the host routes this client has added, kept on disk as routes come and go, so that the
// `cleanup` command or the next run's preparation removes whatever a run that died left behind.
//
// Guarantees:
// - A route is entered before it is added and erased after it is deleted (or its add failed): a run that
//   dies at any point leaves every route of its own on record (and maybe one that was never added, whose
//   delete then finds nothing).
// - The file holds a compact JSON array of {"flag":"-host"|"-net","target":...}; it is written with mode
//   0600 to a temporary name, synced and renamed, and deleted when the record becomes empty. Entries whose
//   flag is not one of the two or whose target is not an IPv4 address (with a prefix length for -net) are
//   refused when read, so that the file cannot steer the route tool.
// - The file's place is HostStateFiles::route_record. One RouteRecord per file and process; it is safe to
//   use from several threads at once (route jobs run on the pool for blocking work).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "tun/command.hpp"

namespace tovra::cli {

// One route as the route tool names it: route -n add <flag> <target> <gateway>.
struct RecordedRoute {
  std::string flag;    // "-host" or "-net"
  std::string target;  // "93.158.134.3" for -host, "188.114.96.1/32" for -net

  static RecordedRoute host(Ipv4 address) { return {"-host", address.to_string()}; }
  static RecordedRoute net(std::string cidr) { return {"-net", std::move(cidr)}; }
  bool operator==(const RecordedRoute&) const = default;
};

class RouteRecord {
 public:
  // Routes already in the file (left by a run that died) stay on record.
  explicit RouteRecord(std::filesystem::path file);
  RouteRecord(const RouteRecord&) = delete;
  RouteRecord& operator=(const RouteRecord&) = delete;

  // Enters a route that is about to be added. An error means the record could not be written: do not add
  // the route then.
  Status enter(const RecordedRoute& route);
  // Erases a route that was deleted or could not be added.
  Status erase(const RecordedRoute& route);
  std::vector<RecordedRoute> routes() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  Status save();

  const std::filesystem::path file_;
  mutable std::mutex mu_;
  std::vector<RecordedRoute> routes_;
};

// The routes of a record file's text.
Result<std::vector<RecordedRoute>> parse_route_record(std::string_view text);
// Reads a record file: its routes, none when the file does not exist.
Result<std::vector<RecordedRoute>> read_route_record(const std::filesystem::path& file);

// add_host_route with the route entered on record first (and erased again when the add fails).
Status add_recorded_host_route(CommandRunner& runner, RouteRecord& record, Ipv4 address, std::string_view gateway);
// delete_host_route, then the route erased from the record.
void delete_recorded_host_route(CommandRunner& runner, RouteRecord& record, Ipv4 address);

// Deletes every route of the record file and then the file. A route that the tool reports missing ("not in
// table") counts as deleted. An error names the routes that could not be deleted (they stay on record) or
// says why the file could not be read; a file that is no route record is removed (and reported).
Status remove_recorded_routes(CommandRunner& runner, const std::filesystem::path& file);

}  // namespace tovra::cli
