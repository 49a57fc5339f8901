#include "ru_bypass/ru_bypass.hpp"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/text.hpp"
#include "tun/files.hpp"
#include "tun/host_state_files.hpp"
#include "tun/host_tools.hpp"
#include "tun/temp_files.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {

namespace asio = boost::asio;

namespace {

// One resolver file a bypass run wrote.
struct ResolverFileBackup {
  std::filesystem::path path;
  std::optional<std::string> previous;  // to be put back; absent: the file is deleted
  std::string written;                  // the file is touched only while it still holds exactly this
  std::filesystem::path saved;          // the on-disk copy of the user's own file
};

bool is_ours(std::string_view content) { return content.starts_with(kResolverMarker); }

// The directory that resolver files are written in before their rename: made 0700, or taken when it is
// already a directory of this user's that nobody else may enter (not a symlink put there).
Status make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(Error::from_errno(errno).context(fmt::format("create {}", dir.string())));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("create {}", dir.string())));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("{} is not a private directory of this user", dir.string());
  }
  return {};
}

// The temporary directory goes once the resolver files are back; one still in use by a write keeps it.
void remove_private_dir(const std::filesystem::path& resolver) {
  (void)::rmdir((resolver.parent_path() / HostStateFiles::kResolverTempDir).c_str());
}

Status save_user_file(const std::filesystem::path& saved, std::string_view content) {
  AtomicWrite how{.temp = temp_path(saved, HostStateFiles::kTemp), .mode = 0600, .sync = true, .owner = std::nullopt};
  return replace_file(saved, content, how);
}

// Puts one file back when it still holds what was written; errors are dropped.
void put_back(const ResolverFileBackup& f) {
  auto current = read_file_if_present(f.path, kHostStateFileLimit);
  if (!current) return;
  if (!*current || **current != f.written) {
    // Someone else changed the file meanwhile: theirs stands, and the saved copy is out of date.
    (void)remove_file(f.saved);
    return;
  }
  if (f.previous) {
    if (write_file_atomic(f.path, *f.previous)) (void)remove_file(f.saved);
  } else {
    (void)remove_file(f.path);
  }
}

std::vector<std::string> args(std::initializer_list<std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// The forwarder's sockets, UDP and TCP on one 127.0.0.1 port: a resolver file names one port for both.
struct ForwarderSockets {
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
  uint16_t port = 0;
};

// The system picks the UDP port; the same TCP port may be taken (a listener's, or the local end of any
// loopback connection), and then another UDP port is picked. The UDP ports passed over stay bound until
// the pair is found, so that the system does not pick one of them again.
Result<ForwarderSockets> bind_forwarder_sockets(const rt::Executor& executor) {
  constexpr int kAttempts = 16;
  const auto loopback = asio::ip::address_v4::loopback();
  std::vector<asio::ip::udp::socket> passed_over;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    asio::ip::udp::socket udp(executor);
    udp.open(asio::ip::udp::v4(), ec);
    if (!ec) udp.bind(asio::ip::udp::endpoint(loopback, 0), ec);
    if (ec) return fail(Error::from_error_code(ec).context("bind bypass UDP DNS"));
    const auto local = udp.local_endpoint(ec);
    if (ec) return fail(Error::from_error_code(ec));
    asio::ip::tcp::acceptor listener(executor);
    listener.open(asio::ip::tcp::v4(), ec);
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.bind(asio::ip::tcp::endpoint(loopback, local.port()), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) {
      passed_over.push_back(std::move(udp));
      continue;
    }
    if (ec) break;
    return ForwarderSockets{std::move(udp), std::move(listener), local.port()};
  }
  return fail(Error::from_error_code(ec).context("bind bypass TCP DNS"));
}

}  // namespace

class ResolverFiles {
 public:
  void add(ResolverFileBackup file) {
    std::lock_guard lk(mu_);
    files_.push_back(std::move(file));
  }
  // Puts the files back, the last written first, and flushes the DNS cache; only the first call acts, so
  // that the guard and a dying server may both call it.
  void restore(CommandRunner& runner) {
    std::vector<ResolverFileBackup> files;
    {
      std::lock_guard lk(mu_);
      files.swap(files_);
    }
    if (files.empty()) return;
    for (auto it = files.rbegin(); it != files.rend(); ++it) put_back(*it);
    remove_private_dir(files.front().path);
    flush_dns_cache(runner);
  }

