#include "tunnel/connect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel_harness.hpp"

namespace tovra {
namespace {

using namespace tunnel_test;

TovraConfig with_direct_address(std::string address) {
  TovraConfig config;
  config.direct_address = std::move(address);
  return config;
}

TEST(DirectAddress, HostMustBeAnIpv4AddressAndThePortDefaultsTo443) {
  struct Case {
    std::string address;
    std::string ip;
    uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"198.18.5.1:8443", "198.18.5.1", 8443, ""},
      {"198.18.5.1", "198.18.5.1", 443, ""},
      {"exit.example.com:443", "", 0, "direct_address host 'exit.example.com' must be an IPv4 address"},
      {"", "", 0, "invalid direct_address: "},
      {"   ", "", 0, "invalid direct_address:    "},
  };
  for (const Case& c : cases) {
    Result<ExitAddress> got = parse_direct_address(with_direct_address(c.address));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().one_line();
      EXPECT_EQ(got->ip.to_string(), c.ip);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().one_line(), c.error);
    }
  }
}

TEST(StreamTarget, NumConnectionsClampedToOneOrTwo) {
  const std::vector<std::pair<std::optional<uint64_t>, uint32_t>> cases = {
      {std::nullopt, 2}, {0, 1}, {1, 1}, {2, 2}, {5, 2}};
  for (const auto& [configured, target] : cases) {
    TovraConfig config;
    config.num_connections = configured;
    EXPECT_EQ(stream_target(config), target) << configured.value_or(999);
  }
}

TEST(AssignedIp, TrimmedDottedIpv4OnlySoNoNewlineReachesAnEventLine) {
  EXPECT_EQ(checked_assigned_ip("198.18.7.2").value(), "198.18.7.2");
  EXPECT_EQ(checked_assigned_ip(" 198.18.7.2\n").value(), "198.18.7.2");
  for (const std::string bad : {"198.18.7.2\nTOVRA_EVENT connected", "fd00::2", "", "198.18.7", "host.lab"}) {
    Result<std::string> got = checked_assigned_ip(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().one_line(), "exit server assigned an address that is not an IPv4 address");
  }
}

// A connect that would finish long after the test; it leaves a mark when it is abandoned.
asio::awaitable<Result<ConnectedSession>> slow_connect(std::shared_ptr<std::atomic<bool>> abandoned) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { flag->store(true); }
  } mark{abandoned};
  co_await rt::sleep(std::chrono::hours(1));
  co_return fail("never");
}

TEST(ConnectOrCancel, ANewEpochEndsTheConnectAndAbandonsIt) {
  run_async([](rt::Executor ex) -> asio::awaitable<void> {
    auto epoch = rt::watch_channel<uint64_t>(0);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto connecting = rt::spawn(ex, connect_or_cancel(epoch.second, slow_connect(abandoned)));
    co_await rt::sleep(5ms);
    epoch.first.send(1);
    auto done = co_await connecting.join();
    CO_ASSERT(done.has_value());
    CO_ASSERT(!done->has_value());
    EXPECT_EQ(done->error().one_line(), "connect cancelled");
    EXPECT_TRUE(abandoned->load());
  });
}

TEST(ConnectOrCancel, TheConnectsOwnResultOtherwise) {
  run_async([]() -> asio::awaitable<void> {
    auto epoch = rt::watch_channel<uint64_t>(0);
    auto failing = []() -> asio::awaitable<Result<ConnectedSession>> { co_return fail("no edge"); };
    auto connecting = connect_or_cancel(epoch.second, failing());
    Result<ConnectedSession> done = co_await std::move(connecting);
    CO_ASSERT(!done);
    EXPECT_EQ(done.error().one_line(), "no edge");
  });
}

}  // namespace
}  // namespace tovra
