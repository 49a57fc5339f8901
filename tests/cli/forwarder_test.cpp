// forward_bypass_query against scripted name servers on loopback addresses: question checks, upstream
// order, ID matching, time limits, the TCP retry of a truncated answer, and which answers get routes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/host_root.hpp"
#include "dns_message.hpp"
#include "ru_bypass/dns_wire.hpp"
#include "ru_bypass/forwarder.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;
using rt::testing::TestRuntime;

// Port and address are both given in host byte order and converted here, so callers can pass a
// port straight from free_port().
sockaddr_in address_of(Ipv4 ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip.value());
  return a;
}

// A name server on one loopback address: UDP, and TCP when given an answer function for it. Each answer
// function sees the query and returns the reply, or nothing to stay silent.
class ScriptedServer {
 public:
  using Answer = std::function<std::optional<Bytes>(const Bytes& query)>;

  // Sockets are bound, and the TCP one is listening, before the constructor returns. A test can
  // therefore send its query at once: the kernel queues it even if the thread has not reached its
  // first receive.
  ScriptedServer(Ipv4 ip, uint16_t port, Answer udp, Answer tcp = nullptr) {
    const sockaddr_in at = address_of(ip, port);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The 50 ms receive limit wakes the blocked threads regularly so that they see a stop request;
    // without it the join in the destructor could wait forever.
    timeval tick{0, 50'000};
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (::bind(udp_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind udp");
    threads_.emplace_back([this, udp = std::move(udp)](std::stop_token stop) {
      uint8_t buf[4096];
      while (!stop.stop_requested()) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // Counted before the answer function runs, so a query that gets no reply still counts, and
        // a test that has received a reply finds its query already counted.
        ++udp_queries;
        if (auto reply = udp(Bytes(buf, buf + n))) {
          ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
    if (!tcp) return;
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (::bind(tcp_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp_, 8) != 0) {
      throw std::runtime_error("bind tcp");
    }
    // Connections are served one after another, one query each, and closed afterwards whether or
    // not a reply was sent.
    threads_.emplace_back([this, tcp = std::move(tcp)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++tcp_queries;
        uint8_t len[2];
        Bytes query;
        if (::recv(c, len, 2, MSG_WAITALL) == 2) {
          // DNS over TCP puts a two-byte big-endian length before each message: the bytes 0x01
          // 0x2C announce 1 * 256 + 44 = 300 bytes. MSG_WAITALL keeps a message that arrives in
          // pieces from being taken for a short one.
          query.resize(size_t{len[0]} << 8 | len[1]);
          if (::recv(c, query.data(), query.size(), MSG_WAITALL) == ssize_t(query.size())) {
            if (auto reply = tcp(query)) {
              uint8_t out[2] = {uint8_t(reply->size() >> 8), uint8_t(reply->size())};
              ::send(c, out, 2, MSG_NOSIGNAL);
              ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
            }
          }
        }
        ::close(c);
      }
    });
  }
  ~ScriptedServer() {
    // Destroying a jthread requests its stop and joins it. This must come before the closes,
    // because the threads use the descriptors until they end.
    threads_.clear();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }

  std::atomic<int> udp_queries{0};
  std::atomic<int> tcp_queries{0};

 private:
  int udp_ = -1;
  int tcp_ = -1;
  std::vector<std::jthread> threads_;
};

// A port that is free on the loopback addresses the tests use.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. The socket is closed
  // again so that a ScriptedServer can bind the same port.
  sockaddr_in a = address_of(Ipv4(127, 0, 0, 2), 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The reply dns_reply() builds for this query, with the given addresses.
ScriptedServer::Answer answering(std::vector<Ipv4> addresses, int id_offset = 0) {
  return [addresses, id_offset](const Bytes& q) -> std::optional<Bytes> {
    auto name = read_query_name(q);
    // A nonzero id_offset makes a reply that belongs to another query: with offset 1, query 77 is
    // answered with ID 78. The cast wraps 65535 + 1 to 0.
    return dns_reply(static_cast<uint16_t>(dns_id(q) + id_offset), name.value_or(""), addresses);
  };
}

// Two different loopback addresses let both servers use the same port number, which is needed
// because the context holds a single upstream_port for every upstream.
const Ipv4 kFirst(127, 0, 0, 2), kSecond(127, 0, 0, 3);

// Gives each test a context with two upstreams, asked in the order kFirst, kSecond, and a scripted
// route tool. A test starts servers only on the addresses it wants answered. The runtime is
// declared last and so destroyed first, while the context, runner and directory it may still use
// exist.
class Forward : public ::testing::Test {
 protected:
  Forward() {
    runner->answer_program("route", [](std::span<const std::string> args) -> Result<CommandOutput> {
      // A lookup always says the address would leave through utun4, the case in which the tests
      // below expect a host route to be added; every other route command succeeds silently.
      return FakeRunner::ok(args[1] == "get" ? "  interface: utun4\n" : "");
    });
    ctx.upstreams = {kFirst, kSecond};
    ctx.gateway = "198.18.0.1";
    ctx.tunnel_dns = {Ipv4(198, 18, 6, 53)};
    ctx.exit_ip = Ipv4(198, 18, 5, 1);
    ctx.routes = std::make_shared<BypassRoutes>();
    ctx.runner = runner;
    ctx.record = std::make_shared<RouteRecord>(root.files().route_record);
    // Short steps keep the tests with silent servers quick: two silent upstreams cost about 2 *
    // 300 = 600 ms.
    ctx.timings = {.upstream_step = 300ms, .client_step = 300ms};
    ctx.upstream_port = port;
  }
  // Blocks until the query is finished, so counters, runner calls and the route record can be
  // checked right after it.
  Result<Bytes> forward(const Bytes& query) { return runtime.block_on(forward_bypass_query(query, ctx)); }

  HostRoot root;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  uint16_t port = free_port();
  BypassContext ctx;
  TestRuntime runtime;
};

TEST_F(Forward, QueriesOutsideTheZonesOrMalformedAreRefusedWithoutAskingAnyone) {
  ScriptedServer first(kFirst, port, answering({}));
  Bytes two = dns_query(1, "mail.ru");
  // Bytes 4 and 5 of the header hold the question count, so this claims two questions while the
  // message carries one.
  two[5] = 2;
  Bytes response = dns_query(1, "mail.ru");
  // The top bit of byte 2 marks a message as a response, which a client must not send.
  response[2] |= 0x80;
  Bytes loop = dns_header(1, 0x01, 1, 0);
  // The header takes 12 bytes, so the name starts at offset 12, and 0xC0 12 is a compression
  // pointer to offset 12: itself. A reader that follows pointers without a limit would never
  // return.
  loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1});
  struct Case {
    Bytes query;
    std::string error;
  } cases[] = {
      {dns_query(1, "notru"), "unexpected bypass DNS query for notru"},
      {dns_query(1, "Example.COM"), "unexpected bypass DNS query for example.com"},
      {two, "invalid DNS question"},
      {response, "invalid DNS question"},
      {Bytes(11, 0), "invalid DNS question"},
      {loop, "invalid DNS question"},
  };
  // "notru" ends in the letters of a zone but not at a label boundary, so a plain suffix
  // comparison would wrongly let it through. The 11-byte query is one byte short of a DNS header.
  for (const auto& c : cases) {
    auto r = forward(c.query);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), c.error);
  }
  EXPECT_EQ(first.udp_queries, 0);
}

TEST_F(Forward, ZoneNamesAreForwardedAndTheReplyComesBackUnchanged) {
  ScriptedServer first(kFirst, port, answering({Ipv4(198, 18, 3, 10)}));
  for (std::string_view name : {"ru", "mail.ru", "XN--P1AI", "shop.xn--p1ai"}) {
    const Bytes query = dns_query(0x1234, name);
    auto r = forward(query);
    ASSERT_TRUE(r) << name << ": " << r.error().one_line();
    EXPECT_EQ(*r, dns_reply(0x1234, read_query_name(query).value(), {Ipv4(198, 18, 3, 10)})) << name;
  }
  // Four queries brought back the same address, yet it is routed only once.
  EXPECT_THAT(runner->calls_of("route -n add"), ElementsAre("route -n add -host 198.18.3.10 198.18.0.1"));
}

TEST_F(Forward, AReplyWithAnotherIdIsPassedOver) {
  ScriptedServer first(kFirst, port, answering({Ipv4(198, 18, 3, 1)}, 1));
  ScriptedServer second(kSecond, port, answering({Ipv4(198, 18, 3, 2)}));
  // The first server answers 77 with ID 78. That reply must not reach the client, so the result
  // has to come from the second server, with its different address.
  auto r = forward(dns_query(77, "mail.ru"));
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, dns_reply(77, "mail.ru", {Ipv4(198, 18, 3, 2)}));
  EXPECT_EQ(first.udp_queries, 1);
}

TEST_F(Forward, SilentUpstreamsGiveTheLastTimeLimitError) {
  ScriptedServer first(kFirst, port, [](const Bytes&) { return std::nullopt; });
  ScriptedServer second(kSecond, port, [](const Bytes&) { return std::nullopt; });
  auto r = forward(dns_query(5, "mail.ru"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), fmt::format("receive from 127.0.0.3:{} timed out", port));
  EXPECT_EQ(r.error().kind(), IoKind::timed_out);
  EXPECT_EQ(first.udp_queries, 1);

  // With no upstream there is no earlier error to return, so a message of its own is expected.
  ctx.upstreams.clear();
  EXPECT_EQ(forward(dns_query(5, "mail.ru")).error().one_line(), "no DNS server replied");
}

TEST_F(Forward, AQueryAnsweredAsAQueryOrUnreadableFailsAtOnce) {
  ScriptedServer second(kSecond, port, answering({Ipv4(198, 18, 3, 2)}));
  {
    // The echoed query has the right ID but lacks the response bit. Once the ID matches, a bad
    // message ends the whole query instead of moving on to the second server. The inner block
    // destroys this server so that the next one can bind the same address.
    ScriptedServer first(kFirst, port, [](const Bytes& q) -> std::optional<Bytes> { return q; });
    EXPECT_EQ(forward(dns_query(5, "mail.ru")).error().one_line(), "parse bypass DNS answer");
  }
  {
    ScriptedServer first(kFirst, port, [](const Bytes& q) -> std::optional<Bytes> {
      Bytes r = dns_reply(dns_id(q), "mail.ru", {Ipv4(198, 18, 3, 1)});
      // Cut one byte short, the reply still has a matching ID but cannot be read to its end.
      r.pop_back();
      return r;
    });
    EXPECT_EQ(forward(dns_query(5, "mail.ru")).error().one_line(), "parse bypass DNS answer");
  }
  EXPECT_EQ(second.udp_queries, 0);
  // A reply shorter than a header is passed over like one with another ID.
  ScriptedServer first(kFirst, port, [](const Bytes&) -> std::optional<Bytes> { return Bytes(11, 0); });
  EXPECT_TRUE(forward(dns_query(5, "mail.ru")));
  EXPECT_EQ(second.udp_queries, 1);
}

TEST_F(Forward, ATruncatedAnswerIsFetchedAgainOverTcp) {
  ScriptedServer first(
      kFirst, port,
      [](const Bytes& q) -> std::optional<Bytes> {
        Bytes r = dns_reply(dns_id(q), "mail.ru", {});
        r[2] |= 0x02;
        return r;
      },
      answering({Ipv4(198, 18, 3, 7)}));
  auto r = forward(dns_query(9, "mail.ru"));
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, dns_reply(9, "mail.ru", {Ipv4(198, 18, 3, 7)}));
  EXPECT_EQ(first.tcp_queries, 1);
}

