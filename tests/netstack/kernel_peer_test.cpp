// The stack against the Linux kernel's TCP over a TUN device in a namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "netstack/checksum.hpp"
#include "tun_harness.hpp"
#include "root/needs_root.hpp"

namespace tovra::netstack::harness {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Each test gets a fresh link and kernel listener. The test thread drives the stack through
// StackDriver::run, while the kernel side uses blocking sockets on threads of its own. Results
// from those threads are read only after join.
class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRA_NEEDS_ROOT("network namespaces");
    auto l = TunLink::create("nstack");
    ASSERT_TRUE(l.has_value()) << l.error().one_line();
    link = std::move(*l);
    auto fd = link->listen(&port);
    ASSERT_TRUE(fd.has_value()) << fd.error().one_line();
    // Set only once everything before it has worked. If SetUp stops early, listener stays -1 and
    // TearDown closes nothing.
    listener = *fd;
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
  }

  // A stack socket with the pump's buffer sizes, connecting to the kernel's listener.
  SocketHandle open(StackDriver& d, uint16_t local_port, uint16_t to_port = 0) {
    // The first size is the receive buffer, the second the send buffer. The socket is moved into
    // the driver's set after connecting, so tests keep only the handle and look the socket up on
    // each use.
    TcpSocket s(1 * MiB, 512 * 1024);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(s.connect(d.iface, kKernelAddress, to_port ? to_port : port, local_port).has_value());
    return d.sockets.add(std::move(s));
  }

  // An absolute time in microseconds on the driver's own clock: 20 seconds adds 20'000'000. The LL
  // constant makes the multiplication 64-bit.
  static int64_t deadline_in(int seconds) { return StackDriver::clock_us() + seconds * 1'000'000LL; }

  // Both ways at once on `streams` connections, each moving `bytes` per direction.
  void bulk(DriverImpairment imp, int streams, uint64_t bytes, int seconds) {
    StackDriver d(link->tun(), imp);
    std::vector<StackTransfer> ours(streams);
    // Sized before any thread starts and not resized afterwards, since the threads hold references
    // into it. Each thread works on the one element its connection maps to.
    std::vector<KernelTransfer> theirs(streams);
    std::vector<std::thread> peers;
    for (int i = 0; i < streams; ++i) {
      ours[i].handle = open(d, uint16_t(40000 + i));
      ours[i].to_send = bytes;
      // The seeds cross over: for stream 2 we send with 102 and the kernel side expects 102, while
      // it sends with 202 and we expect 202. Distinct seeds also expose bytes that end up in the
      // wrong stream.
      ours[i].send_seed = 100 + i;
      ours[i].recv_seed = 200 + i;
      theirs[i].to_send = bytes;
      theirs[i].send_seed = 200 + i;
      theirs[i].recv_seed = 100 + i;
    }
    for (int i = 0; i < streams; ++i) {
      // The capture is by reference and the loop goes on changing i, so the thread must not read
      // i. It works out its stream from the connection instead.
      peers.emplace_back([&] {
        int fd = accept_one(listener, 10'000);
        if (fd < 0) return;
        // Connections arrive in any order: the stack's port tells which stream this is.
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        // Undoes the port choice made in open above: a peer port of 40002 is stream 2. Any port
        // outside the range is closed unused.
        int index = ntohs(peer.sin_port) - 40000;
        if (index < 0 || index >= streams) return (void)::close(fd);
        // Five seconds beyond the driver's deadline, so that the driver gives up first and the
        // join below still comes to an end.
        set_io_timeout(fd, seconds + 5);
        theirs[index].run(fd);
        ::close(fd);
      });
    }
    auto start = std::chrono::steady_clock::now();
    // The first callback moves data between the sockets and the transfers, the second tells when
    // to stop. The result is false when the deadline came first.
    bool finished = d.run(
        [&] {
          for (auto& t : ours) t.service(d.sockets.get(t.handle));
        },
        [&] {
          for (auto& t : ours) {
            auto st = d.sockets.get(t.handle).state();
            // Both sides close on their own, so either may be first. By TCP's rules the side that
            // closes first ends in time_wait and the other in closed, hence both states count as
            // finished.
            if (!(t.peer_finished && t.send_done() && (st == TcpState::closed || st == TcpState::time_wait)))
              return false;
          }
          return true;
        },
        deadline_in(seconds));
    // Taken before the joins, so that waiting for the threads does not lower the printed rate.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Joining comes before any look at theirs: the threads write those fields without a lock. It
    // also has to happen before the vector goes away, because destroying a joinable std::thread
    // ends the program.
    for (auto& p : peers) p.join();
    EXPECT_TRUE(finished) << "transfer did not finish in " << seconds << " s";
    for (int i = 0; i < streams; ++i) {
      const TcpSocket& s = d.sockets.get(ours[i].handle);
      EXPECT_EQ(ours[i].received, bytes) << "stream " << i;
      // -1 means no wrong byte was seen. The count alone would not notice damaged or swapped data.
      EXPECT_EQ(ours[i].mismatch_at, -1) << "stream " << i;
      EXPECT_EQ(theirs[i].received, bytes) << "stream " << i;
      EXPECT_EQ(theirs[i].mismatch_at, -1) << "stream " << i;
      EXPECT_EQ(theirs[i].read_error, 0) << std::strerror(theirs[i].read_error);
      EXPECT_EQ(theirs[i].write_error, 0) << std::strerror(theirs[i].write_error);
      const TcpStats& st = s.stats();
      // These figures are for the reader of the log; no expectation depends on them.
      std::printf(
          "[ figures  ] stream %d: %.2f s; stack resent %llu (spurious %llu, timeouts %llu, recoveries %llu, "
          "probes %llu); kernel resent %u (we got %llu twice)\n",
          i, secs, (unsigned long long)st.retransmitted_segments, (unsigned long long)st.spurious_retransmissions,
          (unsigned long long)st.timeouts, (unsigned long long)st.fast_recoveries,
          (unsigned long long)st.tail_loss_probes, theirs[i].retransmissions,
          (unsigned long long)st.duplicate_segments);
    }
    auto ls = link->ns().link_stats(link->device());
    // The rate is for one direction, summed over the streams: 64 MiB on one stream in 2 s gives
    // about 268.4 Mbit/s. Link counters that could not be read are printed as 0.
    std::printf(
        "[ figures  ] %.1f Mbit/s each way in total; harness dropped %llu, reordered %llu, write errors %llu; "
        "TUN rx_dropped %llu tx_dropped %llu\n",
        double(bytes) * streams * 8 / secs / 1e6, (unsigned long long)d.stats().dropped,
        (unsigned long long)d.stats().reordered, (unsigned long long)d.stats().write_errors,
        ls ? (unsigned long long)ls->rx_dropped : 0ull, ls ? (unsigned long long)ls->tx_dropped : 0ull);
  }

  std::unique_ptr<TunLink> link;
  int listener = -1;
  uint16_t port = 0;
};

