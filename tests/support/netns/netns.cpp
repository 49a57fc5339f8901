/*
 * Creates throwaway network namespaces and configures them, for tests that need links of their
 * own. Configuration goes through the ip command, run as a child process with its output captured,
 * while sysctls, interface indexes and counters are read or written from inside the namespace
 * through run. A NetNs owns both a name under /run/netns and an open descriptor on it, and gives
 * both up when destroyed. Names carry the creating process's pid, which lets a later process find
 * and delete namespaces whose owner has died. LinkedPair joins two such namespaces with a veth
 * link.
 */
#include "netns/netns.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern char** environ;

namespace tovra::netns {

namespace {

constexpr std::string_view kPrefix = "tovra-";
constexpr const char* kNetnsDir = "/run/netns";

// Falls back to a bare name, which posix_spawnp then looks up in PATH; a path with a slash is used
// as it is.
const char* ip_binary() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "ip";  // left to PATH
}

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    // Waits on both pipes at once: reading one to its end first could deadlock, with the child
    // blocked writing to the other once that is full.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor and sets their revents to 0, so a finished
        // pipe drops out while the other is still read. The descriptor itself stays open for the
        // caller to close.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Signal 0 only tests for existence. Only ESRCH counts as gone; EPERM means that the process
// exists under another user, so its namespace must be kept.
bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The pid inside "tovra-<tag>-<pid>-<n>", when the name has that form.
std::optional<int> owner_pid(std::string_view name) {
  // Parsed from the right, because the tag may itself contain dashes: "tovra-lab-a-4211-0" splits
  // at the last two dashes and gives 4211.
  if (!name.starts_with(kPrefix)) return std::nullopt;
  auto last = name.rfind('-');
  if (last == std::string_view::npos || last + 1 == name.size()) return std::nullopt;
  auto before = name.rfind('-', last - 1);
  // Rejects a name without a tag: in "tovra-4211-0" the second dash from the right is the prefix's
  // own, at index 5, below the prefix length of 6.
  if (before == std::string_view::npos || before < kPrefix.size()) return std::nullopt;
  unsigned seq = 0;
  auto seq_text = name.substr(last + 1);
  if (std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq).ptr !=
      seq_text.data() + seq_text.size()) {
    return std::nullopt;
  }
  int pid = 0;
  auto pid_text = name.substr(before + 1, last - before - 1);
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

void remove_leftover_namespaces() {
  // With the error code, a missing /run/netns gives an empty loop instead of an exception.
  std::error_code ec;
  // Names are collected first and deleted afterwards, so the directory does not change under the
  // iterator.
  std::vector<std::string> stale;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    std::string name = entry.path().filename().string();
    auto pid = owner_pid(name);
    if (pid && *pid != ::getpid() && process_gone(*pid)) stale.push_back(std::move(name));
  }
  for (const auto& name : stale) (void)ip({"netns", "delete", name});  // another process may race us to it
}

namespace {

// Makes a tag usable as part of a file name: every character but letters, digits and dashes
// becomes a dash, so "lab 1/a" turns into "lab-1-a". An empty tag becomes "t".
std::string sanitized(std::string_view tag) {
  std::string out;
  for (char c : tag) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-';
  return out.empty() ? std::string("t") : out;
}

}  // namespace

// Runs ip without a shell, so arguments need no quoting. Returns its standard output on exit
// status 0; otherwise the error holds its standard error, the raw wait status and the command
// line.
Result<std::string> ip(const std::vector<std::string>& args) {
  const char* binary = ip_binary();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ip"));
  // argv borrows the strings of args, which must stay unchanged until the spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string command = fmt::format("ip {}", fmt::join(args, " "));

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children started meanwhile, which would hold the
  // write ends open and delay the end of file. The copies made by dup2 for descriptors 1 and 2 do
  // not inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno).context(command));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(Error::from_errno(e).context(command));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number rather than setting errno, hence from_errno(rc) below.
  int rc = ::posix_spawnp(&pid, binary, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  std::string out, err;
  // The parent's write ends must be closed by now, or the reads would never reach end of file.
  // Draining before waitpid matters too: a child blocked on a full pipe would never exit.
  if (rc == 0) drain(out_pipe[0], err_pipe[0], out, err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (rc != 0) return fail(Error::from_errno(rc).context(command));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno).context(command));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The status is the undecoded wait status: exit code 2 shows as 0x200, while death by signal 9
    // shows as 0x9.
    return fail(Error(fmt::format("{} (status {:#x})", trimmed(err), status)).context(command));
  }
  return out;
}