TEST_F(Forward, OnlyPublicAddressesOutsideTheTunnelAreRoutedOnce) {
  ScriptedServer first(kFirst, port,
                       answering({Ipv4(10, 1, 2, 3), Ipv4(93, 158, 134, 3), Ipv4(93, 158, 134, 3), Ipv4(172, 20, 0, 1),
                                  Ipv4(192, 168, 1, 1), Ipv4(127, 0, 0, 1), Ipv4(169, 254, 1, 1), Ipv4(224, 0, 0, 251),
                                  Ipv4(0, 0, 0, 0), Ipv4(255, 255, 255, 255), Ipv4(198, 18, 5, 1), Ipv4(198, 18, 6, 53),
                                  Ipv4(198, 18, 0, 1), Ipv4(172, 32, 0, 1)}));
  ASSERT_TRUE(forward(dns_query(9, "mail.ru")));
  ASSERT_TRUE(forward(dns_query(10, "mail.ru")));  // claimed already: no second look
  EXPECT_THAT(runner->calls_of("route -n"),
              ElementsAre("route -n get 93.158.134.3", "route -n add -host 93.158.134.3 198.18.0.1",
                          "route -n get 172.32.0.1", "route -n add -host 172.32.0.1 198.18.0.1"));
  EXPECT_THAT(ctx.record->routes(),
              ElementsAre(RecordedRoute::host(Ipv4(93, 158, 134, 3)), RecordedRoute::host(Ipv4(172, 32, 0, 1))));
}

