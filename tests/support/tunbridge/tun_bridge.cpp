/*
 * Builds a session whose queue ends the test holds, then carries packets between such queues and a
 * TUN device in a fresh network namespace. One coroutine writes the stack's packets to the device,
 * a second reads the device into a middle queue, and a third passes that queue on to the stack.
 * Each direction has its own ImpairedLink, while both add to one set of counters. The device must
 * be opened, brought up and addressed before the tasks start.
 */
#include "tunbridge/tun_bridge.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tovra::tunbridge {

namespace net = boost::asio;

namespace {
// Stands in for the session's tasks: waits for the stop signal, as the stop watcher does.
net::awaitable<void> wait_for_stop(rt::WatchReceiver<bool> stop_rx) { co_await stop_rx.changed(); }
}  // namespace

TestSession make_test_session(const rt::Executor& ex, Ipv4 local_ipv4) {
  auto [out_tx, out_rx] = rt::channel<Packet>(kOutboundQueueSlots);
  auto [in_tx, in_rx] = rt::channel<Packet>(kInboundQueueSlots);
  auto [stop_tx, stop_rx] = rt::watch_channel<bool>(false);
  auto wake = std::make_shared<rt::Notify>();
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<rt::Notify>();
  MasqueSession session{
      .sni = "edge.test",
      .outbound_tx = std::move(out_tx),
      .netstack_wake = wake,
      .tx_blocked = blocked,
      .probe_request = probe,
      .ping_rtt_ms = std::make_shared<std::atomic<uint32_t>>(7),
      .stop_tx = stop_tx,
      .inbound_rx = std::move(in_rx),
      .endpoint_ip = Ipv4(198, 18, 0, 100),
      .connect_ms = 7,
      .local_ipv4 = local_ipv4,
      .endpoint_port = 443,
      .tasks = SessionTasks(stop_tx, {}),
  };
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.push_back(rt::spawn(ex, wait_for_stop(stop_rx)));
  session.tasks = SessionTasks(stop_tx, std::move(tasks));
  return TestSession{
      .session = std::move(session),
      .packets = PacketEnds{.outbound_rx = std::move(out_rx),
                            .inbound_tx = std::move(in_tx),
                            .netstack_wake = wake,
                            .tx_blocked = blocked},
      .probe_request = probe,
      .stop_rx = std::move(stop_rx),
  };
}

namespace {

// Goes in front of each packet written, since open_tun leaves the packet-information header on;
// tun_reader_task tests for the same last two bytes.
constexpr std::array<uint8_t, 4> kIpv4Header = {0x00, 0x00, 0x08, 0x00};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The link's counters are running totals and both directions share one BridgeCounters, so just the
// growth is added. With seen.dropped at 3 and now.dropped at 5, dropped rises by 2.
void note_link(const ImpairedLink& link, LinkCounters& seen, BridgeCounters& counters) {
  const LinkCounters& now = link.counters();
  counters.dropped += now.dropped - seen.dropped;
  counters.reordered += now.reordered - seen.reordered;
  counters.duplicated += now.duplicated - seen.duplicated;
  seen = now;
}

// Waits for the next packet from rx or the link's next due time; false when rx has ended.
net::awaitable<bool> feed_link(rt::Receiver<Packet>& rx, ImpairedLink& link) {
  std::optional<Packet> first;
  // While the link holds delayed packets, the receive competes with the next due time. Index 1
  // means the deadline came first: nothing is pushed, and true sends the caller back to pop what
  // is due.
  if (auto due = link.next_due()) {
    auto r = co_await rt::select_biased(rt::on_recv(rx), rt::on_deadline(*due));
    if (r.index() == 1) co_return true;
    first = std::move(std::get<0>(r));
  } else {
    first = co_await rx.recv();
  }
  if (!first) co_return false;
  auto now = LinkClock::now();
  link.push(now, std::move(*first));
  // One call pushes at most 256 packets, all with the same arrival time, before the caller gets to
  // send again. A queue that has ended is noticed at the next waiting receive.
  for (int i = 0; i < 255; ++i) {
    auto more = rx.try_recv();
    if (!more) break;
    link.push(now, std::move(*more));
  }
  co_return true;
}

// Stack -> kernel, in place of the datagram writer: after every batch it clears tx_blocked and wakes
// the stack.
net::awaitable<void> to_peer_task(rt::Receiver<Packet> rx, UniqueFd tun, Impairment impairment,
                                  std::shared_ptr<std::atomic<bool>> tx_blocked, std::shared_ptr<rt::Notify> wake,
                                  std::shared_ptr<BridgeCounters> counters) {
  ImpairedLink link(impairment);
  LinkCounters seen;
  for (;;) {
    auto now = LinkClock::now();
    while (auto packet = link.pop_due(now)) {
      iovec iov[2] = {{const_cast<uint8_t*>(kIpv4Header.data()), kIpv4Header.size()}, {packet->data(), packet->size()}};
      // Header and payload share one writev because the device takes each write as one packet. A
      // failed write goes uncounted.
      if (::writev(tun.get(), iov, 2) > 0) ++counters->to_peer;
    }
    bool open = co_await feed_link(rx, link);
    note_link(link, seen, *counters);
    // Comes after feed_link, since taking packets is what frees queue slots. The exchange reads
    // and clears the flag at once, so a wake follows only if it was set.
    if (tx_blocked->exchange(false)) wake->notify_one();
    if (!open) co_return;
  }
}

// Reads the TUN device (non-blocking) and queues every IPv4 packet; other packets are skipped.
net::awaitable<void> tun_reader_task(net::posix::stream_descriptor tun, rt::Sender<Packet> out) {
  std::array<uint8_t, 4> header{};
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    co_await tun.async_wait(net::posix::descriptor_base::wait_read, net::use_awaitable);
    for (;;) {
      iovec iov[2] = {{header.data(), header.size()}, {buffer.data(), buffer.size()}};
      ssize_t n = ::readv(tun.native_handle(), iov, 2);
      if (n < 0) {
        // EAGAIN means the device is drained. EINTR also returns to async_wait, which completes
        // again if a packet is still readable.
        if (errno == EAGAIN || errno == EINTR) break;
        co_return;
      }
      // 24 is the 4-byte header plus the shortest IPv4 header, 20 bytes. A read of 64 bytes passes
      // on a packet of 60.
      if (n < 24 || header[2] != 0x08 || header[3] != 0x00) continue;
      if (!co_await out.send(Packet(buffer.begin(), buffer.begin() + (n - 4)))) co_return;
    }
  }
}