namespace detail {

// setns moves only the calling thread. Failure aborts, since carrying on would apply the test's
// changes to whichever namespace the thread was in.
void enter_or_abort(int ns_fd) {
  if (::setns(ns_fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "netns: setns failed: %s\n", std::strerror(errno));
    std::abort();
  }
}

int dup_or_abort(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    std::fprintf(stderr, "netns: dup failed: %s\n", std::strerror(errno));
    std::abort();
  }
  return copy;
}

void close_fd(int fd) { ::close(fd); }

}  // namespace detail

Result<NetNs> NetNs::create(std::string_view tag) {
  static std::once_flag swept;
  // One sweep per process, before its first namespace is made.
  std::call_once(swept, remove_leftover_namespaces);
  static std::atomic<unsigned> counter{0};
  // The pid separates concurrent processes and the counter separates namespaces within one
  // process. owner_pid depends on this layout, so change both together.
  std::string name = fmt::format("{}{}-{}-{}", kPrefix, sanitized(tag), ::getpid(), counter++);

  // Parallel test processes setting up /run/netns for the first time can trip over each other: retry.
  Result<std::string> added;
  for (int attempt = 0; attempt < 3; ++attempt) {
    added = netns::ip({"netns", "add", name});
    if (added) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!added) return fail(std::move(added.error()));

  std::string path = fmt::format("{}/{}", kNetnsDir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No NetNs owns the name yet, so it has to be deleted by hand here. The errno is captured
    // before that, as running ip can overwrite it.
    Error e = Error::from_errno(errno).context("open " + path);
    (void)netns::ip({"netns", "delete", name});
    return fail(std::move(e));
  }
  // From here on ns owns the namespace, and an early return from a failed step below deletes it.
  NetNs ns(std::move(name), fd);
  TOVRA_TRY(ns.set_sysctl("net.ipv6.conf.all.disable_ipv6", "1"));
  TOVRA_TRY(ns.set_sysctl("net.ipv6.conf.default.disable_ipv6", "1"));
  TOVRA_TRY(ns.link_up("lo"));
  return ns;
}

NetNs::NetNs(NetNs&& other) noexcept : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from string may keep its text; without the clear, the source's destructor could delete
  // the namespace that now belongs to this object.
  other.name_.clear();
}

NetNs& NetNs::operator=(NetNs&& other) noexcept {
  if (this != &other) {
    destroy();
    name_ = std::move(other.name_);
    other.name_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NetNs::~NetNs() { destroy(); }

// Can be called repeatedly and on a moved-from object: descriptor -1 and an empty name mean that
// there is nothing to release. A failed delete is ignored.
void NetNs::destroy() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!name_.empty()) {
    (void)netns::ip({"netns", "delete", name_});
    name_.clear();
  }
}

Result<std::string> NetNs::ip(std::vector<std::string> args) const {
  // The -n option must come before the subcommand, as in "ip -n tovra-lab-4211-0 link show".
  args.insert(args.begin(), {"-n", name_});
  return netns::ip(args);
}

Status NetNs::add_dummy(std::string_view dev) const {
  auto added = ip({"link", "add", std::string(dev), "type", "dummy"});
  // An ifb device stands in when a dummy cannot be created. If both fail, the caller gets the
  // error of the second attempt.
  if (!added) TOVRA_TRY(ip({"link", "add", std::string(dev), "type", "ifb"}));
  return link_up(dev);
}

Status NetNs::add_address(std::string_view dev, std::string_view cidr) const {
  TOVRA_TRY(ip({"addr", "add", std::string(cidr), "dev", std::string(dev)}));
  return {};
}

Status NetNs::add_route(std::vector<std::string> args) const {
  args.insert(args.begin(), {"route", "add"});
  TOVRA_TRY(ip(std::move(args)));
  return {};
}

Status NetNs::link_up(std::string_view dev) const {
  TOVRA_TRY(ip({"link", "set", "dev", std::string(dev), "up"}));
  return {};
}

