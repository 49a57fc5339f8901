/*
 * Puts the stack and the kernel's TCP on two ends of a TUN device and moves checkable data between
 * them. StackDriver::run is the loop that drives the stack: packets read from the device go
 * through fate() into ingest(), while packets the stack emits reach the device through
 * Token::consume(), which applies the same fate(). Held packets wait in one queue per direction
 * until enough others pass or their time runs out. StackTransfer::service is meant to be called
 * from that loop and never waits, whereas KernelTransfer::run blocks and so needs a thread other
 * than the loop's.
 */
#include "tun_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tovra::netstack::harness {

namespace {

// Each step is invertible modulo 2^64, so different inputs give different outputs. Within one seed
// no 8-byte word of the stream repeats, which makes data delivered at the wrong word offset show
// up as a mismatch.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

sockaddr_in to_sockaddr(Ipv4 a, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(a.value());
  return sa;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TunLink

Result<std::unique_ptr<TunLink>> TunLink::create(std::string_view tag) {
  auto ns = TOVRA_TRY(netns::NetNs::create(tag));
  // The kernel replaces %d with a free number, so later steps ask device() for the name.
  // Non-blocking mode is what lets StackDriver::run read until the queue is empty.
  const cli::LinuxTunOptions options{.name = "utun%d", .packet_info = true, .nonblocking = true};
  // Opened inside the namespace because a TUN device belongs to the namespace in which it is
  // created; the descriptor works from outside afterwards.
  auto tun = ns.run([&] { return cli::LinuxTun::open(options); });
  if (!tun) return fail(std::move(tun.error()).context("open the TUN device"));
  std::unique_ptr<TunLink> link(new TunLink(std::move(ns), std::move(*tun)));
  // A longer queue than the TUN default (500) so that the kernel does not lose packets whenever
  // the test process is briefly slow to read.
  TOVRA_TRY(link->ns_.ip({"link", "set", link->device(), "mtu", "1280", "txqueuelen", "4096"}));
  TOVRA_TRY(link->ns_.add_address(link->device(), "198.18.0.1/24"));
  TOVRA_TRY(link->ns_.link_up(link->device()));
  return link;
}

Result<int> TunLink::listen(uint16_t* port) const {
  struct Opened {
    int fd = -1;
    int err = 0;
    uint16_t port = 0;
  };
  // A socket stays in the namespace where it was created, so only the setup has to run inside; the
  // caller can use and must close the descriptor outside. Port 0 lets the kernel choose a free
  // port, which getsockname then reads back.
  Opened o = ns_.run([] {
    Opened r;
    r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.fd < 0) {
      r.err = errno;
      return r;
    }
    int one = 1;
    ::setsockopt(r.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = to_sockaddr(kKernelAddress, 0);
    if (::bind(r.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(r.fd, 16) < 0) {
      // Saved before close(), which may overwrite errno.
      r.err = errno;
      ::close(r.fd);
      r.fd = -1;
      return r;
    }
    socklen_t len = sizeof sa;
    ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    r.port = ntohs(sa.sin_port);
    return r;
  });
  if (o.fd < 0) return fail(Error::from_errno(o.err).context("listen in the namespace"));
  if (port) *port = o.port;
  return o.fd;
}

// ---------------------------------------------------------------------------------------------
// StackDriver

StackDriver::StackDriver(const cli::LinuxTun& tun, DriverImpairment impairment)
    : iface(InterfaceConfig{.random_seed = 0x7590EF39, .mtu = 1280}, StackInstant(clock_us())),
      tun_(tun),
      imp_(impairment),
      rng_(impairment.seed),
      out_packet_(1280),
      in_packet_(65536) {
  // The driver keeps only a reference to the TUN, so the TunLink must outlive it.
  iface.set_address(kStackAddress);
  iface.set_default_route(kKernelAddress);
}

int64_t StackDriver::clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TxToken* StackDriver::transmit(StackInstant) { return &token_; }

StackDriver::Fate StackDriver::fate(std::deque<Held>&) {
  if (imp_.loss <= 0 && imp_.reorder <= 0) return Fate::pass;
  double x = std::uniform_real_distribution<double>(0, 1)(rng_);
  if (x < imp_.loss) return Fate::drop;
  if (x < imp_.loss + imp_.reorder) return Fate::hold;
  return Fate::pass;
}

// The stack writes into the shared out_packet_, so len must not exceed its 1280 bytes, the value
// mtu() reports. A held packet is copied, since the next consume() overwrites the buffer.
void StackDriver::Token::consume(std::size_t len, PacketWriter write) {
  StackDriver& d = driver;
  std::span<uint8_t> packet(d.out_packet_.data(), len);
  write(packet);
  int64_t now = clock_us();
  switch (d.fate(d.held_out_)) {
    case Fate::drop:
      ++d.stats_.dropped;
      return;
    case Fate::hold:
      ++d.stats_.reordered;
      // The countdown is 1 to 3 passing packets. The 2000 µs limit frees a packet that nothing
      // follows, such as the last one of a burst.
      d.held_out_.push_back(
          Held{std::vector<uint8_t>(packet.begin(), packet.end()), 1 + static_cast<int>(d.rng_() % 3), now + 2000});
      return;
    case Fate::pass:
      d.write_packet(packet);
      d.pass_one(d.held_out_, false, now);
      return;
  }
}

void StackDriver::write_packet(std::span<const uint8_t> packet) {
  ++stats_.packets_out;
  if (!tun_.write(packet)) ++stats_.write_errors;
}

void StackDriver::pass_one(std::deque<Held>& held, bool inbound, int64_t now) {
  // One packet went by: held packets move closer to their turn.
  for (std::size_t i = 0; i < held.size();) {
    // Only packets that fate() passes count here; drops, new holds and releases do not. With
    // countdowns 1 and 3, the next passing packet releases the first and leaves the second at 2.
    // After an erase the next entry slides into slot i, so i stays put.
    if (--held[i].countdown <= 0) {
      Held h = std::move(held[i]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      if (inbound)
        ingest(h.packet, now);
      else
        write_packet(h.packet);
    } else {
      ++i;
    }
  }
}

void StackDriver::release_due(int64_t now) {
  // Checking the front is enough: entries are appended with the same delay on a monotonic clock,
  // so release times never decrease along the queue.
  while (!held_out_.empty() && held_out_.front().release_at <= now) {
    write_packet(held_out_.front().packet);
    held_out_.pop_front();
  }
  while (!held_in_.empty() && held_in_.front().release_at <= now) {
    Held h = std::move(held_in_.front());
    held_in_.pop_front();
    ingest(h.packet, now);
  }
}

void StackDriver::ingest(std::span<const uint8_t> packet, int64_t now) {
  ++stats_.packets_in;
  // A reply that ingress returns goes straight to the device, without passing through fate().
  if (auto reply = iface.ingress(StackInstant(now), packet, sockets)) write_packet(*reply);
}

bool StackDriver::run(const std::function<void()>& service, const std::function<bool()>& done, int64_t deadline_us) {
  for (;;) {
    int64_t now = clock_us();
    release_due(now);
    // Drain what waits (ACKs mostly) before sending more, or the queue in the TUN grows into RTT.
    for (int i = 0; i < 1024; ++i) {
      // An empty queue or a read error ends the drain; the bound of 1024 keeps steady traffic from
      // starving egress, service() and the deadline check.
      auto n = tun_.read(in_packet_);
      if (!n) break;
      std::span<const uint8_t> packet(in_packet_.data(), *n);
      switch (fate(held_in_)) {
        case Fate::drop:
          ++stats_.dropped;
          break;
        case Fate::hold:
          ++stats_.reordered;
          held_in_.push_back(
              Held{std::vector<uint8_t>(packet.begin(), packet.end()), 1 + static_cast<int>(rng_() % 3), now + 2000});
          break;
        case Fate::pass:
          ingest(packet, now);
          pass_one(held_in_, true, now);
          break;
      }
    }
    while (iface.egress(StackInstant(now), *this, sockets)) {
    }
    service();
    // service() may have taken time, so the clock is read again; the second egress sends what it
    // queued before the loop waits.
    now = clock_us();
    while (iface.egress(StackInstant(now), *this, sockets)) {
    }
    if (done()) return true;
    if (now >= deadline_us) return false;

    // Sleeps at most 5 ms, so done(), the deadline and service() are revisited even when no packet
    // arrives. An overdue held packet makes the wait 0 and skips poll.
    int64_t wait_us = 5'000;
    if (auto d = iface.poll_delay(StackInstant(now), sockets)) wait_us = std::min<int64_t>(wait_us, d->count());
    for (auto* held : {&held_out_, &held_in_})
      for (auto& h : *held) wait_us = std::min(wait_us, std::max<int64_t>(h.release_at - now, 0));
    if (wait_us > 0) {
      pollfd p{tun_.fd(), POLLIN, 0};
      // poll counts milliseconds: round up so a timer is not spun on.
      ::poll(&p, 1, static_cast<int>((wait_us + 999) / 1000));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Streams

void fill_stream(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  std::size_t i = 0;
  uint64_t word_index = offset / 8;
  std::size_t skip = offset % 8;
  while (i < out.size()) {
    uint64_t w = mix(seed * 0x100000001b3ull ^ word_index);
    uint8_t bytes[8];
    std::memcpy(bytes, &w, 8);
    std::size_t n = std::min<std::size_t>(8 - skip, out.size() - i);
    std::memcpy(out.data() + i, bytes + skip, n);
    i += n;
    skip = 0;
    ++word_index;
  }
}

int64_t check_stream(uint64_t seed, uint64_t offset, std::span<const uint8_t> in) {
  uint8_t expected[4096];
  for (std::size_t done = 0; done < in.size();) {
    std::size_t n = std::min(sizeof expected, in.size() - done);
    fill_stream(seed, offset + done, std::span<uint8_t>(expected, n));
    // The byte-by-byte search runs only in a block already known to differ; the result is a
    // position in the whole stream, not in `in`.
    if (std::memcmp(expected, in.data() + done, n) != 0) {
      for (std::size_t k = 0; k < n; ++k)
        if (expected[k] != in[done + k]) return static_cast<int64_t>(offset + done + k);
    }
    done += n;
  }
  return -1;
}

void StackTransfer::service(TcpSocket& s) {
  // Receive everything ready.
  for (;;) {
    auto span = s.recv_peek();
    if (span.empty()) break;
    // Checking stops at the first mismatch so mismatch_at keeps the earliest offset, but bytes are
    // still consumed and counted.
    if (!discard_received && mismatch_at < 0) {
      int64_t bad = check_stream(recv_seed, received, span);
      if (bad >= 0) mismatch_at = bad;
    }
    received += span.size();
    s.recv_consume(span.size());
  }
  // may_recv() alone does not prove a FIN, so the handshake states and closed are excluded.
  if (!s.may_recv() && s.recv_queue() == 0 && s.state() != TcpState::syn_sent && s.state() != TcpState::syn_received &&
      s.state() != TcpState::closed)
    peer_finished = true;
  // Send what fits.
  uint8_t chunk[65536];
  // Bytes are regenerated from `sent` on each call, so whatever send() did not take needs no
  // buffering and is produced again next time.
  while (sent < to_send && s.send_free() > 0) {
    std::size_t n = std::min<uint64_t>({sizeof chunk, to_send - sent, s.send_free()});
    fill_stream(send_seed, sent, std::span<uint8_t>(chunk, n));
    std::size_t taken = s.send(std::span<const uint8_t>(chunk, n));
    sent += taken;
    if (taken < n) break;
  }
  // If the handshake is still under way, closing is left to a later call; `closed` keeps it from
  // happening twice. With to_send at 0 this closes as soon as the connection is established.
  if (sent == to_send && close_after_send && !closed &&
      (s.state() == TcpState::established || s.state() == TcpState::close_wait)) {
    s.close();
    closed = true;
  }
}

void KernelTransfer::run(int fd) {
  // The writer touches only sent and write_error, the calling thread only the receive fields, so
  // no lock is needed; read the results after run() returns. Sending and receiving at once avoids
  // a deadlock in which both peers wait with full buffers.
  std::thread writer([&] {
    std::vector<uint8_t> buf(256 * 1024);
    while (sent < to_send) {
      std::size_t n = std::min<uint64_t>(buf.size(), to_send - sent);
      fill_stream(send_seed, sent, std::span<uint8_t>(buf.data(), n));
      std::size_t off = 0;
      while (off < n) {
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that
        // would end the test process.
        ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno == EINTR) continue;
          write_error = errno;
          return;
        }
        off += static_cast<std::size_t>(w);
        sent += static_cast<uint64_t>(w);
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (n == 0) break;
    if (check && mismatch_at < 0) {
      int64_t bad =
          check_stream(recv_seed, received, std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (bad >= 0) mismatch_at = bad;
    }
    received += static_cast<uint64_t>(n);
  }
  writer.join();
  // Read after the join, so the count includes retransmissions made while the writer was still
  // sending.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) retransmissions = info.tcpi_total_retrans;
}

int accept_one(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give -1. The caller owns the accepted descriptor.
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void set_io_timeout(int fd, int seconds) {
  // An expired timeout makes recv or send fail with EAGAIN, which KernelTransfer::run stores as
  // read_error or write_error. Zero seconds means no timeout.
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace tovra::netstack::harness
