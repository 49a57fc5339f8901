// The stack against the Linux kernel over a TUN device.
//
// TunLink makes a network namespace of its own holding a TUN device ("utun%d", with the 4-byte
// packet-information header): the kernel side is 198.18.0.1/24 with MTU 1280, and the stack answers
// as 198.18.0.2 behind the device. The stack runs in this process (StackDriver, a poll loop on the
// TUN fd); kernel TCP sockets opened inside the namespace are the peers. StackDriver can drop and
// reorder packets in both directions from a seed. Used by the kernel tests and the benchmark.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "netns/netns.hpp"
#include "netstack/interface.hpp"
#include "tun/tun_linux.hpp"

namespace tovra::netstack::harness {

inline constexpr Ipv4 kKernelAddress{198, 18, 0, 1};
inline constexpr Ipv4 kStackAddress{198, 18, 0, 2};

class TunLink {
 public:
  static Result<std::unique_ptr<TunLink>> create(std::string_view tag);

  const netns::NetNs& ns() const { return ns_; }
  const cli::LinuxTun& tun() const { return tun_; }
  const std::string& device() const { return tun_.name(); }
  // A listening TCP socket on 198.18.0.1 inside the namespace; the port it got is stored in *port.
  Result<int> listen(uint16_t* port) const;

 private:
  TunLink(netns::NetNs ns, cli::LinuxTun tun) : ns_(std::move(ns)), tun_(std::move(tun)) {}
  netns::NetNs ns_;
  cli::LinuxTun tun_;
};

struct DriverImpairment {
  double loss = 0;     // probability that a packet is dropped (each direction)
  double reorder = 0;  // probability that a packet is held back behind the next 1 to 3 packets
  uint64_t seed = 1;
};

struct DriverStats {
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  uint64_t dropped = 0;
  uint64_t reordered = 0;
  uint64_t write_errors = 0;  // packets the TUN refused
};

// Runs an Interface over the TUN device with wall-clock time.
class StackDriver final : public Device {
 public:
  explicit StackDriver(const cli::LinuxTun& tun, DriverImpairment impairment = {});

  Interface iface;
  SocketSet sockets;

  // Microseconds of the monotonic clock.
  static int64_t clock_us();

  // Repeats: read and ingest what the TUN holds, egress, service(), egress, then wait for the TUN
  // or the stack's next timer. Stops once done() is true (checked after service) or at the
  // deadline (clock_us()); returns whether done() became true.
  bool run(const std::function<void()>& service, const std::function<bool()>& done, int64_t deadline_us);

  const DriverStats& stats() const { return stats_; }

  // Device
  std::size_t mtu() const override { return 1280; }
  TxToken* transmit(StackInstant now) override;

 private:
  struct Held {
    std::vector<uint8_t> packet;
    int countdown;
    int64_t release_at;
  };
  struct Token final : TxToken {
    explicit Token(StackDriver& d) : driver(d) {}
    void consume(std::size_t len, PacketWriter write) override;
    void release() noexcept override {}
    StackDriver& driver;
  };
  enum class Fate { pass, drop, hold };

  Fate fate(std::deque<Held>& held);
  void write_packet(std::span<const uint8_t> packet);
  void ingest(std::span<const uint8_t> packet, int64_t now);
  void pass_one(std::deque<Held>& held, bool inbound, int64_t now);
  void release_due(int64_t now);

  const cli::LinuxTun& tun_;
  DriverImpairment imp_;
  std::mt19937_64 rng_;
  Token token_{*this};
  std::vector<uint8_t> out_packet_;
  std::vector<uint8_t> in_packet_;
  std::deque<Held> held_out_;
  std::deque<Held> held_in_;
  DriverStats stats_;
};

// The byte stream both sides send in the tests: deterministic per seed, checkable at any offset.
void fill_stream(uint64_t seed, uint64_t offset, std::span<uint8_t> out);
// Offset of the first byte that differs from the stream, or -1 when all match.
int64_t check_stream(uint64_t seed, uint64_t offset, std::span<const uint8_t> in);

// One transfer on a stack socket: sends `to_send` stream bytes (then closes its send side when
// asked), and receives and checks the peer's stream until its FIN.
struct StackTransfer {
  SocketHandle handle;
  uint64_t send_seed = 1;
  uint64_t recv_seed = 2;
  uint64_t to_send = 0;
  bool close_after_send = true;
  bool discard_received = false;  // skip the check (benchmark)

  uint64_t sent = 0;
  uint64_t received = 0;
  bool peer_finished = false;  // the peer's FIN arrived and everything was read
  int64_t mismatch_at = -1;    // first offset whose byte was wrong
  bool closed = false;

  // Moves bytes between the socket and the streams.
  void service(TcpSocket& s);
  bool send_done() const { return sent == to_send; }
};

// A kernel-side peer on a blocking socket: writes `to_send` stream bytes and reads until EOF,
// checking what it reads; both directions run at once (a writer thread and the calling thread).
struct KernelTransfer {
  uint64_t send_seed = 2;
  uint64_t recv_seed = 1;
  uint64_t to_send = 0;
  bool check = true;

  uint64_t sent = 0;
  uint64_t received = 0;
  int64_t mismatch_at = -1;
  int read_error = 0;            // errno of a failed read (0: ended by EOF)
  int write_error = 0;           // errno of a failed write
  uint32_t retransmissions = 0;  // the kernel's count for this connection (TCP_INFO)

  // Runs on fd until the peer's EOF and the end of sending; shuts the write side when done.
  void run(int fd);
};

// Accepts one connection on listener (waits at most timeout_ms); -1 on failure.
int accept_one(int listener, int timeout_ms);
// Sets SO_RCVTIMEO and SO_SNDTIMEO so that a stuck test fails instead of hanging.
void set_io_timeout(int fd, int seconds);

}  // namespace tovra::netstack::harness