TEST(ServerErrors, TransientOnesAreSurvivedAndResourceShortagesPause) {
  namespace errc = boost::system::errc;
  struct Case {
    int code;
    bool transient;
    bool pause;
  } cases[] = {
      {ECONNABORTED, true, false}, {ECONNRESET, true, false}, {EINTR, true, false},     {EPROTO, true, false},
      {EMFILE, true, true},        {ENFILE, true, true},      {ENOBUFS, true, true},    {ENOMEM, true, true},
      {EBADF, false, false},       {EINVAL, false, false},    {ENOTSOCK, false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the function has to set it for every code;
    // leaving it untouched fails the check.
    bool pause = !c.pause;
    boost::system::error_code ec(c.code, boost::system::system_category());
    EXPECT_EQ(is_transient_server_error(ec, pause), c.transient) << c.code;
    EXPECT_EQ(pause, c.pause) << c.code;
  }
  bool pause = false;
  // End of file is not a system errno but belongs to one of Asio's own categories, and it counts
  // as fatal.
  EXPECT_FALSE(is_transient_server_error(boost::asio::error::eof, pause));
}

TEST(ServerErrors, AFatalErrorEndsTheServerAndRunsItsCleanup) {
  TestRuntime runtime;
  std::atomic<int> fatal{0};
  BypassContext ctx;
  ctx.permits = std::make_shared<rt::Semaphore>(kBypassPermits);
  ctx.on_fatal = [&] { ++fatal; };
  // Sockets that were never opened fail every receive and accept with "bad file descriptor".
  runtime.block_on(bypass_udp_server(boost::asio::ip::udp::socket(runtime.executor()), ctx), 10s);
  runtime.block_on(bypass_tcp_server(boost::asio::ip::tcp::acceptor(runtime.executor()), ctx), 10s);
  // Each server must call on_fatal exactly once and return; one that retried on a bad descriptor
  // would keep block_on from finishing normally.
  EXPECT_EQ(fatal, 2);
}

}  // namespace
}  // namespace tovra::cli