// Kernel -> stack, in place of the capsule reader: waits for room on the inbound queue.
net::awaitable<void> to_stack_task(rt::Receiver<Packet> rx, rt::Sender<Packet> inbound_tx, Impairment impairment,
                                   std::shared_ptr<BridgeCounters> counters) {
  ImpairedLink link(impairment);
  LinkCounters seen;
  for (;;) {
    auto now = LinkClock::now();
    while (auto packet = link.pop_due(now)) {
      // A full inbound queue suspends the task here, so the middle queue fills in turn and then
      // holds up tun_reader_task in its own send.
      if (!co_await inbound_tx.send(std::move(*packet))) co_return;
      ++counters->to_stack;
    }
    bool open = co_await feed_link(rx, link);
    note_link(link, seen, *counters);
    if (!open) co_return;
  }
}

struct OpenedTun {
  int fd = -1;
  std::string name;
  int error = 0;
};

OpenedTun open_tun() {
  OpenedTun r;
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN;  // with the 4-byte packet-information header
  std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first, because close may overwrite errno.
    r.error = errno;
    ::close(fd);
    return r;
  }
  r.fd = fd;
  // TUNSETIFF writes the chosen name back into ifr, with %d replaced by a number, for example
  // utun0.
  r.name = ifr.ifr_name;
  return r;
}

}  // namespace

Result<std::unique_ptr<TunBridge>> TunBridge::create(const rt::Executor& ex, std::string_view tag, Ipv4 stack_address,
                                                     PacketEnds packets, BridgeConfig config) {
  auto ns = netns::NetNs::create(tag);
  if (!ns) return fail(std::move(ns.error()));
  // Runs inside the namespace because a TUN device is created in the network namespace of the
  // thread that opens it.
  OpenedTun tun = ns->run(open_tun);
  if (tun.fd < 0) return fail(Error::from_errno(tun.error).context("open TUN device"));
  UniqueFd reader_fd(tun.fd);
  // Reader and writer each own a descriptor, so one can close without cutting off the other. The
  // duplicate shares O_NONBLOCK.
  UniqueFd writer_fd(::fcntl(tun.fd, F_DUPFD_CLOEXEC, 0));
  if (writer_fd.get() < 0) return fail(Error::from_errno(errno).context("dup TUN device"));

  std::string peer = config.peer_address.to_string();
  std::string stack = stack_address.to_string();
  if (auto r = ns->ip({"link", "set", "dev", tun.name, "mtu", "1280", "up"}); !r) return fail(std::move(r.error()));
  if (auto r = ns->ip({"addr", "add", peer + "/32", "peer", stack + "/32", "dev", tun.name}); !r)
    return fail(std::move(r.error()));

  std::unique_ptr<TunBridge> bridge(new TunBridge(std::move(*ns), config.peer_address, tun.name));
  auto [mid_tx, mid_rx] = rt::channel<Packet>(1024);
  net::posix::stream_descriptor descriptor(ex, reader_fd.release());
  bridge->tasks_.push_back(
      rt::spawn(ex, to_peer_task(std::move(packets.outbound_rx), std::move(writer_fd), config.to_peer,
                                 packets.tx_blocked, packets.netstack_wake, bridge->counters_)));
  bridge->tasks_.push_back(rt::spawn(ex, tun_reader_task(std::move(descriptor), std::move(mid_tx))));
  bridge->tasks_.push_back(rt::spawn(
      ex, to_stack_task(std::move(mid_rx), std::move(packets.inbound_tx), config.to_stack, bridge->counters_)));
  return bridge;
}

// The tasks own the queue ends, so ending them gives those up. The destructor repeats this call,
// so aborting a finished task must stay harmless.
void TunBridge::close_underlay() {
  for (auto& t : tasks_) t.abort();
}

TunBridge::~TunBridge() { close_underlay(); }

}  // namespace tovra::tunbridge
