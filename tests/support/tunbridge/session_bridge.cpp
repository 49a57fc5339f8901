/*
 * Joins a session's packet queues to a TUN device in a fresh network namespace, so the kernel
 * there acts as the remote side. make_test_session builds a session and returns the other ends of
 * its queues, which SessionBridge::create takes over. It starts three tasks: to_peer_task unpacks
 * outbound capsules and writes them to the device, while tun_reader_task and to_stack_task bring
 * packets back through a bounded channel. Each direction has its own ImpairedLink, and both add to
 * one set of counters.
 */
#include "tunbridge/session_bridge.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "masque/capsule.hpp"
#include "tun/tun_linux.hpp"

namespace tovra::tunbridge {

namespace net = boost::asio;

namespace {
// Stands in for the session's tasks: waits for the stop signal, as the stop watcher does.
net::awaitable<void> wait_for_stop(rt::WatchReceiver<bool> stop_rx) { co_await stop_rx.changed(); }
}  // namespace

std::vector<Packet> unpack_capsules(ByteView batch) {
  std::vector<Packet> packets;
  while (!batch.empty()) {
    auto parsed = parse_capsule(batch);
    const auto* capsule = std::get_if<Capsule>(&parsed);
    // Anything but a complete capsule ends the loop, and the packets found so far are still
    // returned.
    if (!capsule) break;
    const ByteView payload = batch.subspan(capsule->header_len, static_cast<std::size_t>(capsule->payload_len));
    // The payload is copied, so the packets stay valid after the batch is gone.
    packets.emplace_back(payload.begin(), payload.end());
    batch = batch.subspan(capsule->total_len());
  }
  return packets;
}

std::optional<Packet> SentPackets::try_next() {
  // Empties the whole queue before handing out one packet. From a batch of three, the first is
  // returned and the other two wait in unpacked_ for later calls, in order.
  while (auto batch = outbound_->take()) {
    for (Packet& p : unpack_capsules(batch->span())) unpacked_.push_back(std::move(p));
  }
  if (unpacked_.empty()) return std::nullopt;
  Packet p = std::move(unpacked_.front());
  unpacked_.pop_front();
  return p;
}

net::awaitable<std::optional<Packet>> SentPackets::next(std::chrono::milliseconds limit) {
  // Fixed once, so wakeups that bring no packet do not extend the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto p = try_next()) co_return p;
    auto r = co_await rt::select_biased(rt::on_notified(outbound_->ready()), rt::on_deadline(deadline));
    // One last look, so a packet that arrived together with the deadline is not missed.
    if (r.index() == 1) co_return try_next();
  }
}

// The session and the returned PacketEnds share the outbound queue, the wake signal and the
// blocked flag, so a change on one side is seen on the other. The inbound channel is split: the
// session gets the receiver and the test the sender.
TestSession make_test_session(const rt::Executor& ex, Ipv4 local_ipv4) {
  auto outbound = std::make_shared<OutboundCapsules>(kOutboundQueueSlots);
  auto [in_tx, in_rx] = rt::channel<Packet>(kInboundQueueSlots);
  auto [stop_tx, stop_rx] = rt::watch_channel<bool>(false);
  auto wake = std::make_shared<rt::Notify>();
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<rt::Notify>();
  MasqueSession session{
      .sni = "edge.test",
      .outbound = outbound,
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
  // The session was built with an empty task list; it now gets one running task that lasts until
  // the stop signal.
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.push_back(rt::spawn(ex, wait_for_stop(stop_rx)));
  session.tasks = SessionTasks(stop_tx, std::move(tasks));
  return TestSession{
      .session = std::move(session),
      .packets =
          PacketEnds{
              .outbound = outbound, .inbound_tx = std::move(in_tx), .netstack_wake = wake, .tx_blocked = blocked},
      .probe_request = probe,
      .stop_rx = std::move(stop_rx),
  };
}

namespace {

// Adds only the growth since the last call, because both directions add to the same totals. If
// seen.dropped is 3 and the link now reports 5, counters.dropped rises by 2.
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
  if (auto due = link.next_due()) {
    auto r = co_await rt::select_biased(rt::on_recv(rx), rt::on_deadline(*due));
    // The due time came first: nothing is pushed, and the caller goes on to pop the due packets.
    if (r.index() == 1) co_return true;
    first = std::move(std::get<0>(r));
  } else {
    first = co_await rx.recv();
  }
  if (!first) co_return false;
  auto now = LinkClock::now();
  link.push(now, std::move(*first));
  // Takes at most 256 packets a round, counting the first, so a busy sender cannot keep the caller
  // from delivering. They share one timestamp, and the link keeps arrival order for equal due
  // times.
  for (int i = 0; i < 255; ++i) {
    auto more = rx.try_recv();
    if (!more) break;
    link.push(now, std::move(*more));
  }
  co_return true;
}

// Stack -> kernel, in place of the datagram writer: takes the batches, and after every round clears tx_blocked
// and wakes the stack. Closes the outbound capsules when it ends (or is aborted), as the writer does.
net::awaitable<void> to_peer_task(std::shared_ptr<OutboundCapsules> outbound, cli::LinuxTun tun, Impairment impairment,
                                  std::shared_ptr<std::atomic<bool>> tx_blocked, std::shared_ptr<rt::Notify> wake,
                                  std::shared_ptr<BridgeCounters> counters) {
  // Closes first and wakes second, so a stack that was waiting finds the queue already closed. The
  // references stay valid because the coroutine's parameters outlive its locals.
  struct CloseOnExit {
    OutboundCapsules& outbound;
    rt::Notify& wake;
    ~CloseOnExit() {
      outbound.close();
      wake.notify_one();
    }
  } on_exit{*outbound, *wake};
  ImpairedLink link(impairment);
  LinkCounters seen;
  for (;;) {
    auto now = LinkClock::now();
    while (auto packet = link.pop_due(now)) {
      // Only successful writes are counted; a packet the device refuses is dropped without a
      // retry.
      if (tun.write(*packet)) ++counters->to_peer;
    }
    if (auto due = link.next_due()) {
      auto r = co_await rt::select_biased(rt::on_notified(outbound->ready()), rt::on_deadline(*due));
      (void)r;
    } else {
      co_await outbound->ready().notified();
    }
    // Read again because the wait above may have been long, and the link's delay has to count from
    // now.
    now = LinkClock::now();
    while (auto batch = outbound->take()) {
      for (Packet& p : unpack_capsules(batch->span())) link.push(now, std::move(p));
    }
    note_link(link, seen, *counters);
    // The exchange reads and clears the flag in one step, so a block reported at the same moment
    // is not lost. It follows the take loop, when the queue has room again.
    if (tx_blocked->exchange(false)) wake->notify_one();
  }
}

// Reads the TUN device (non-blocking) and queues every IPv4 packet.
net::awaitable<void> tun_reader_task(cli::LinuxTun tun, rt::Sender<Packet> out) {
  // Waits on the device's descriptor without owning it.
  struct Readiness {
    net::posix::stream_descriptor waiter;
    // The descriptor belongs to tun, and stream_descriptor would close it on destruction, so it is
    // released first.
    ~Readiness() { waiter.release(); }
  };
  const rt::Executor ex = co_await net::this_coro::executor;
  Readiness ready{net::posix::stream_descriptor(ex, tun.fd())};
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    co_await ready.waiter.async_wait(net::posix::descriptor_base::wait_read, net::use_awaitable);
    // One readiness event may stand for many packets, so the device is read until it would block.
    for (;;) {
      auto n = tun.read(buffer);
      if (!n) {
        if (n.error().kind() == IoKind::would_block) break;
        co_return;
      }
      Packet packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      // Waits while the channel is full, which pauses reading from the device; false means the
      // receiving side is gone.
      if (!co_await out.send(std::move(packet))) co_return;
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
      if (!co_await inbound_tx.send(std::move(*packet))) co_return;
      ++counters->to_stack;
    }
    bool open = co_await feed_link(rx, link);
    note_link(link, seen, *counters);
    if (!open) co_return;
  }
}

}  // namespace

