// The DNS override and its restore through the lab's networksetup and scutil stand-ins, started by the real
// runner from the lab's tool directory, inside a namespace whose uplink veth0 carries the default route.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/host_root.hpp"
#include "netns/netns.hpp"
#include "ru_bypass/ru_bypass.hpp"
#include "tun/process_runner.hpp"
#include "tun/system_dns.hpp"
#include "root/needs_root.hpp"

namespace tovra::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HostRoot;

// A Mac with Wi-Fi on the uplink (the ISP's resolver from DHCP, IPv6 automatic), a bridge without an
// address, a disabled Ethernet and a VPN service with servers of its own.
class StandInDns : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and GoogleTest skips the test body, while TearDown still runs.
  // The optionals are therefore filled before a test reads them.
  void SetUp() override {
    TOVRA_NEEDS_ROOT("network namespaces");
    auto pair = netns::LinkedPair::create("sdns");
    ASSERT_TRUE(pair) << pair.error().one_line();
    lab_.emplace(std::move(*pair));
    ASSERT_TRUE(lab_->b.add_route({"default", "via", "198.18.0.1"}));

    // Each line is number|enabled|name|device|address, and the number ties a service to its other
    // state files: dns.4 holds the servers of service 4, Work VPN.
    HostRoot::write(state_ / "services",
                    "1|1|Wi-Fi|veth0|198.18.0.2\n2|1|Thunderbolt Bridge|bridge0|none\n"
                    "3|0|Ethernet|en5|none\n4|1|Work VPN|utun6|10.8.0.2\n");
    HostRoot::write(state_ / "dhcp-dns.1", "198.18.2.53\n");
    HostRoot::write(state_ / "ipv6.1", "Automatic\n");
    HostRoot::write(state_ / "ipv6.2", "Automatic\n");
    HostRoot::write(state_ / "dns.4", "10.8.0.1\n");
    ::setenv("TOVRA_MACOS_STATE", state_.c_str(), 1);
    auto tools = ToolPaths::in_directory(TOVRA_LAB_TOOLS_DIR);
    ASSERT_TRUE(tools) << tools.error().one_line();
    runner_.emplace(std::move(*tools));
  }
  void TearDown() override { ::unsetenv("TOVRA_MACOS_STATE"); }

  // What networksetup prints for these arguments.
  std::string networksetup(std::vector<std::string> args) {
    auto out = runner_->run("networksetup", args);
    return out ? out->out : "start failed: " + out.error().one_line();
  }
  // A start failure and output without a primary resolver both give an empty list, which fails the
  // ElementsAre checks.
  std::vector<Ipv4> primary_resolver() {
    const std::vector<std::string> args{"--dns"};
    auto out = runner_->run("scutil", args);
    if (!out) return {};
    return primary_ipv4_nameservers(out->out).value_or(std::vector<Ipv4>{});
  }
  // Runs inside namespace b, as restore() does. restore() takes no servers: it learns the former
  // settings from the restore file written here.
  Status apply(std::vector<std::string> servers) {
    return lab_->b.run([&] { return apply_system_dns(*runner_, servers, root_.files().restore_file); });
  }
  Status restore() {
    return lab_->b.run([&] { return restore_system_dns(*runner_, root_.files().restore_file); });
  }

  HostRoot root_;
  // Built from root_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path state_ = root_.path() / "macos";
  std::optional<netns::LinkedPair> lab_;
  std::optional<ProcessRunner> runner_;
};

