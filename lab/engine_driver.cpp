/*
 * Moves packets between a TUN device and the engine's client: one thread polls the device and
 * hands batches to the client, and the client's callback writes returning packets into the device.
 * Addresses and routes are set by running `ip` in a child process that enters the device's network
 * namespace. The reader and the callbacks hold plain pointers to the driver, so the destructor
 * must stop both before its members go.
 */
#include "lab/engine_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

namespace tovra::lab {

namespace {

constexpr std::size_t kReadBatch = 32;
constexpr std::size_t kPacketRoom = 65535;

// Runs `ip` with the arguments (no shell) in the network namespace `netns_fd`.
Status run_ip(int netns_fd, std::vector<std::string> args) {
  // The strings and the pointer array are built before fork(), since the child of a process with
  // several threads may only make async-signal-safe calls until exec.
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error::from_errno(errno).context("fork"));
  if (pid == 0) {
    if (::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("ip {} failed", fmt::join(args, " "));
  return {};
}

}  // namespace

EngineDriver::EngineDriver(cli::LinuxTun tun) : tun_(std::move(tun)) {}

Result<std::unique_ptr<EngineDriver>> EngineDriver::open(const std::string& config_json, EngineTimings timings) {
  cli::LinuxTun tun = TOVRA_TRY(cli::LinuxTun::open({.name = "utun%d", .packet_info = false, .nonblocking = true}));
  std::unique_ptr<EngineDriver> driver(new EngineDriver(std::move(tun)));
  driver->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (driver->wake_fd_ < 0) return fail(Error::from_errno(errno).context("eventfd"));
  driver->netns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (driver->netns_fd_ < 0) return fail(Error::from_errno(errno).context("network namespace"));
  const Callbacks callbacks{driver.get(), &EngineDriver::on_packets, &EngineDriver::on_disconnected};
  driver->client_ = TOVRA_TRY(TovraClient::create(config_json, callbacks, nullptr, std::move(timings)));
  // Started last, because read_loop() uses client_ and wake_fd_ without checking them. An earlier
  // failure destroys a half-built driver, which the destructor's checks allow for.
  driver->reader_ = std::thread([d = driver.get()] { d->read_loop(); });
  return driver;
}

EngineDriver::~EngineDriver() {
  if (client_) client_->disconnect();
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    reader_.join();
  }
  // After the join, since the reader calls client_, and before the members are destroyed, since
  // on_disconnected() uses mu_ and losses_, which would otherwise go before the client.
  client_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (netns_fd_ >= 0) ::close(netns_fd_);
}

Result<ConnectReport> EngineDriver::connect(const std::string& device_label, const std::vector<std::string>& routes,
                                            std::optional<Bytes> stored_device_key) {
  ConnectReport report = TOVRA_TRY(client_->connect(device_label, std::move(stored_device_key)));
  // The address comes first because the kernel refuses a route whose source address is not a local
  // one, and the link must be up before routes can use it.
  TOVRA_TRY(run_ip(netns_fd_, {"addr", "replace", report.assigned_ip + "/32", "dev", tun_.name()}));
  TOVRA_TRY(run_ip(netns_fd_, {"link", "set", tun_.name(), "up"}));
  for (const std::string& route : routes) {
    TOVRA_TRY(run_ip(netns_fd_, {"route", "replace", route, "dev", tun_.name(), "src", report.assigned_ip}));
  }
  return report;
}

std::vector<std::string> EngineDriver::losses() const {
  std::lock_guard lk(mu_);
  return losses_;
}

void EngineDriver::read_loop() {
  std::vector<Packet> slots(kReadBatch, Packet(kPacketRoom));
  std::vector<ByteView> batch;
  batch.reserve(kReadBatch);
  for (;;) {
    std::array<pollfd, 2> fds{{{tun_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    // After EINTR both revents are still zero, so the loop goes on to a nonblocking read that may
    // find nothing.
    if (fds[1].revents != 0) return;
    batch.clear();
    for (Packet& slot : slots) {
      Result<size_t> n = tun_.read(slot);
      if (!n) break;  // nothing more waiting (or the device failed: poll tells next time)
      batch.emplace_back(slot.data(), *n);
    }
    if (!batch.empty()) client_->write_packets(batch);
  }
}

void EngineDriver::on_packets(void* user, const uint8_t* data, const size_t* lens, size_t count) {
  auto* self = static_cast<EngineDriver*>(user);
  // The packets lie back to back: with lengths 60 and 1400 the second starts at offset 60. A
  // failed write loses that packet alone.
  for (size_t i = 0; i < count; ++i) {
    (void)self->tun_.write(ByteView(data, lens[i]));
    data += lens[i];
  }
}

void EngineDriver::on_disconnected(void* user, const char* reason) {
  auto* self = static_cast<EngineDriver*>(user);
  std::lock_guard lk(self->mu_);
  self->losses_.emplace_back(reason);
}

}  // namespace tovra::lab
