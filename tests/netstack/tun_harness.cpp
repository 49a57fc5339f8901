#include "tun_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tovra::netstack::harness {

namespace {

constexpr std::size_t pi_len = 4;  // struct tun_pi: flags (host order), protocol (big endian)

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
  struct Opened {
    int fd = -1;
    int err = 0;
    std::string name;
  };
  Opened opened = ns.run([] {
    Opened o;
    o.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (o.fd < 0) {
      o.err = errno;
      return o;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN;  // with the packet-information header
    std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
    if (::ioctl(o.fd, TUNSETIFF, &ifr) < 0) {
      o.err = errno;
      ::close(o.fd);
      o.fd = -1;
      return o;
    }
    o.name = ifr.ifr_name;
    return o;
  });
  if (opened.fd < 0) return fail(Error::from_errno(opened.err).context("open the TUN device"));
  std::unique_ptr<TunLink> link(new TunLink(std::move(ns), opened.fd, opened.name));
  int flags = ::fcntl(link->tun_fd_, F_GETFL);
  ::fcntl(link->tun_fd_, F_SETFL, flags | O_NONBLOCK);
  // A longer queue than the TUN default (500) so that the kernel does not lose packets whenever
  // the test process is briefly slow to read.
  TOVRA_TRY(link->ns_.ip({"link", "set", link->device_, "mtu", "1280", "txqueuelen", "4096"}));
  TOVRA_TRY(link->ns_.add_address(link->device_, "198.18.0.1/24"));
  TOVRA_TRY(link->ns_.link_up(link->device_));
  return link;
}

TunLink::~TunLink() {
  if (tun_fd_ >= 0) ::close(tun_fd_);
}

Result<int> TunLink::listen(uint16_t* port) const {
  struct Opened {
    int fd = -1;
    int err = 0;
    uint16_t port = 0;
  };
  Opened o = ns_.run([] {
    Opened r;
    r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.fd < 0) {
      r.err = errno;
      return r;
    }
    int one = 1;
    ::setsockopt(r.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = to_sockaddr(kernel_address, 0);
    if (::bind(r.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(r.fd, 16) < 0) {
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

StackDriver::StackDriver(int tun_fd, Impairment impairment)
    : iface(InterfaceConfig{.random_seed = 0x7590EF39, .mtu = 1280}, Instant(clock_us())),
      fd_(tun_fd),
      imp_(impairment),
      rng_(impairment.seed),
      out_frame_(pi_len + 1280),
      in_frame_(pi_len + 65536) {
  iface.set_address(stack_address);
  iface.set_default_route(kernel_address);
}

int64_t StackDriver::clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TxToken* StackDriver::transmit(Instant) { return &token_; }

StackDriver::Fate StackDriver::fate(std::deque<Held>&) {
  if (imp_.loss <= 0 && imp_.reorder <= 0) return Fate::pass;
  double x = std::uniform_real_distribution<double>(0, 1)(rng_);
  if (x < imp_.loss) return Fate::drop;
  if (x < imp_.loss + imp_.reorder) return Fate::hold;
  return Fate::pass;
}

void StackDriver::Token::consume(std::size_t len, PacketWriter write) {
  StackDriver& d = driver;
  uint8_t* f = d.out_frame_.data();
  f[0] = f[1] = 0;
  f[2] = 0x08;  // IPv4
  f[3] = 0x00;
  write(std::span<uint8_t>(f + pi_len, len));
  std::span<const uint8_t> frame(f, pi_len + len);
  int64_t now = clock_us();
  switch (d.fate(d.held_out_)) {
    case Fate::drop:
      ++d.stats_.dropped;
      return;
    case Fate::hold:
      ++d.stats_.reordered;
      d.held_out_.push_back(
          Held{std::vector<uint8_t>(frame.begin(), frame.end()), 1 + static_cast<int>(d.rng_() % 3), now + 2000});
      return;
    case Fate::pass:
      d.write_frame(frame);
      d.pass_one(d.held_out_, false, now);
      return;
  }
}

void StackDriver::write_frame(std::span<const uint8_t> frame) {
  ++stats_.packets_out;
  for (;;) {
    ssize_t n = ::write(fd_, frame.data(), frame.size());
    if (n >= 0) return;
    if (errno != EINTR) {
      ++stats_.write_errors;
      return;
    }
  }
}

void StackDriver::pass_one(std::deque<Held>& held, bool inbound, int64_t now) {
  // One packet went by: held packets move closer to their turn.
  for (std::size_t i = 0; i < held.size();) {
    if (--held[i].countdown <= 0) {
      Held h = std::move(held[i]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      if (inbound)
        ingest(std::span<const uint8_t>(h.frame).subspan(pi_len), now);
      else
        write_frame(h.frame);
    } else {
      ++i;
    }
  }
}

void StackDriver::release_due(int64_t now) {
  while (!held_out_.empty() && held_out_.front().release_at <= now) {
    write_frame(held_out_.front().frame);
    held_out_.pop_front();
  }
  while (!held_in_.empty() && held_in_.front().release_at <= now) {
    Held h = std::move(held_in_.front());
    held_in_.pop_front();
    ingest(std::span<const uint8_t>(h.frame).subspan(pi_len), now);
  }
}

void StackDriver::ingest(std::span<const uint8_t> packet, int64_t now) {
  ++stats_.packets_in;
  if (auto reply = iface.ingress(Instant(now), packet, sockets)) {
    uint8_t* f = out_frame_.data();
    f[0] = f[1] = 0;
    f[2] = 0x08;
    f[3] = 0x00;
    std::memcpy(f + pi_len, reply->data(), reply->size());
    write_frame(std::span<const uint8_t>(f, pi_len + reply->size()));
  }
}

bool StackDriver::run(const std::function<void()>& service, const std::function<bool()>& done, int64_t deadline_us) {
  for (;;) {
    int64_t now = clock_us();
    release_due(now);
    // Drain what waits (ACKs mostly) before sending more, or the queue in the TUN grows into RTT.
    for (int i = 0; i < 1024; ++i) {
      ssize_t n = ::read(fd_, in_frame_.data(), in_frame_.size());
      if (n < 0) break;
      if (n < static_cast<ssize_t>(pi_len) || in_frame_[2] != 0x08 || in_frame_[3] != 0x00) continue;  // not IPv4
      std::span<const uint8_t> packet(in_frame_.data() + pi_len, static_cast<std::size_t>(n) - pi_len);
      switch (fate(held_in_)) {
        case Fate::drop:
          ++stats_.dropped;
          break;
        case Fate::hold:
          ++stats_.reordered;
          held_in_.push_back(Held{std::vector<uint8_t>(in_frame_.begin(), in_frame_.begin() + n),
                                  1 + static_cast<int>(rng_() % 3), now + 2000});
          break;
        case Fate::pass:
          ingest(packet, now);
          pass_one(held_in_, true, now);
          break;
      }
    }
    while (iface.egress(Instant(now), *this, sockets)) {
    }
    service();
    now = clock_us();
    while (iface.egress(Instant(now), *this, sockets)) {
    }
    if (done()) return true;
    if (now >= deadline_us) return false;

    int64_t wait_us = 5'000;
    if (auto d = iface.poll_delay(Instant(now), sockets)) wait_us = std::min<int64_t>(wait_us, d->count());
    for (auto* held : {&held_out_, &held_in_})
      for (auto& h : *held) wait_us = std::min(wait_us, std::max<int64_t>(h.release_at - now, 0));
    if (wait_us > 0) {
      pollfd p{fd_, POLLIN, 0};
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
    if (!discard_received && mismatch_at < 0) {
      int64_t bad = check_stream(recv_seed, received, span);
      if (bad >= 0) mismatch_at = bad;
    }
    received += span.size();
    s.recv_consume(span.size());
  }
  if (!s.may_recv() && s.recv_queue() == 0 && s.state() != TcpState::syn_sent && s.state() != TcpState::syn_received &&
      s.state() != TcpState::closed)
    peer_finished = true;
  // Send what fits.
  uint8_t chunk[65536];
  while (sent < to_send && s.send_free() > 0) {
    std::size_t n = std::min<uint64_t>({sizeof chunk, to_send - sent, s.send_free()});
    fill_stream(send_seed, sent, std::span<uint8_t>(chunk, n));
    std::size_t taken = s.send(std::span<const uint8_t>(chunk, n));
    sent += taken;
    if (taken < n) break;
  }
  if (sent == to_send && close_after_send && !closed &&
      (s.state() == TcpState::established || s.state() == TcpState::close_wait)) {
    s.close();
    closed = true;
  }
}

void KernelTransfer::run(int fd) {
  std::thread writer([&] {
    std::vector<uint8_t> buf(256 * 1024);
    while (sent < to_send) {
      std::size_t n = std::min<uint64_t>(buf.size(), to_send - sent);
      fill_stream(send_seed, sent, std::span<uint8_t>(buf.data(), n));
      std::size_t off = 0;
      while (off < n) {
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
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) retransmissions = info.tcpi_total_retrans;
}

int accept_one(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void set_io_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace tovra::netstack::harness