Result<std::unique_ptr<SessionBridge>> SessionBridge::create(const rt::Executor& ex, std::string_view tag,
                                                             Ipv4 stack_address, PacketEnds packets,
                                                             SessionBridgeConfig config) {
  auto ns = netns::NetNs::create(tag);
  if (!ns) return fail(std::move(ns.error()));
  const cli::LinuxTunOptions options{.name = "utun%d", .packet_info = true, .nonblocking = true};
  // Opened inside the namespace so that the interface belongs to it; the tasks can then use the
  // descriptor from outside.
  auto tun = ns->run([&] { return cli::LinuxTun::open(options); });
  if (!tun) return fail(std::move(tun.error()).context("open TUN device"));
  // The writing and reading tasks each own a tun object, so the device needs a second handle.
  auto writer = tun->duplicate();
  if (!writer) return fail(std::move(writer.error()));

  std::string peer = config.peer_address.to_string();
  std::string stack = stack_address.to_string();
  const std::string device = tun->name();
  if (auto r = ns->ip({"link", "set", "dev", device, "mtu", "1280", "up"}); !r) return fail(std::move(r.error()));
  // The peer address becomes the kernel's own end and the stack address the far end, so packets
  // for the stack are routed into this device.
  if (auto r = ns->ip({"addr", "add", peer + "/32", "peer", stack + "/32", "dev", device}); !r)
    return fail(std::move(r.error()));

  // Every step that can fail comes before this, so an early return leaves no task running.
  std::unique_ptr<SessionBridge> bridge(new SessionBridge(std::move(*ns), config.peer_address, device));
  auto [mid_tx, mid_rx] = rt::channel<Packet>(1024);
  bridge->tasks_.push_back(rt::spawn(ex, to_peer_task(std::move(packets.outbound), std::move(*writer), config.to_peer,
                                                      packets.tx_blocked, packets.netstack_wake, bridge->counters_)));
  bridge->tasks_.push_back(rt::spawn(ex, tun_reader_task(std::move(*tun), std::move(mid_tx))));
  bridge->tasks_.push_back(rt::spawn(
      ex, to_stack_task(std::move(mid_rx), std::move(packets.inbound_tx), config.to_stack, bridge->counters_)));
  return bridge;
}

// Aborting to_peer_task also runs its exit guard, which closes the outbound queue and wakes the
// stack. The handles stay in tasks_, so the destructor aborts them again after an explicit call.
void SessionBridge::close_underlay() {
  for (auto& t : tasks_) t.abort();
}

SessionBridge::~SessionBridge() { close_underlay(); }

}  // namespace tovra::tunbridge