 private:
  std::mutex mu_;
  std::vector<ResolverFileBackup> files_;
};

Result<std::vector<Ipv4>> primary_ipv4_nameservers(std::string_view scutil_output) {
  constexpr std::string_view kPrimary = "resolver #1\n";
  const std::string text = lossy_utf8(scutil_output);
  size_t start = text.find(kPrimary);
  if (start == std::string::npos) return fail("no primary DNS resolver");
  start += kPrimary.size();
  std::string_view block = std::string_view(text).substr(start);
  block = block.substr(0, block.find(kPrimary));
  block = block.substr(0, block.find("\n\n"));

  std::vector<Ipv4> servers;
  for (std::string_view line : split_lines(block)) {
    line = trim_white_space(line);
    if (!line.starts_with("nameserver[")) continue;
    size_t sep = line.find(" : ", 11);
    if (sep == std::string_view::npos) continue;
    auto address = Ipv4::parse(line.substr(sep + 3));
    if (!address || address->value() == 0 || address->octets()[0] == 127) continue;
    servers.push_back(*address);
  }
  if (servers.empty()) return fail("no physical IPv4 DNS server in primary resolver");
  return servers;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temp_dir = path.parent_path() / HostStateFiles::kResolverTempDir;
  TOVRA_TRY(make_private_dir(temp_dir));
  return replace_file(path, bytes,
                      AtomicWrite{.temp = temp_dir / temp_path(path, HostStateFiles::kResolverTemp).filename(),
                                  .mode = std::nullopt,
                                  .sync = false,
                                  .owner = std::nullopt});
}

Status remove_bypass_resolvers(const HostStateFiles& files) {
  std::vector<std::string> failed;
  Error last;
  for (std::string_view zone : kBypassZones) {
    const auto path = files.resolver(zone);
    const auto saved = files.saved_resolver(zone);
    auto current = read_file_if_present(path, kHostStateFileLimit);
    Status st;
    if (!current) {
      st = fail(std::move(current.error()));
    } else if (!*current || !is_ours(**current)) {
      // No file of ours: the user's own file (if any) is in place, and a saved copy is no longer needed.
      st = remove_file(saved);
    } else if (auto kept = read_file_if_present(saved, kHostStateFileLimit); !kept) {
      st = fail(std::move(kept.error()));
    } else if (*kept) {
      st = write_file_atomic(path, **kept);
      if (st) st = remove_file(saved);
    } else {
      st = remove_file(path);
    }
    if (!st) {
      failed.push_back(path.string());
      last = std::move(st.error());
    }
  }
  if (failed.empty()) return {};
  return fail(std::move(last).context(fmt::format("could not put back {}", fmt::join(failed, ", "))));
}

RuBypassGuard& RuBypassGuard::operator=(RuBypassGuard&& other) noexcept {
  if (this != &other) {
    teardown();
    tasks_ = std::move(other.tasks_);
    files_ = std::move(other.files_);
    routes_ = std::move(other.routes_);
    pinned_dns_ = std::move(other.pinned_dns_);
    upstreams_ = std::move(other.upstreams_);
    runner_ = std::move(other.runner_);
    record_ = std::move(other.record_);
    port_ = other.port_;
  }
  return *this;
}

void RuBypassGuard::teardown() {
  if (!runner_) return;  // moved from, or torn down already
  for (auto& task : tasks_) task.abort();
  tasks_.clear();
  files_->restore(*runner_);
  std::vector<Ipv4> routed;
  {
    std::lock_guard lk(routes_->mu);
    routes_->active = false;
    routed.assign(routes_->routed.begin(), routes_->routed.end());
    routes_->routed.clear();
    routes_->order.clear();
  }
  for (Ipv4 address : routed) delete_recorded_host_route(*runner_, *record_, address);
  for (Ipv4 address : pinned_dns_) delete_recorded_host_route(*runner_, *record_, address);
  runner_.reset();
}

