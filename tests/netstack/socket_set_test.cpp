// How the interface finds the sockets that have work: the set's map of connections and its ready list.
#include <gtest/gtest.h>

#include <deque>

#include "scripted_peer.hpp"

namespace tovra::netstack::testing {
namespace {

using F = uint8_t;
constexpr F SYN = tcp_flag::syn, ACK = tcp_flag::ack;

// Copies the line into a vector so that tests can compare its whole content and order at once.
std::vector<std::size_t> queued(const ReadyList& ready) { return {ready.queued().begin(), ready.queued().end()}; }

// The second push of 3 neither adds an entry nor moves it. Once 3 has been popped it may queue
// again, and then goes behind 1.
TEST(ReadyListTest, QueuesEachEntryOnceInTheOrderOfItsFirstEvent) {
  ReadyList ready;
  ready.push(3);
  ready.push(1);
  ready.push(3);
  EXPECT_EQ(queued(ready), (std::vector<std::size_t>{3, 1}));
  ready.pop_front();
  ready.push(3);
  EXPECT_EQ(queued(ready), (std::vector<std::size_t>{1, 3}));
}

// An entry has at most one timer, and arming replaces it whether the new time is earlier or later.
TEST(ReadyListTest, TimersComeDueInTimeOrderAndRearmingReplacesThem) {
  ReadyList ready;
  EXPECT_EQ(ready.next_timer(), ReadyList::never);
  ready.arm(0, 500);
  ready.arm(1, 300);
  ready.arm(0, 200);  // earlier
  EXPECT_EQ(ready.next_timer(), 200);
  ready.arm(0, 900);  // later: the 200 is gone
  EXPECT_EQ(ready.next_timer(), 300);
  // The limit is inclusive: at 299 the timer for 300 stays, at 300 its entry moves into the line.
  ready.take_due(299);
  EXPECT_TRUE(ready.empty());
  ready.take_due(300);
  EXPECT_EQ(queued(ready), (std::vector<std::size_t>{1}));
  EXPECT_EQ(ready.next_timer(), 900);
  ready.push(0);  // an event: its timer is dropped, its turn decides anew
  EXPECT_EQ(ready.next_timer(), ReadyList::never);
  // Arming with never leaves the entry without a timer.
  ready.arm(1, ReadyList::never);
  EXPECT_EQ(ready.next_timer(), ReadyList::never);
}

// Entry 0 is only queued and entry 2 only has a timer, so forget is tried on both kinds. A timer
// left over from entry 2 would put it in line at 1000.
TEST(ReadyListTest, AForgottenEntryLeavesTheLineAndItsTimerGoes) {
  ReadyList ready;
  ready.push(0);
  ready.push(1);
  ready.arm(2, 100);
  ready.forget(0);
  ready.forget(2);
  EXPECT_EQ(queued(ready), (std::vector<std::size_t>{1}));
  EXPECT_EQ(ready.next_timer(), ReadyList::never);
  ready.take_due(1000);
  EXPECT_EQ(queued(ready), (std::vector<std::size_t>{1}));
}

// Times count down, so the last ones armed are 1 for entry 1, 2 for entry 2 and 3 for entry 0. Due
// at 2 are therefore entries 1 and 2, and entry 0 follows in the last call.
TEST(ReadyListTest, ManyRearmsKeepOnlyTheLatestTimerOfEachEntry) {
  ReadyList ready;
  for (int64_t t = 100'000; t > 0; --t) ready.arm(static_cast<std::size_t>(t % 3), t);
  EXPECT_EQ(ready.next_timer(), 1);
  ready.take_due(2);
  EXPECT_EQ(queued(ready), (std::vector<std::size_t>{1, 2}));
  ready.take_due(100'000);
  EXPECT_EQ(queued(ready), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(ready.next_timer(), ReadyList::never);
}

// Many connections on one interface, each with its own scripted peer port.
class ManySockets : public ScriptedPeer {
 protected:
  // Socket i uses local port 40000 + i and peer port 80 + i, so the peer ports run from 80 to 143.
  static constexpr std::size_t kSockets = 64;
  std::vector<SocketHandle> handles;
  std::vector<uint32_t> iss;  // each socket's initial sequence number

  uint16_t port_of(std::size_t i) const { return static_cast<uint16_t>(remote_port + i); }

  // Leaves each socket with its SYN sent and unanswered. Tests complete the handshakes themselves,
  // in the order they need.
  void open_all() {
    for (std::size_t i = 0; i < kSockets; ++i) {
      TcpSocket s(1 << 16, 1 << 16);
      ASSERT_TRUE(s.connect(iface, remote, port_of(i), static_cast<uint16_t>(local_port + i)).has_value());
      handles.push_back(sockets.add(std::move(s)));
    }
    auto syns = egress();
    ASSERT_EQ(syns.size(), kSockets);
    iss.resize(kSockets);
    // Matched by port and not by position, so the order in which the stack sends does not matter:
    // a SYN to port 97 belongs to socket 17.
    for (const Sent& syn : syns) iss[syn.tcp().dst_port - remote_port] = syn.seq();
  }

  // Any direct reply from the interface is dropped here; what the sockets send in answer shows up
  // in the next egress.
  void send_to(std::size_t i, uint32_t seq, uint32_t ack, uint8_t flags, std::span<const uint8_t> payload = {}) {
    deliver(make_tcp_packet(remote, local, port_of(i), static_cast<uint16_t>(local_port + i), seq, ack, flags, 65535,
                            {}, payload));
  }
};

TEST_F(ManySockets, EachSegmentReachesItsOwnSocket) {
  open_all();
  // Answers go in from socket 63 down to 0, so a lookup that relied on the order of opening would
  // fail.
  for (std::size_t i = kSockets; i-- > 0;) send_to(i, peer_iss, iss[i] + 1, SYN | ACK);
  auto acks = egress();
  ASSERT_EQ(acks.size(), kSockets);
  for (const Sent& ack : acks) {
    const std::size_t i = ack.tcp().dst_port - remote_port;
    EXPECT_EQ(ack.tcp().src_port, local_port + i);
    // The SYN takes up one sequence number, so the first ACK carries the initial number plus one.
    EXPECT_EQ(ack.seq(), iss[i] + 1);
  }
  // Data for one socket in the middle; the loop below checks that the other 63 received nothing.
  send_to(17, peer_iss + 1, iss[17] + 1, ACK, pattern(100));
  for (std::size_t i = 0; i < kSockets; ++i) {
    EXPECT_EQ(sockets.get(handles[i]).state(), TcpState::established) << i;
    EXPECT_EQ(sockets.get(handles[i]).recv_queue(), i == 17 ? 100u : 0u) << i;
  }
}

TEST_F(ManySockets, OnlyTheSocketsWithWorkSendAndTimersStillFire) {
  open_all();
  for (std::size_t i = 0; i < kSockets; ++i) send_to(i, peer_iss, iss[i] + 1, SYN | ACK);
  // Takes the handshake ACKs out of the way, so that the next egress shows only data.
  ASSERT_EQ(egress().size(), kSockets);
  // The program writes to two sockets: only they send, in the order they were written to.
  ASSERT_EQ(sockets.get(handles[40]).send(pattern(10)), 10u);
  // Socket 3 is written after socket 40, so sending in index order would be told apart from
  // sending in write order.
  ASSERT_EQ(sockets.get(handles[3]).send(pattern(10)), 10u);
  auto out = egress();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].tcp().src_port, local_port + 40);
  EXPECT_EQ(out[1].tcp().src_port, local_port + 3);
  // Unanswered, both come back when their timer runs out, and nothing else does.
  auto delay = iface.poll_delay(now(), sockets);
  ASSERT_TRUE(delay.has_value());
  // Moves the virtual clock exactly to the nearest timer. Both sockets sent at the same virtual
  // time after the same handshake timing, so one step makes both due.
  now_us += delay->count();
  auto resent = egress();
  ASSERT_EQ(resent.size(), 2u);
  // Either order is accepted here, since the two timers run out together.
  for (const Sent& s : resent) EXPECT_TRUE(s.tcp().src_port == local_port + 40 || s.tcp().src_port == local_port + 3);
}

// After open_all each socket waits for an answer to its SYN. Removing them must clear those
// timers, or the interface would keep asking to be woken for sockets that no longer exist.
TEST_F(ManySockets, ARemovedSocketLeavesNoTimerBehind) {
  open_all();
  for (SocketHandle h : handles) sockets.remove(h);
  EXPECT_FALSE(iface.poll_delay(now(), sockets).has_value());
  EXPECT_FALSE(iface.egress(now(), dev, sockets));
}

using SetLookup = ScriptedPeer;

// The socket stays in the set under the same handle while its peer port changes, so the set's map
// has to follow the new connection and let go of the old one.
TEST_F(SetLookup, ASocketThatConnectsAgainInTheSetGetsItsNewPeersSegments) {
  establish();
  sock().abort();
  ASSERT_EQ(egress().size(), 1u);  // the reset
  // Differs from remote_port, which peer_send goes on using. That lets the test address the new
  // and the old connection separately.
  const uint16_t other_port = 8080;
  ASSERT_TRUE(sock().connect(iface, remote, other_port, local_port).has_value());
  auto syn = egress();
  ASSERT_EQ(syn.size(), 1u);
  ASSERT_EQ(syn[0].tcp().dst_port, other_port);
  deliver(make_tcp_packet(remote, local, other_port, local_port, peer_iss, syn[0].seq() + 1, SYN | ACK, 65535));
  EXPECT_EQ(sock().state(), TcpState::established);
  // The old connection's segments find no socket any more: they get a reset.
  EXPECT_TRUE(peer_send(peer_iss + 1, our_iss + 1, ACK, 65535, pattern(10)).has_value());
}

}  // namespace
}  // namespace tovra::netstack::testing