// Polls every 5 ms for up to 10 seconds. Administrative UP is not enough: the link needs its
// carrier (LOWER_UP) and a real queueing discipline, because noop drops every packet sent.
Status NetNs::wait_until_running(std::string_view dev) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // "5: edge-t: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state ..."
    const std::string shown = TOVRA_TRY(ip({"-o", "link", "show", "dev", std::string(dev)}));
    // Only the text before '>' is searched for the flag, so later fields cannot match it.
    const std::string_view flags = std::string_view(shown).substr(0, shown.find('>'));
    if (flags.find("LOWER_UP") != std::string_view::npos && shown.find(" qdisc noop ") == std::string::npos) return {};
    if (std::chrono::steady_clock::now() > deadline) return fail("{} in {} is not running: {}", dev, name_, shown);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status NetNs::set_sysctl(std::string_view key, std::string_view value) const {
  std::string path = "/proc/sys/" + std::string(key);
  // Skips the 10 characters of "/proc/sys/" and turns the key's dots into slashes:
  // "net.ipv6.conf.all.disable_ipv6" ends as "/proc/sys/net/ipv6/conf/all/disable_ipv6".
  std::replace(path.begin() + 10, path.end(), '.', '/');
  std::string text(value);
  // /proc/sys/net shows the namespace of the thread that opens it.
  int err = run([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n = ::write(fd, text.data(), text.size());
    // The lambda hands the error number back as its result, taken before close can change errno. A
    // short write sets no errno and is reported as EIO.
    int result = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    ::close(fd);
    return result;
  });
  if (err != 0) return fail(Error::from_errno(err).context(fmt::format("write {} in {}", path, name_)));
  return {};
}

Result<unsigned> NetNs::if_index(std::string_view dev) const {
  std::string name(dev);
  // Indexes are assigned per namespace, so the lookup has to happen inside this one; 0 is never a
  // valid index and signals failure.
  unsigned index = run([&] { return ::if_nametoindex(name.c_str()); });
  if (index == 0) return fail("no interface '{}' in {}", name, name_);
  return index;
}

Result<LinkStats> NetNs::link_stats(std::string_view dev) const {
  std::string name(dev);
  return run([&]() -> Result<LinkStats> {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(Error::from_errno(errno).context("getifaddrs"));
    std::optional<LinkStats> found;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // getifaddrs lists an interface once per address. Only the AF_PACKET entry carries link
      // counters in ifa_data; for other families that pointer must not be read as rtnl_link_stats.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_data == nullptr) continue;
      if (name != it->ifa_name) continue;
      const auto* s = static_cast<const rtnl_link_stats*>(it->ifa_data);
      // Copied out because ifa_data belongs to the list, which is freed before the result is
      // returned.
      found = LinkStats{s->rx_packets, s->tx_packets, s->rx_bytes, s->tx_bytes, s->rx_dropped, s->tx_dropped};
    }
    ::freeifaddrs(list);
    if (!found) return fail("no interface '{}' in {}", name, name_);
    return *found;
  });
}

NetNs::Entered::Entered(const NetNs& ns) {
  // Opened before switching, so that the destructor can go back. thread-self is needed because
  // /proc/self describes the main thread, whose namespace may differ from this thread's.
  previous_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_fd_ < 0) {
    std::fprintf(stderr, "netns: cannot open the current namespace: %s\n", std::strerror(errno));
    std::abort();
  }
  detail::enter_or_abort(ns.fd());
}

// Must run on the thread that constructed the object, since setns affects only its caller.
NetNs::Entered::~Entered() {
  detail::enter_or_abort(previous_fd_);
  ::close(previous_fd_);
}

// Creates the peer directly inside b, so both ends may have the same name. Each end is then
// brought up, as a veth has no carrier until both are up.
Status add_veth(const NetNs& a, std::string_view a_dev, const NetNs& b, std::string_view b_dev) {
  TOVRA_TRY(
      a.ip({"link", "add", std::string(a_dev), "type", "veth", "peer", "name", std::string(b_dev), "netns", b.name()}));
  TOVRA_TRY(a.link_up(a_dev));
  return b.link_up(b_dev);
}

Result<LinkedPair> LinkedPair::create(std::string_view tag, std::string_view a_cidr, std::string_view b_cidr) {
  std::string base = sanitized(tag);
  // If a later step fails, the destructors of a and b delete what has been created so far, and
  // deleting a namespace takes its veth end and the peer with it.
  NetNs a = TOVRA_TRY(NetNs::create(base + "-a"));
  NetNs b = TOVRA_TRY(NetNs::create(base + "-b"));
  TOVRA_TRY(add_veth(a, "veth0", b, "veth0"));
  TOVRA_TRY(a.add_address("veth0", a_cidr));
  TOVRA_TRY(b.add_address("veth0", b_cidr));
  return LinkedPair{std::move(a), std::move(b)};
}

}  // namespace tovra::netns
