/*
 * Keeps a list of host routes in memory, mirrors it to a JSON file, and runs the route commands in
 * step with it. RouteRecord changes the list under its mutex and rewrites the file after each
 * change; the two helpers for recorded host routes put the entry on disk before the add and take
 * it off after the delete. remove_recorded_routes needs no RouteRecord: it works from the file
 * alone, and entries read back pass check before they become command arguments.
 */
#include "tun/route_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "config/record.hpp"
#include "tun/files.hpp"
#include "tun/host_state_files.hpp"
#include "tun/host_tools.hpp"

namespace tovra::cli {

// Both fields are required, so an entry lacking one makes the whole read fail.
const JsonRecord<RecordedRoute>& json_record(std::type_identity<RecordedRoute>) {
  static const JsonRecord<RecordedRoute> record{
      "RecordedRoute",
      {
          json_field<&RecordedRoute::flag>("flag", {.required = true}),
          json_field<&RecordedRoute::target>("target", {.required = true}),
      },
  };
  return record;
}

namespace {

bool valid_cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || !Ipv4::parse(text.substr(0, slash))) return false;
  std::string_view len = text.substr(slash + 1);
  // The length must be plain decimal without a leading zero: "8" passes, "08" does not, and "33"
  // fails the range test at the end. Ruling out empty, long and non-digit text first also means
  // that stoi cannot throw.
  if (len.empty() || len.size() > 2 || (len.size() == 2 && len[0] == '0')) return false;
  if (!std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(len)) <= 32;
}

Status check(const RecordedRoute& r) {
  if (r.flag == "-host" && Ipv4::parse(r.target)) return {};
  if (r.flag == "-net" && valid_cidr(r.target)) return {};
  return fail("not a host route of ours: {} {}", r.flag, r.target);
}

}  // namespace

Result<std::vector<RecordedRoute>> parse_route_record(std::string_view text) {
  auto routes = TOVRA_TRY(read_json<std::vector<RecordedRoute>>(text));
  // One bad entry refuses the whole text; no partial list is returned.
  for (const auto& r : routes) TOVRA_TRY(check(r));
  return routes;
}

Result<std::vector<RecordedRoute>> read_route_record(const std::filesystem::path& file) {
  auto text = TOVRA_TRY(read_file_if_present(file, kHostStateFileLimit));
  if (!text) return std::vector<RecordedRoute>();
  return parse_route_record(*text);
}

RouteRecord::RouteRecord(std::filesystem::path file) : file_(std::move(file)) {
  if (auto routes = read_route_record(file_)) routes_ = std::move(*routes);
}

Status RouteRecord::enter(const RecordedRoute& route) {
  std::lock_guard lk(mu_);
  // A route is listed once, so that erase, which removes a single match, clears it completely.
  if (std::find(routes_.begin(), routes_.end(), route) != routes_.end()) return {};
  routes_.push_back(route);
  if (auto st = save(); !st) {
    // Memory goes back to what it held before the failed write, in line with the error the caller
    // gets.
    routes_.pop_back();
    return st;
  }
  return {};
}

Status RouteRecord::erase(const RecordedRoute& route) {
  std::lock_guard lk(mu_);
  auto it = std::find(routes_.begin(), routes_.end(), route);
  if (it == routes_.end()) return {};
  routes_.erase(it);
  return save();
}

std::vector<RecordedRoute> RouteRecord::routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

// The caller holds mu_: the mutex is not recursive, so locking it here again would deadlock. The
// whole list is written each time, never a single entry.
Status RouteRecord::save() {
  if (routes_.empty()) return remove_file(file_);
  AtomicWrite how{.temp = temp_path(file_, HostStateFiles::kTemp), .mode = 0600, .sync = true, .owner = std::nullopt};
  return replace_file(file_, write_json_compact(routes_), how);
}

Status add_recorded_host_route(CommandRunner& runner, RouteRecord& record, Ipv4 address, std::string_view gateway) {
  const auto route = RecordedRoute::host(address);
  TOVRA_TRY(with_context(record.enter(route), fmt::format("record host route {}", route.target)));
  auto added = add_host_route(runner, address, gateway);
  // The caller gets the add's error, whatever becomes of the erase.
  if (!added) (void)record.erase(route);
  return added;
}

void delete_recorded_host_route(CommandRunner& runner, RouteRecord& record, Ipv4 address) {
  delete_host_route(runner, address);
  (void)record.erase(RecordedRoute::host(address));
}

Status remove_recorded_routes(CommandRunner& runner, const std::filesystem::path& file) {
  auto text = read_file_if_present(file, kHostStateFileLimit);
  if (!text) return fail(std::move(text.error()).context(fmt::format("read {}", file.string())));
  // The read has three outcomes: an error (handled above), no file, which means nothing to clean
  // up, and the text itself.
  if (!*text) return {};
  auto routes = parse_route_record(**text);
  if (!routes) {
    // Kept, it would fail every later cleanup too: it goes, and the error says so.
    (void)remove_file(file);
    return fail(std::move(routes.error()).context(fmt::format("{} is no route record; removed", file.string())));
  }
  std::vector<RecordedRoute> left;
  Error last;
  for (const RecordedRoute& r : *routes) {
    const std::array<std::string, 4> args{"-n", "delete", r.flag, r.target};
    Status st = run_command(runner, "route", args);
    // A failed delete keeps its route for a later try, and the loop goes on, so one stubborn route
    // does not hold up the others. Only the last error is kept, while the names of all the failed
    // routes go into the message.
    if (!st && st.error().message().find("not in table") == std::string::npos) {
      left.push_back(r);
      last = std::move(st.error());
    }
  }
  if (left.empty()) return with_context(remove_file(file), fmt::format("remove {}", file.string()));
  AtomicWrite how{.temp = temp_path(file, HostStateFiles::kTemp), .mode = 0600, .sync = true, .owner = std::nullopt};
  (void)replace_file(file, write_json_compact(left), how);
  std::string names;
  for (const auto& r : left) names += (names.empty() ? "" : ", ") + r.target;
  return fail(std::move(last).context(fmt::format("could not delete the host routes to {}", names)));
}

}  // namespace tovra::cli