Result<RuBypassGuard> setup_ru_bypass(const rt::Executor& executor, const RuBypassParams& params,
                                      const RuBypassHost& host) {
  CommandRunner& runner = *host.runner;
  const auto scutil_args = args({"--dns"});
  auto scutil = runner.run("scutil", scutil_args);
  if (!scutil) return fail(std::move(scutil.error()).context("scutil --dns"));
  if (!scutil->success) return fail("scutil --dns failed");
  std::vector<Ipv4> upstreams = TOVRA_TRY(primary_ipv4_nameservers(scutil->out));

  uint32_t interface_index = 0;
  if (params.interface && params.interface->find('\0') == std::string::npos) {
    interface_index = ::if_nametoindex(params.interface->c_str());
  }

  ForwarderSockets sockets = TOVRA_TRY(bind_forwarder_sockets(executor));

  // From here on the guard undoes whatever was done when an error returns.
  RuBypassGuard guard;
  guard.runner_ = host.runner;
  guard.record_ = host.record;
  guard.routes_ = std::make_shared<BypassRoutes>();
  guard.files_ = std::make_shared<ResolverFiles>();
  guard.upstreams_ = upstreams;
  guard.port_ = sockets.port;

  const auto default_args = args({"-n", "get", "default"});
  for (Ipv4 upstream : upstreams) {
    if (upstream.to_string() == params.gateway || upstream == params.exit_ip) continue;
    if (std::find(params.tunnel_dns.begin(), params.tunnel_dns.end(), upstream) != params.tunnel_dns.end()) continue;
    const auto get_args = args({"-n", "get", upstream.to_string()});
    auto to_upstream = runner.run("route", get_args);
    if (!to_upstream) continue;
    auto to_default = runner.run("route", default_args);
    if (!to_default) continue;
    auto upstream_interface = route_field(to_upstream->out, "interface:");
    auto default_interface = route_field(to_default->out, "interface:");
    const bool via_default = upstream_interface && default_interface && *upstream_interface == *default_interface;
    if (via_default || route_field(to_upstream->out, "gateway:") == params.gateway) continue;
    if (add_recorded_host_route(runner, *host.record, upstream, params.gateway)) guard.pinned_dns_.push_back(upstream);
  }

  std::error_code dir_error;
  std::filesystem::create_directories(host.files.resolver_dir, dir_error);
  if (dir_error) {
    return fail(Error::from_error_code(dir_error).context(fmt::format("create {}", host.files.resolver_dir.string())));
  }
  const std::string content = fmt::format("{}nameserver 127.0.0.1\nport {}\n", kResolverMarker, guard.port_);
  for (std::string_view zone : kBypassZones) {
    ResolverFileBackup file{host.files.resolver(zone), std::nullopt, content, host.files.saved_resolver(zone)};
    auto current = read_file_if_present(file.path, kHostStateFileLimit);
    if (!current) return fail(std::move(current.error()).context(fmt::format("read {}", file.path.string())));
    if (*current && is_ours(**current)) {
      // Left by a run that died: the user's own file, if there was one, is the saved copy.
      auto kept = read_file_if_present(file.saved, kHostStateFileLimit);
      if (kept && *kept) file.previous = std::move(**kept);
    } else if (*current) {
      file.previous = std::move(**current);
      auto saved = save_user_file(file.saved, *file.previous);
      if (!saved) return fail(std::move(saved.error()).context(fmt::format("save {}", file.path.string())));
    }
    TOVRA_TRY(write_file_atomic(file.path, content));
    guard.files_->add(std::move(file));
  }
  flush_dns_cache(runner);

  BypassContext ctx{
      .upstreams = std::move(upstreams),
      .gateway = params.gateway,
      .interface = params.interface,
      .interface_index = interface_index,
      .tunnel_dns = params.tunnel_dns,
      .exit_ip = params.exit_ip,
      .routes = guard.routes_,
      .permits = nullptr,
      .runner = host.runner,
      .record = host.record,
      .timings = host.timings,
      .upstream_port = host.upstream_port,
      .on_fatal = [files = guard.files_, runner = host.runner] { files->restore(*runner); },
  };
  BypassContext udp_ctx = ctx;
  udp_ctx.permits = std::make_shared<rt::Semaphore>(kBypassPermits);
  BypassContext tcp_ctx = std::move(ctx);
  tcp_ctx.permits = std::make_shared<rt::Semaphore>(kBypassPermits);
  guard.tasks_.push_back(rt::spawn(executor, bypass_udp_server(std::move(sockets.udp), std::move(udp_ctx))));
  guard.tasks_.push_back(rt::spawn(executor, bypass_tcp_server(std::move(sockets.tcp), std::move(tcp_ctx))));
  return guard;
}

}  // namespace tovra::cli
