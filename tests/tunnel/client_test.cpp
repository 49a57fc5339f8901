/*
 * Exercises a client that never gets a session: rejected configuration text, repeated disconnects,
 * and connects that fail on the address. After each failure or disconnect the client must look
 * idle and accept further calls.
 */
#include "tunnel/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "config/settings.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// A configuration whose connect fails before any network activity.
TovraConfig offline_config(std::string direct_address) {
  TovraConfig config;
  config.direct_address = std::move(direct_address);
  config.sni = default_inner_sni();
  config.warp = WarpCredentials::bootstrap_seed(settings());
  return config;
}

TEST(TovraClient, RefusesATextThatIsNotOneTovraConfig) {
  // The cases are empty text, an unfinished object, a field of the wrong type, and two objects in
  // a row. All give the same message, so the detail has to be found in causes().
  for (const std::string text : {"", "{", "{\"direct_address\": 5}", "{} {}"}) {
    auto client = TovraClient::create(text, Callbacks{});
    ASSERT_FALSE(client) << text;
    EXPECT_EQ(client.error().message(), "invalid TovraConfig JSON") << text;
    EXPECT_FALSE(client.error().causes().empty()) << text;
  }
}

TEST(TovraClient, NewClientIsIdleAndDisconnectsAnyNumberOfTimes) {
  auto client = TovraClient::create(write_tovra_config(offline_config("198.18.5.1:8443")), Callbacks{});
  ASSERT_TRUE(client) << client.error().one_line();
  EXPECT_EQ((*client)->stats(), TovraTelemetry{});
  (*client)->disconnect();
  // The same call from a second thread, after the session is already absent, must return too;
  // otherwise join would hang.
  std::thread other([&] { (*client)->disconnect(); });
  other.join();
  (*client)->disconnect();
  EXPECT_EQ((*client)->stats(), TovraTelemetry{});
  const ByteView packet;
  (*client)->write_packets(std::span(&packet, 1));  // no session: nothing queued or counted
  EXPECT_EQ((*client)->stats().tx_packets, 0u);
  EXPECT_TRUE((*client)->live_tasks().empty());
}

TEST(TovraClient, AFailedConnectLeavesTheClientIdleAndReadyForTheNext) {
  auto client = TovraClient::create(write_tovra_config(offline_config("exit.example.com:443")), Callbacks{});
  ASSERT_TRUE(client) << client.error().one_line();
  // The second round shows that the first failure left nothing behind that would block or change a
  // later connect. The host name is refused because direct_address must hold an IPv4 address.
  for (int i = 0; i < 2; ++i) {
    Result<ConnectReport> report = (*client)->connect("test", std::nullopt);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().one_line(), "direct_address host 'exit.example.com' must be an IPv4 address");
    EXPECT_FALSE((*client)->stats().connected);
  }
  // The connect's own task ends just after handing its result over, on a worker that a busy machine may hold up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Leaves the loop when the list empties or after ten seconds; the check below tells the two
  // apart.
  while (!(*client)->live_tasks().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE((*client)->live_tasks().empty());
}

}  // namespace
}  // namespace tovra
