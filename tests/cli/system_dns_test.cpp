// The system DNS override: the readers of the tools' output, the restore file, and override and restore
// driven through a scripted runner.
#include "tun/system_dns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/host_root.hpp"

namespace tovra::cli {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::HostRoot;
using ::testing::IsEmpty;

// Sample listing with the awkward cases in it: a service name with slashes, lines that end in CR
// LF, a disabled service marked "(*)", a tunnel among the services, and a service whose device is
// blank.
constexpr std::string_view kServiceOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(2) USB 10/100/1000 LAN\r\n"
    "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\r\n"
    "\n"
    "(*) Ethernet\n"
    "(Hardware Port: Ethernet, Device: en5)\n"
    "\n"
    "(3) Work VPN\n"
    "(Hardware Port: com.wireguard.macos, Device: utun6)\n"
    "\n"
    "(4) Bluetooth PAN\n"
    "(Hardware Port: Bluetooth PAN, Device: )\n";

// The first default row has a link number for its gateway and belongs to a tunnel. The reader has
// to pass over it to reach the row with an IPv4 gateway on en0.
constexpr std::string_view kNetstat =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags        Netif Expire\n"
    "default            link#22            UCSg         utun3\n"
    "default            192.168.1.1        UGScg          en0\n"
    "127                127.0.0.1          UCS            lo0\n";

// Only the IPv4 address and the IPv6 mode vary. The fixed line "IPv6 IP address: none" is there
// because it contains the text "IP address: " without being the IPv4 line.
std::string getinfo(std::string_view ip, std::string_view ipv6) {
  return fmt::format(
      "DHCP Configuration\nIP address: {}\nSubnet mask: 255.255.255.0\nRouter: 192.168.1.1\nClient ID: \n"
      "IPv6: {}\nIPv6 IP address: none\nIPv6 Router: none\nWi-Fi ID: 3c:22:fb:00:00:01\n",
      ip, ipv6);
}

// Ethernet is left out because it is disabled, and Bluetooth PAN because it has no device. Work
// VPN stays in: the parser does not judge devices, and tunnels are dropped later, when the
// override picks its services.
TEST(ServiceOrder, TakesEnabledServicesWithTheirDevices) {
  EXPECT_THAT(parse_service_order(kServiceOrder),
              ElementsAre(NetworkService{"Wi-Fi", "en0"}, NetworkService{"USB 10/100/1000 LAN", "en7"},
                          NetworkService{"Work VPN", "utun6"}));
}

// The parser remembers at most one pending name. A numbered line sets it, and the next complete
// hardware line uses it up, whether or not that line names a device. This keeps a device from
// being paired with the name of some earlier service.
TEST(ServiceOrder, LineRules) {
  struct Case {
    std::string_view output;
    std::vector<NetworkService> services;
  } cases[] = {
      // The device is the text after the last "Device: ".
      {"(1) Odd\n(Hardware Port: Device: x, Device: en1)\n", {{"Odd", "en1"}}},
      // A hardware line without a pending name is ignored; so is one that does not end with ")", which
      // keeps the pending name.
      {"(Hardware Port: Wi-Fi, Device: en0)\n(1) A\n(Hardware Port: A, Device: en1\n(Hardware Port: A, Device: en2)\n",
       {{"A", "en2"}}},
      // An empty line or another "(" line clears the pending name.
      {"(1) A\n\n(Hardware Port: A, Device: en1)\n(2) B\n(x) C\n(Hardware Port: C, Device: en2)\n", {}},
      // No "Device: " at all: nothing, and the name is no longer pending.
      {"(1) A\n(Hardware Port: A)\n(Hardware Port: A, Device: en1)\n", {}},
      // "(12)" without the blank, or a blank name, is no service.
      {"(12)Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n(3)  \n(Hardware Port: X, Device: en1)\n", {}},
      {"  (7) Padded  \n  (Hardware Port: P, Device:  en3 )  \n", {{"Padded", "en3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_service_order(c.output), c.services) << c.output;
}

TEST(ToolOutput, DefaultInterfaceIsTheFirstIpv4DefaultRowWhateverTheInterface) {
  EXPECT_EQ(default_route_interface(kNetstat), "en0");
  // A tunnel is returned like any other interface, so a caller that wants a physical one has to
  // check for itself.
  EXPECT_EQ(default_route_interface("default 10.0.0.1 UGSc utun4\ndefault 192.168.1.1 UGSc en0\n"), "utun4");
  // A default row that ends before the interface column gives no result instead of taking the
  // flags for a name.
  EXPECT_EQ(default_route_interface("default 10.0.0.1 UGSc\n"), std::nullopt);
  EXPECT_EQ(default_route_interface("Destination Gateway\n"), std::nullopt);
}

TEST(ToolOutput, GetinfoAddressAndIpv6Mode) {
  EXPECT_TRUE(getinfo_has_ipv4(getinfo("192.168.1.23", "Automatic")));
  EXPECT_FALSE(getinfo_has_ipv4(getinfo("none", "Automatic")));
  // The IPv4 line has to be matched from its start, since "IP address: " also occurs inside the
  // IPv6 line.
  EXPECT_FALSE(getinfo_has_ipv4("IPv6 IP address: 2001:db8::1\n"));
  EXPECT_EQ(getinfo_ipv6_mode(getinfo("1.2.3.4", "Link-local only")), "Link-local only");
  // Without an IPv6 line the mode is an empty string. It is saved as such, and a restore then
  // sends no IPv6 command for that service.
  EXPECT_EQ(getinfo_ipv6_mode("IP address: 1.2.3.4\n"), "");
}

// When no server is set, networksetup prints a sentence in place of a list. Lines that are not an
// IP address are dropped, so the sentence gives an empty list without being recognized by its
// wording. The last line counts even without a line feed.
TEST(ToolOutput, DnsServerList) {
  EXPECT_THAT(parse_dns_servers("There aren't any DNS Servers set on Wi-Fi.\n"), IsEmpty());
  EXPECT_THAT(parse_dns_servers("1.1.1.1\n 2606:4700:4700::1111 \nnot-an-address\n8.8.8.8"),
              ElementsAre("1.1.1.1", "2606:4700:4700::1111", "8.8.8.8"));
}

TEST(RestoreFile, WritesCompactJsonInFieldOrder) {
  // The second entry has a name with quotes, which must be escaped, and an empty list and mode.
  // Those are still written out, because the reader refuses an entry that lacks a member.
  std::vector<SavedServiceNet> saved{{"Wi-Fi", {"192.168.1.1", "fd00::1"}, "Automatic"}, {"LAN \"2\"", {}, ""}};
  EXPECT_EQ(restore_file_json(saved), R"([{"service":"Wi-Fi","dns":["192.168.1.1","fd00::1"],"ipv6":"Automatic"},)"
                                      R"({"service":"LAN \"2\"","dns":[],"ipv6":""}])");
  auto back = parse_restore_file(restore_file_json(saved));
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, saved);
}

TEST(RestoreFile, ReaderForms) {
  const SavedServiceNet wifi{"Wi-Fi", {"1.1.1.1"}, "Manual"};
  // An entry may be an object, with members in any order and unknown ones ignored, or an array of
  // exactly service, dns and ipv6. nullopt in read means the text is refused. "[]" is not refused:
  // it is a valid file with no entries, and a restore treats it differently from a broken one.
  struct Case {
    std::string_view text;
    std::optional<std::vector<SavedServiceNet>> read;
  } cases[] = {
      {" [ {\"ipv6\" : \"Manual\", \"other\": 1, \"dns\": [\"1.1.1.1\"], \"service\": \"Wi-Fi\"} ]\n\t", {{wifi}}},
      {R"([["Wi-Fi",["1.1.1.1"],"Manual"]])", {{wifi}}},
      {"[]", {{}}},
      {R"([{"service":"Wi-Fi","dns":[],"ipv6":"","service":"x"}])", std::nullopt},  // member twice
      {R"([{"service":"Wi-Fi","dns":[]}])", std::nullopt},                          // member missing
      {R"([["Wi-Fi",[]]])", std::nullopt},
      {R"({"service":"Wi-Fi","dns":[],"ipv6":""})", std::nullopt},  // not an array
      {"[] x", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_restore_file(c.text);
    // Has to stop the test on a mismatch, because c.read is dereferenced below whenever the parser
    // returned a value.
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.read) << c.text;
    }
  }
}

// A host with Wi-Fi on en0 (the default interface, IPv6 automatic, no DNS servers of its own), a USB LAN on
// en7 (an address, IPv6 manual, two servers), a disabled Ethernet and a VPN on utun6.
class SystemDns : public ::testing::Test {
 protected:
  // Answers are keyed by the whole command line, with arguments joined by blanks. Only the queries
  // are scripted here; the commands that change settings have no answer, and the tests count on
  // the runner letting those succeed.
  void SetUp() override {
    runner.answer("networksetup -listnetworkserviceorder", FakeRunner::ok(std::string(kServiceOrder)));
    runner.answer("netstat -rn -f inet", FakeRunner::ok(std::string(kNetstat)));
    // Wi-Fi reports no IPv4 address, so it is chosen only because the default route goes through
    // its device, en0. The USB LAN below is the opposite: not on the default interface, but chosen
    // for its address.
    runner.answer("networksetup -getinfo Wi-Fi", FakeRunner::ok(getinfo("none", "Automatic")));
    runner.answer("networksetup -getdnsservers Wi-Fi",
                  FakeRunner::exit(0, "", "There aren't any DNS Servers set on Wi-Fi.\n"));
    runner.answer("networksetup -getinfo USB 10/100/1000 LAN", FakeRunner::ok(getinfo("10.1.1.5", "Manual")));
    runner.answer("networksetup -getdnsservers USB 10/100/1000 LAN", FakeRunner::ok("10.1.1.1\n10.1.1.2\n"));
  }
  const std::filesystem::path& restore_file() const { return root.files().restore_file; }