TEST_F(StandInDns, OverrideAndRestoreRoundTrip) {
  EXPECT_THAT(primary_resolver(), ElementsAre(Ipv4(198, 18, 2, 53)));

  ASSERT_TRUE(apply({"198.18.6.53"}));
  EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}), "198.18.6.53\n");
  // The override also turns IPv6 off on Wi-Fi; the former mode goes into the restore file so that
  // restore() can bring it back.
  EXPECT_THAT(networksetup({"-getinfo", "Wi-Fi"}), HasSubstr("\nIPv6: Off\n"));
  EXPECT_EQ(networksetup({"-getdnsservers", "Work VPN"}), "10.8.0.1\n");  // a tunnel device: left alone
  EXPECT_THAT(networksetup({"-getinfo", "Thunderbolt Bridge"}), HasSubstr("\nIPv6: Automatic\n"));
  EXPECT_EQ(HostRoot::read(root_.files().restore_file), R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"}])");
  // What a restart finds as the host's resolver now is the override itself.
  EXPECT_THAT(primary_resolver(), ElementsAre(Ipv4(198, 18, 6, 53)));

  ASSERT_TRUE(restore());
  EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}), "There aren't any DNS Servers set on Wi-Fi.\n");
  EXPECT_THAT(networksetup({"-getinfo", "Wi-Fi"}), HasSubstr("\nIPv6: Automatic\n"));
  EXPECT_THAT(primary_resolver(), ElementsAre(Ipv4(198, 18, 2, 53)));
  EXPECT_FALSE(HostRoot::read(root_.files().restore_file));
}

TEST_F(StandInDns, ARestoreThatCannotChangeAnythingKeepsItsFile) {
  ASSERT_TRUE(apply({"198.18.6.53", "2001:db8::53"}));
  EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}), "198.18.6.53\n2001:db8::53\n");
  // Makes networksetup calls with -setdnsservers fail, while -getdnsservers still answers.
  HostRoot::write(state_ / "switches", "networksetup fail 14 -setdnsservers\n");
  auto st = restore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not restore the network settings of Wi-Fi");
  EXPECT_THAT(st.error().causes().at(0), HasSubstr("failing as the lab asked"));
  // A failed restore must leave the record of the former settings unchanged: the second restore()
  // below works from it once the switch is gone.
  EXPECT_EQ(HostRoot::read(root_.files().restore_file), R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"}])");

  std::filesystem::remove(state_ / "switches");
  ASSERT_TRUE(restore());
  EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}), "There aren't any DNS Servers set on Wi-Fi.\n");
  EXPECT_FALSE(HostRoot::read(root_.files().restore_file));
}

TEST_F(StandInDns, AServiceThatIsGoneIsDroppedFromTheRestore) {
  EXPECT_THAT(parse_all_services(networksetup({"-listallnetworkservices"})),
              ElementsAre("Wi-Fi", "Thunderbolt Bridge", "Ethernet", "Work VPN"));
  // Written by hand instead of by apply(). USB LAN is not among the fixture's services and comes
  // first, so the test also shows that a dropped entry does not stop the Wi-Fi entry after it.
  HostRoot::write(root_.files().restore_file, R"([{"service":"USB LAN","dns":["10.1.1.1"],"ipv6":"Automatic"},)"
                                              R"({"service":"Wi-Fi","dns":["198.18.2.53"],"ipv6":"Automatic"}])");
  std::vector<std::string> notes;
  // Called directly because restore() passes no notes. A vanished service is reported there and
  // the result is still success.
  ASSERT_TRUE(lab_->b.run([&] { return restore_system_dns(*runner_, root_.files().restore_file, &notes); }));
  EXPECT_THAT(notes, ElementsAre("network service \"USB LAN\" no longer exists: its saved DNS settings were dropped"));
  // A saved list that is not empty comes back as servers set by hand, even where the address
  // equals the DHCP one.
  EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}), "198.18.2.53\n");
  EXPECT_FALSE(HostRoot::read(root_.files().restore_file));
}

TEST_F(StandInDns, AnOverrideThatCannotChangeAnythingFails) {
  HostRoot::write(state_ / "switches", "networksetup fail 14 -setdnsservers\n");
  // Wi-Fi is the one service the override would change here, so its failure leaves nothing changed
  // and the whole call fails.
  auto st = apply({"198.18.6.53"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not set the DNS servers of any network service");
  EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}), "There aren't any DNS Servers set on Wi-Fi.\n");
  // The restore file stays for cleanup: the restore that followed could not change anything either.
  EXPECT_TRUE(HostRoot::read(root_.files().restore_file));
}

}  // namespace
}  // namespace tovra::cli