TEST_F(KernelPeer, BulkBothWaysIsByteExact) { bulk({}, 1, 64 * MiB, 20); }

TEST_F(KernelPeer, BulkBothWaysSurvivesLossAndReordering) {
  // 2 percent loss and 5 percent reordering, with the same size and deadline as the run without
  // them.
  bulk({.loss = 0.02, .reorder = 0.05, .seed = 42}, 1, 64 * MiB, 20);
}

// Four streams on stack ports 40000 to 40003, 32 MiB per direction in total.
TEST_F(KernelPeer, SeveralStreamsAtOnce) { bulk({.loss = 0.005, .reorder = 0.01, .seed = 7}, 4, 8 * MiB, 20); }

TEST_F(KernelPeer, PeerClosesAndWeKeepSending) {
  StackDriver d(link->tun());
  // Nothing to send and no close keeps our direction open while the kernel finishes its own. A
  // to_send of 0 also marks that the answer has not started yet.
  StackTransfer ours{.handle = open(d, 40100), .send_seed = 5, .recv_seed = 6, .to_send = 0, .close_after_send = false};
  KernelTransfer theirs{.send_seed = 6, .recv_seed = 5, .to_send = 1 * MiB};
  // The kernel sends 1 MiB and closes its side first; only then does our side answer with 1 MiB.
  std::thread peer([&] {
    int fd = accept_one(listener, 10'000);
    if (fd < 0) return;
    set_io_timeout(fd, 15);
    theirs.run(fd);
    ::close(fd);
  });
  bool in_close_wait = false;
  bool ok = d.run(
      [&] {
        TcpSocket& s = d.sockets.get(ours.handle);
        // close_wait says the kernel's FIN has arrived, and the byte count says its data has been
        // read out too. Once to_send is set the condition is false, so the answer is queued only
        // once.
        if (s.state() == TcpState::close_wait && ours.received == 1 * MiB && ours.to_send == 0) {
          in_close_wait = true;
          ours.to_send = 1 * MiB;
          // The close from close_wait leads through last_ack to closed. That is why the stop
          // condition below accepts closed alone: time_wait belongs to the kernel, which closed
          // first.
          ours.close_after_send = true;
        }
        ours.service(s);
      },
      [&] { return ours.send_done() && d.sockets.get(ours.handle).state() == TcpState::closed; }, deadline_in(15));
  peer.join();
  EXPECT_TRUE(ok);
  // Shows that the answer really began in the half-closed state.
  EXPECT_TRUE(in_close_wait);
  EXPECT_EQ(ours.received, 1 * MiB);
  EXPECT_EQ(ours.mismatch_at, -1);
  EXPECT_EQ(theirs.received, 1 * MiB);
  EXPECT_EQ(theirs.mismatch_at, -1);
}

TEST_F(KernelPeer, PeerResetClosesTheSocket) {
  StackDriver d(link->tun());
  StackTransfer ours{.handle = open(d, 40200), .send_seed = 5, .recv_seed = 6, .to_send = 0};
  // Written by the peer thread and polled by the driver's callback, hence atomic. It stays false
  // if accept fails, so the run then ends at its deadline and the test fails.
  std::atomic<bool> reset_sent = false;
  std::thread peer([&] {
    int fd = accept_one(listener, 10'000);
    if (fd < 0) return;
    std::vector<uint8_t> buf(100'000);
    fill_stream(6, 0, buf);
    ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    // Gives the bytes time to reach the stack. A close with zero linger discards what the kernel
    // has not sent yet, and the test expects all 100'000 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    linger lg{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    reset_sent = true;
  });
  bool ok =
      d.run([&] { ours.service(d.sockets.get(ours.handle)); },
            [&] { return reset_sent && d.sockets.get(ours.handle).state() == TcpState::closed; }, deadline_in(10));
  peer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(ours.mismatch_at, -1);
  EXPECT_EQ(ours.received, 100'000u);
}

TEST_F(KernelPeer, OurAbortMidTransferResetsTheKernelSocket) {
  StackDriver d(link->tun());
  // Both directions get 64 MiB but the abort comes soon after 4 MiB, so each still has plenty left
  // to move.
  StackTransfer ours{
      .handle = open(d, 40300), .send_seed = 5, .recv_seed = 6, .to_send = 64 * MiB, .close_after_send = false};
  KernelTransfer theirs{.send_seed = 6, .recv_seed = 5, .to_send = 64 * MiB};
  std::atomic<bool> peer_done = false;
  std::thread peer([&] {
    int fd = accept_one(listener, 10'000);
    if (fd >= 0) {
      set_io_timeout(fd, 15);
      theirs.run(fd);
      ::close(fd);
    }
    // Set on the failed accept path too, so that the second run below need not wait for its
    // deadline.
    peer_done = true;
  });
  bool aborted = false;
  d.run(
      [&] {
        TcpSocket& s = d.sockets.get(ours.handle);
        // Waits for both directions, so the abort hits a connection that is sending and receiving.
        if (!aborted && ours.sent >= 4 * MiB && ours.received >= 4 * MiB) {
          s.abort();
          aborted = true;
          // The state must change within abort itself, before another packet is handled.
          EXPECT_EQ(s.state(), TcpState::closed);
        }
        if (!aborted) ours.service(s);
      },
      [&] { return aborted; }, deadline_in(15));
  // Keep answering (with resets from the interface) until the kernel side has given up.
  d.run([] {}, [&] { return peer_done.load(); }, deadline_in(10));
  peer.join();
  EXPECT_TRUE(aborted);
  // The kernel reports the reset once, to whichever of its reader and writer comes first.
  EXPECT_TRUE(theirs.read_error == ECONNRESET || theirs.write_error == ECONNRESET)
      << "read: " << std::strerror(theirs.read_error) << ", write: " << std::strerror(theirs.write_error);
  // Confirms that the transfer was cut short and did not simply complete.
  EXPECT_LT(theirs.received, 64 * MiB);
  EXPECT_EQ(theirs.mismatch_at, -1);
}

TEST_F(KernelPeer, ConnectToAClosedPortIsRefused) {
  StackDriver d(link->tun());
  // Port 1 has no listener: the kernel answers the SYN with a reset.
  SocketHandle h = open(d, 40400, 1);
  // There is no data to service, so the callback is empty: the run only carries the SYN out and
  // the reset back.
  bool ok = d.run([] {}, [&] { return d.sockets.get(h).state() == TcpState::closed; }, deadline_in(5));
  EXPECT_TRUE(ok);
}

TEST_F(KernelPeer, KernelPingsTheStack) {
  StackDriver d(link->tun());
  // A socket belongs to the network namespace it was created in. Only the creation has to run
  // inside; the later calls work from the test's own thread.
  int fd = link->ns().run([] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
  ASSERT_GE(fd, 0);
  set_io_timeout(fd, 5);
  // An echo request: type 8, code 0, a zero checksum, identifier 0x1234, sequence 1 and eight
  // bytes of payload. The checksum field must be zero while the sum is computed.
  uint8_t req[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'n', 'e', 't', 's', 't', 'a', 'c', 'k'};
  uint16_t c = checksum_finish(checksum_add(req));
  // checksum_finish already gives the value in the byte order it is stored in, so it is copied
  // without htons.
  std::memcpy(req + 2, &c, 2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kStackAddress.value());
  ASSERT_EQ(::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof req));
  // The request waits on the TUN device until this run lets the stack read it. The reply is then
  // fetched by the recv below.
  d.run([] {}, [&] { return d.iface.stats().echo_replies > 0; }, deadline_in(5));
  uint8_t buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // Raw IPv4 sockets deliver the IP header as well, so 20 + 16 = 36 bytes are expected.
  ASSERT_EQ(n, 20 + ssize_t(sizeof req));  // IPv4 header + echo reply
  EXPECT_EQ(buf[20], 0);                   // echo reply
  // Skips type, code and checksum, which differ between request and reply. The 12 bytes left are
  // identifier, sequence and payload, which must come back unchanged.
  EXPECT_EQ(std::memcmp(buf + 24, req + 4, sizeof req - 4), 0);
}

}  // namespace
}  // namespace tovra::netstack::harness
