// Answer routes of the .ru forwarder: which addresses get a host route, the 512-route cap with its
// eviction, the route record, and routes that finish after the bypass stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/host_root.hpp"
#include "ru_bypass/forwarder.hpp"

namespace tovra::cli {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::HostRoot;
using ::testing::IsEmpty;

// route -n get answers: everything leaves through the tunnel unless listed in `physical`.
class AnswerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.answer_program("route", [](std::span<const std::string> args) -> Result<CommandOutput> {
      if (args[1] == "get") return FakeRunner::ok("   route to: " + args[2] + "\n  interface: utun4\n");
      return FakeRunner::ok();
    });
  }
  void claim(const std::vector<Ipv4>& addresses) {
    std::lock_guard lk(routes->mu);
    routes->claimed.insert(addresses.begin(), addresses.end());
  }
  void run(const std::vector<Ipv4>& addresses) {
    claim(addresses);
    route_answers_job(addresses, "198.18.0.1", std::string("up0"), routes, runner, record);
  }

  HostRoot root;
  FakeRunner runner;
  RouteRecord record{root.files().route_record};
  std::shared_ptr<BypassRoutes> routes = std::make_shared<BypassRoutes>();
};

TEST_F(AnswerRoutes, AddressesThatLeaveByTheUplinkAlreadyGetNoRoute) {
  runner.answer("route -n get 198.18.3.1", FakeRunner::ok("  interface: up0\n"));
  runner.answer("route -n get 198.18.3.2", FakeRunner::ok("  gateway: 198.18.0.1\n  interface: en9\n"));
  runner.answer("route -n get 198.18.3.3", fail("No such file or directory (os error 2)"));
  runner.answer("route -n add -host 198.18.3.4 198.18.0.1", FakeRunner::exit(1, "route: File exists\n"));
  run({Ipv4(198, 18, 3, 1), Ipv4(198, 18, 3, 2), Ipv4(198, 18, 3, 3), Ipv4(198, 18, 3, 4), Ipv4(198, 18, 3, 5)});

  EXPECT_THAT(runner.calls_of("route -n add"),
              ElementsAre("route -n add -host 198.18.3.4 198.18.0.1", "route -n add -host 198.18.3.5 198.18.0.1"));
  std::lock_guard lk(routes->mu);
  // Failed ones are free to be tried again; physical ones stay claimed.
  EXPECT_THAT(routes->claimed, ElementsAre(Ipv4(198, 18, 3, 1), Ipv4(198, 18, 3, 2), Ipv4(198, 18, 3, 5)));
  EXPECT_THAT(routes->routed, ElementsAre(Ipv4(198, 18, 3, 5)));
  EXPECT_THAT(record.routes(), ElementsAre(RecordedRoute::host(Ipv4(198, 18, 3, 5))));
}

TEST_F(AnswerRoutes, The513thRouteEvictsTheOldest) {
  std::vector<Ipv4> addresses;
  for (uint32_t i = 0; i <= kMaxAnswerRoutes; ++i) addresses.push_back(Ipv4(0xC6120400 + i));  // 198.18.4.0 on
  run(addresses);

  const Ipv4 first = addresses.front();
  EXPECT_THAT(runner.calls_of("route -n delete"), ElementsAre("route -n delete -host " + first.to_string()));
  {
    std::lock_guard lk(routes->mu);
    EXPECT_EQ(routes->order.size(), kMaxAnswerRoutes);
    EXPECT_EQ(routes->order.front(), addresses[1]);
    EXPECT_EQ(routes->routed.size(), kMaxAnswerRoutes);
    EXPECT_FALSE(routes->routed.contains(first));
    EXPECT_FALSE(routes->claimed.contains(first));
  }
  EXPECT_EQ(record.routes().size(), kMaxAnswerRoutes);

  // The evicted address may come back: it is routed again and pushes out the next oldest.
  runner.clear_calls();
  run({first});
  EXPECT_THAT(runner.calls_of("route -n"), ElementsAre("route -n get " + first.to_string(),
                                                       "route -n add -host " + first.to_string() + " 198.18.0.1",
                                                       "route -n delete -host " + addresses[1].to_string()));
}

TEST_F(AnswerRoutes, NothingIsRoutedOnceStoppedAndALateRouteIsTakenBack) {
  {
    std::lock_guard lk(routes->mu);
    routes->active = false;
  }
  run({Ipv4(198, 18, 3, 1)});
  EXPECT_THAT(runner.calls(), IsEmpty());

  // The bypass stops while the route tool adds the route: the job deletes it again itself.
  {
    std::lock_guard lk(routes->mu);
    routes->active = true;
  }
  runner.answer_program("route", [this](std::span<const std::string> args) -> Result<CommandOutput> {
    if (args[1] == "add") {
      std::lock_guard lk(routes->mu);
      routes->active = false;
    }
    return FakeRunner::ok(args[1] == "get" ? "  interface: utun4\n" : "");
  });
  run({Ipv4(198, 18, 3, 2)});
  EXPECT_THAT(runner.calls_of("route -n"),
              ElementsAre("route -n get 198.18.3.2", "route -n add -host 198.18.3.2 198.18.0.1",
                          "route -n delete -host 198.18.3.2"));
  EXPECT_THAT(record.routes(), IsEmpty());
  std::lock_guard lk(routes->mu);
  EXPECT_THAT(routes->routed, IsEmpty());
}

}  // namespace
}  // namespace tovra::cli