  HostRoot root;
  FakeRunner runner;
};

TEST_F(SystemDns, OverrideSavesFirstThenSetsEveryPhysicalService) {
  const std::vector<std::string> servers{" 198.18.6.53 ", "dns.example", "2001:db8::53"};
  ASSERT_TRUE(apply_system_dns(runner, servers, restore_file()));

  // All queries come before the first change, so that what is saved are the settings from before
  // the override. Work VPN on utun6 is not even asked about. IPv6 is switched off for Wi-Fi only,
  // as the USB LAN is set to Manual, and the resolver caches are flushed once, after the last
  // service.
  EXPECT_THAT(runner.calls(),
              ElementsAre("networksetup -listnetworkserviceorder", "netstat -rn -f inet", "networksetup -getinfo Wi-Fi",
                          "networksetup -getdnsservers Wi-Fi", "networksetup -getinfo USB 10/100/1000 LAN",
                          "networksetup -getdnsservers USB 10/100/1000 LAN", "networksetup -setv6off Wi-Fi",
                          "networksetup -setdnsservers Wi-Fi 198.18.6.53 2001:db8::53",
                          "networksetup -setdnsservers USB 10/100/1000 LAN 198.18.6.53 2001:db8::53",
                          "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
  EXPECT_EQ(HostRoot::read(restore_file()),
            R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"},)"
            R"({"service":"USB 10/100/1000 LAN","dns":["10.1.1.1","10.1.1.2"],"ipv6":"Manual"}])");
  EXPECT_EQ(HostRoot::mode(restore_file()), 0600u);
  // The restore file is the only entry in its directory, so writing it leaves no temporary file
  // behind.
  EXPECT_THAT(HostRoot::entries(restore_file().parent_path()), ElementsAre("tovra-net-restore.json"));

  runner.clear_calls();
  ASSERT_TRUE(restore_system_dns(runner, restore_file()));
  // An empty saved list is sent as the word "Empty", which is how networksetup is told to clear
  // the servers. Automatic gets its IPv6 command back, while Manual gets none because the override
  // did not touch it.
  EXPECT_THAT(runner.calls(),
              ElementsAre("networksetup -setdnsservers Wi-Fi Empty", "networksetup -setv6automatic Wi-Fi",
                          "networksetup -setdnsservers USB 10/100/1000 LAN 10.1.1.1 10.1.1.2",
                          "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
  EXPECT_FALSE(HostRoot::read(restore_file()));

  runner.clear_calls();
  ASSERT_TRUE(restore_system_dns(runner, restore_file()));  // nothing left: nothing done
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(SystemDns, NothingUsableRequestedChangesNothing) {
  // Neither list holds an address once it is filtered, so the call succeeds before it runs even a
  // query. The runner is not cleared between the two, so the check below covers both.
  for (std::vector<std::string> servers : {std::vector<std::string>{}, std::vector<std::string>{"dns.example", " "}}) {
    ASSERT_TRUE(apply_system_dns(runner, servers, restore_file()));
  }
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(SystemDns, ServiceWithoutAddressIsSkippedUnlessOnTheDefaultInterface) {
  // The default route now goes through en7. That takes from Wi-Fi the only reason to choose it,
  // since its getinfo answer still shows no address.
  runner.replace_answer("netstat -rn -f inet", FakeRunner::ok("default 10.1.1.254 UGSc en7\n"));
  const std::vector<std::string> servers{"198.18.6.53"};
  ASSERT_TRUE(apply_system_dns(runner, servers, restore_file()));
  EXPECT_THAT(runner.calls_of("networksetup -setdnsservers"),
              ElementsAre("networksetup -setdnsservers USB 10/100/1000 LAN 198.18.6.53"));
}

TEST_F(SystemDns, Ipv6ModesAreSwitchedOffAndBackOnlyWhenAutomaticOrLinkLocal) {
  struct Case {
    std::string mode;
    bool off;
    std::string back;  // the restore command, empty when none
  } cases[] = {
      {"Automatic", true, "networksetup -setv6automatic Wi-Fi"},
      {"Link-local only", true, "networksetup -setv6linklocal Wi-Fi"},
      {"Manual", false, ""},
      {"Off", false, ""},
  };
  for (const auto& c : cases) {
    // A runner of its own for each case, with a single service. No route table is scripted, so the
    // service qualifies by its address alone.
    FakeRunner r;
    r.answer("networksetup -listnetworkserviceorder",
             FakeRunner::ok("(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"));
    r.answer("networksetup -getinfo Wi-Fi", FakeRunner::ok(getinfo("192.168.1.2", c.mode)));
    const std::vector<std::string> servers{"198.18.6.53"};
    ASSERT_TRUE(apply_system_dns(r, servers, restore_file()));
    EXPECT_EQ(r.calls_of("networksetup -setv6off").size(), c.off ? 1u : 0u) << c.mode;
    r.clear_calls();
    // Besides being tested, this restore removes the restore file, which the cases share. If it
    // stayed, the next override would begin by restoring the entry of the case before.
    ASSERT_TRUE(restore_system_dns(r, restore_file()));
    auto calls = r.calls();
    // An empty back equals no recorded command, so the count is 0 for the modes that are left
    // alone.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.back), c.back.empty() ? 0 : 1) << c.mode;
    EXPECT_EQ(calls.size(), c.back.empty() ? 3u : 4u) << c.mode;  // dns, (ipv6,) flush, HUP
  }
}

TEST_F(SystemDns, OverrideErrorsChangeNothing) {
  const std::vector<std::string> servers{"198.18.6.53"};
  // These cases fail before anything is saved or set. A tool that cannot start adds the system's
  // error to the command line in the message, while one that exits with an error here gives just
  // "failed". In the last case the only service is on a tunnel device, which does not count as
  // physical.
  struct Case {
    std::string name;
    std::function<void(FakeRunner&)> script;
    std::string error;
  } cases[] = {
      {"listing cannot start",
       [](FakeRunner& r) {
         r.answer("networksetup -listnetworkserviceorder", fail("No such file or directory (os error 2)"));
       },
       "networksetup -listnetworkserviceorder: No such file or directory (os error 2)"},
      {"listing fails",
       [](FakeRunner& r) { r.answer("networksetup -listnetworkserviceorder", FakeRunner::exit(1, "denied")); },
       "networksetup -listnetworkserviceorder failed"},
      {"no usable service",
       [](FakeRunner& r) {
         r.answer("networksetup -listnetworkserviceorder",
                  FakeRunner::ok("(1) VPN\n(Hardware Port: VPN, Device: utun2)\n"));
       },
       "no active physical network service found for DNS setup"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    c.script(r);
    auto st = apply_system_dns(r, servers, restore_file());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().one_line(), c.error) << c.name;
    EXPECT_THAT(r.calls_of("networksetup -set"), IsEmpty()) << c.name;
    // With nothing changed there must be no restore file either, or a later restore would act on
    // it.
    EXPECT_FALSE(HostRoot::read(restore_file())) << c.name;
  }

  // The restore file cannot be written (its directory is gone): the system's error, nothing changed.
  const auto elsewhere = root.path() / "missing/tovra-net-restore.json";
  auto st = apply_system_dns(runner, servers, elsewhere);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().one_line(), "No such file or directory (os error 2)");
  // The queries did run, but a failed save stops the override before its first change. Otherwise
  // settings would be altered with no record to put them back from.
  EXPECT_THAT(runner.calls_of("networksetup -set"), IsEmpty());
}

TEST_F(SystemDns, OverrideThatSetsNoServiceFailsAndPutsBackWhatChanged) {
  runner.answer_program("networksetup", [](std::span<const std::string> args) -> Result<CommandOutput> {
    // Refuses only the override: its arguments are the option, the service and one server, three
    // in all. The restore gets through, because Wi-Fi is sent "Empty" and the USB LAN its two
    // saved servers, which makes four arguments. The queries still get the answers scripted in
    // SetUp.
    if (args[0] == "-setdnsservers" && args.back() != "Empty" && args.size() == 3) {
      return FakeRunner::exit(4, "** Error: unable to commit changes\n");
    }
    return FakeRunner::ok();
  });
  const std::vector<std::string> servers{"198.18.6.53"};
  auto st = apply_system_dns(runner, servers, restore_file());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not set the DNS servers of any network service");
  // Both services were refused, but only the failure of the last one tried is given as the cause.
  EXPECT_THAT(st.error().causes(),
              ElementsAre("networksetup -setdnsservers USB 10/100/1000 LAN 198.18.6.53 failed: ** Error: unable to "
                          "commit changes"));
  // IPv6 of Wi-Fi was switched off: the restore that follows switches it back and removes the file.
  auto calls = runner.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "networksetup -setv6automatic Wi-Fi"), 1);
  EXPECT_FALSE(HostRoot::read(restore_file()));
}

TEST_F(SystemDns, RestoreKeepsWhatCouldNotBeRestored) {
  // Three outcomes in one file: for Wi-Fi the DNS command works and the IPv6 command fails, for
  // LAN all goes well, and for Gone the DNS command fails. One failure does not keep the other
  // entries from being tried.
  HostRoot::write(restore_file(), R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"},)"
                                  R"({"service":"LAN","dns":["10.1.1.1"],"ipv6":"Manual"},)"
                                  R"({"service":"Gone","dns":[],"ipv6":""}])");
  runner.answer("networksetup -setv6automatic Wi-Fi", FakeRunner::exit(1, "busy\n"));
  runner.answer("networksetup -setdnsservers Gone Empty",
                FakeRunner::exit(4, "Gone is not a recognized network service.\n"));
  auto st = restore_system_dns(runner, restore_file());
  ASSERT_FALSE(st);
  // All failed services are named, in file order, but only the last failure is quoted.
  EXPECT_EQ(st.error().one_line(),
            "could not restore the network settings of Wi-Fi, Gone: networksetup -setdnsservers Gone Empty failed: "
            "Gone is not a recognized network service.");
  // LAN is done and leaves the file. Wi-Fi keeps its whole entry although its servers were already
  // put back, so the next restore sends its DNS command a second time.
  EXPECT_EQ(HostRoot::read(restore_file()), R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"},)"
                                            R"({"service":"Gone","dns":[],"ipv6":""}])");
  EXPECT_EQ(HostRoot::mode(restore_file()), 0600u);

  // Once the tool works again, the next restore finishes the job.
  FakeRunner healthy;
  ASSERT_TRUE(restore_system_dns(healthy, restore_file()));
  // No listing of the services appears among these calls: the restore asks for one only after some
  // entry has failed.
  EXPECT_THAT(
      healthy.calls(),
      ElementsAre("networksetup -setdnsservers Wi-Fi Empty", "networksetup -setv6automatic Wi-Fi",
                  "networksetup -setdnsservers Gone Empty", "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
  EXPECT_FALSE(HostRoot::read(restore_file()));
}

// A service that is gone fails every restore; once networksetup no longer lists it, its entry goes, said so,
// and what is left is restored as it can be.
TEST_F(SystemDns, ARestoreEntryOfAServiceThatIsGoneIsDroppedAndSaidSo) {
  HostRoot::write(restore_file(), R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"},)"
                                  R"({"service":"USB LAN","dns":["10.1.1.1"],"ipv6":"Manual"},)"
                                  R"({"service":"Thunderbolt Bridge","dns":[],"ipv6":""}])");
  runner.answer("networksetup -setdnsservers USB LAN 10.1.1.1",
                FakeRunner::exit(4, "USB LAN is not a recognized network service.\n"));
  runner.answer("networksetup -setdnsservers Thunderbolt Bridge Empty", FakeRunner::exit(1, "busy\n"));
  // The asterisk marks a disabled service and is not part of its name. If it were not taken off,
  // Thunderbolt Bridge would look gone and lose its entry. The first line is a heading, not a
  // service.
  runner.answer("networksetup -listallnetworkservices",
                FakeRunner::ok("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n"
                               "*Thunderbolt Bridge\n"));
  std::vector<std::string> notes;
  auto st = restore_system_dns(runner, restore_file(), &notes);
  ASSERT_FALSE(st);  // Thunderbolt Bridge exists (disabled) and is still to be restored
  EXPECT_EQ(st.error().one_line(),
            "could not restore the network settings of Thunderbolt Bridge: networksetup -setdnsservers Thunderbolt "
            "Bridge Empty failed: busy");
  // The dropped service is reported here and not in the error, which names only what can still be
  // restored.
  EXPECT_THAT(notes, ElementsAre("network service \"USB LAN\" no longer exists: its saved DNS settings were dropped"));
  EXPECT_EQ(HostRoot::read(restore_file()), R"([{"service":"Thunderbolt Bridge","dns":[],"ipv6":""}])");

  // Once Thunderbolt Bridge is restored too, the file goes: cleanup can succeed.
  FakeRunner healthy;
  // The notes argument may be left out, as here and in the other tests.
  ASSERT_TRUE(restore_system_dns(healthy, restore_file()));
  EXPECT_FALSE(HostRoot::read(restore_file()));

  // A listing that fails, or lists nothing, tells nothing: every entry stays.
  for (Result<CommandOutput> listing :
       {Result<CommandOutput>(FakeRunner::exit(1, "no\n")),
        Result<CommandOutput>(FakeRunner::ok("An asterisk (*) denotes that a network service is disabled.\n"))}) {
    HostRoot::write(restore_file(), R"([{"service":"USB LAN","dns":["10.1.1.1"],"ipv6":"Manual"}])");
    FakeRunner r;
    r.answer("networksetup -setdnsservers USB LAN 10.1.1.1", FakeRunner::exit(4, "not recognized\n"));
    // Taken at its word, an empty listing would make every saved service look gone and throw away
    // the only record of its settings. A listing with just the heading line counts as empty too.
    r.answer("networksetup -listallnetworkservices", listing);
    std::vector<std::string> none;
    EXPECT_FALSE(restore_system_dns(r, restore_file(), &none));
    EXPECT_THAT(none, IsEmpty());
    EXPECT_EQ(HostRoot::read(restore_file()), R"([{"service":"USB LAN","dns":["10.1.1.1"],"ipv6":"Manual"}])");
  }
}

TEST_F(SystemDns, EmptyRestoreFileIsAppliedAndRemoved) {
  HostRoot::write(restore_file(), "[]");
  ASSERT_TRUE(restore_system_dns(runner, restore_file()));
  // No service command is sent, yet the caches are flushed and the file is removed. With a missing
  // or unreadable file not even the flush runs.
  EXPECT_THAT(runner.calls(), ElementsAre("dscacheutil -flushcache", "killall -HUP mDNSResponder"));
  EXPECT_FALSE(HostRoot::read(restore_file()));
}

TEST_F(SystemDns, RestoreFileThatIsNotJsonIsDeletedWithoutTouchingAnything) {
  HostRoot::write(restore_file(), "{ half written");
  // Reported as success: the text holds no settings that could be applied, and if the file stayed,
  // later restores would meet the same text again.
  ASSERT_TRUE(restore_system_dns(runner, restore_file()));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(HostRoot::read(restore_file()));
}

TEST_F(SystemDns, OverrideFirstRestoresWhatAnEarlierRunLeft) {
  HostRoot::write(restore_file(), R"([{"service":"Wi-Fi","dns":["192.168.1.1"],"ipv6":"Automatic"}])");
  const std::vector<std::string> servers{"198.18.6.53"};
  ASSERT_TRUE(apply_system_dns(runner, servers, restore_file()));
  auto calls = runner.calls();
  ASSERT_GE(calls.size(), 3u);
  // The leftover is restored before the services are even listed. Otherwise the servers set by the
  // earlier override could be read as the current ones and saved as the settings to go back to.
  EXPECT_EQ(calls[0], "networksetup -setdnsservers Wi-Fi 192.168.1.1");
  EXPECT_EQ(calls[1], "networksetup -setv6automatic Wi-Fi");
  EXPECT_EQ(HostRoot::read(restore_file()),
            R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"},)"
            R"({"service":"USB 10/100/1000 LAN","dns":["10.1.1.1","10.1.1.2"],"ipv6":"Manual"}])");
}

TEST_F(SystemDns, SettingsAnEarlierRestoreCouldNotPutBackStayTheOnesToRestore) {
  // An earlier run's restore of USB LAN and of a service that is gone now keeps failing.
  HostRoot::write(restore_file(), R"([{"service":"USB 10/100/1000 LAN","dns":["10.1.1.1"],"ipv6":"Automatic"},)"
                                  R"({"service":"Gone","dns":[],"ipv6":""}])");
  runner.answer("networksetup -setdnsservers USB 10/100/1000 LAN 10.1.1.1", FakeRunner::exit(1, "busy\n"));
  runner.answer("networksetup -setdnsservers Gone Empty", FakeRunner::exit(1, "busy\n"));
  const std::vector<std::string> servers{"198.18.6.53"};
  ASSERT_TRUE(apply_system_dns(runner, servers, restore_file()));
  // For the USB LAN the old entry wins over the queries, which report two servers and Manual:
  // after a failed restore, the current settings may still be those of an override. Gone is not
  // among the listed services, but its entry is carried over at the end so that it is not lost.
  // Wi-Fi had no old entry and is saved as found.
  EXPECT_EQ(HostRoot::read(restore_file()),
            R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"},)"
            R"({"service":"USB 10/100/1000 LAN","dns":["10.1.1.1"],"ipv6":"Automatic"},)"
            R"({"service":"Gone","dns":[],"ipv6":""}])");
  // The failed DNS command does not hold back the IPv6 command of the same service, and the failed
  // restore does not stop the override. IPv6 of the USB LAN is then switched off because the mode
  // kept for it is Automatic, though its query says Manual.
  EXPECT_THAT(runner.calls_of("networksetup -set"),
              ElementsAre("networksetup -setdnsservers USB 10/100/1000 LAN 10.1.1.1",
                          "networksetup -setv6automatic USB 10/100/1000 LAN", "networksetup -setdnsservers Gone Empty",
                          "networksetup -setv6off Wi-Fi", "networksetup -setdnsservers Wi-Fi 198.18.6.53",
                          "networksetup -setv6off USB 10/100/1000 LAN",
                          "networksetup -setdnsservers USB 10/100/1000 LAN 198.18.6.53"));
}

}  // namespace
}  // namespace tovra::cli
