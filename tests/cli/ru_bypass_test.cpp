// The .ru bypass's setup and teardown on a scripted host: name servers, their routes, the resolver files
// with the user's own ones, and what a run that died leaves for remove_bypass_resolvers.
#include "ru_bypass/ru_bypass.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/host_root.hpp"
#include "netns/netns.hpp"
#include "tun/files.hpp"
#include "root/needs_root.hpp"

namespace tovra::cli {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::HostRoot;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kGateway = "198.18.0.1";

std::string scutil(std::string_view nameservers) {
  return fmt::format(
      "DNS configuration\n\nresolver #1\n  search domain[0] : lan\n{}  if_index : 12 (en0)\n"
      "  flags    : Request A records\n  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n\n"
      "resolver #2\n  domain   : local\n  nameserver[0] : 198.18.9.9\n",
      nameservers);
}

TEST(PrimaryResolver, UsableIpv4NameServersInOrder) {
  auto servers = primary_ipv4_nameservers(
      scutil("  nameserver[0] : 198.18.2.53\n  nameserver[1] : fe80::1%en0\n  nameserver[2] : 127.0.0.1\n"
             "  nameserver[3] : 0.0.0.0\n  nameserver[4] : 198.18.2.53\n  nameserver[5]: 198.18.2.54\n"
             "  nameserver[6] : 198.18.2.55\n"));
  ASSERT_TRUE(servers) << servers.error().one_line();
  EXPECT_THAT(*servers, ElementsAre(Ipv4(198, 18, 2, 53), Ipv4(198, 18, 2, 53), Ipv4(198, 18, 2, 55)));

  // The block ends at the next "resolver #1" (scutil prints the scoped resolvers after the others).
  auto scoped = primary_ipv4_nameservers(
      "resolver #1\n  nameserver[0] : 198.18.2.1\nresolver #1\n  nameserver[0] : 198.18.2.2\n");
  ASSERT_TRUE(scoped);
  EXPECT_THAT(*scoped, ElementsAre(Ipv4(198, 18, 2, 1)));
}

TEST(PrimaryResolver, Errors) {
  EXPECT_EQ(primary_ipv4_nameservers("No DNS configuration available\n").error().message(), "no primary DNS resolver");
  EXPECT_EQ(primary_ipv4_nameservers(scutil("  nameserver[0] : 127.0.0.1\n  nameserver[1] : 2001:db8::1\n"))
                .error()
                .message(),
            "no physical IPv4 DNS server in primary resolver");
}

// The system's resolver reads every file of the resolver directory as the configuration of the zone it is
// named after, so a resolver file is written in a directory of the client's own below it and only renamed
// into the resolver directory: nothing else ever appears there, even for a moment.
TEST(ResolverFileWrite, TheTemporaryFileNeverAppearsInTheResolverDirectory) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(with_extension("/etc/resolver/xn--p1ai", "tovra-" + pid), "/etc/resolver/xn--p1ai.tovra-" + pid);
  EXPECT_EQ(with_extension("/etc/resolver/ru", "tovra-" + pid), "/etc/resolver/ru.tovra-" + pid);
  EXPECT_EQ(with_extension("/var/db/tovra-net-restore.json", "tmp." + pid), "/var/db/tovra-net-restore.tmp." + pid);
  EXPECT_EQ(with_extension("/a/.hidden", "x"), "/a/.hidden.x");

  HostRoot root;
  const auto target = root.path() / "xn--p1ai";
  const auto temp_dir = root.path() / ".tovra-tmp";
  // The temporary name is taken by a directory: the write fails and leaves the target alone.
  std::filesystem::create_directories(temp_dir / ("xn--p1ai.tovra-" + pid));
  ::chmod(temp_dir.c_str(), 0700);
  EXPECT_FALSE(write_file_atomic(target, "x"));
  EXPECT_FALSE(HostRoot::read(target));
  std::filesystem::remove(temp_dir / ("xn--p1ai.tovra-" + pid));

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, root.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  ASSERT_TRUE(write_file_atomic(target, "nameserver 1.1.1.1\n"));
  std::vector<std::string> appeared;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      appeared.push_back(fmt::format("{} {}", (e->mask & IN_MOVED_TO) != 0 ? "renamed" : "created", e->name));
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_THAT(appeared, ElementsAre("renamed xn--p1ai"));
  EXPECT_EQ(HostRoot::read(target), "nameserver 1.1.1.1\n");
  EXPECT_EQ(
      HostRoot::mode(target), 0666u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_THAT(HostRoot::entries(temp_dir), ::testing::IsEmpty());

  // A temporary directory that is not the client's own private one (a symlink, say) is not written through.
  std::filesystem::remove(temp_dir);
  std::filesystem::create_directory(root.path() / "elsewhere");
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", temp_dir);
  auto refused = write_file_atomic(target, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), temp_dir.string() + " is not a private directory of this user");
  EXPECT_EQ(HostRoot::read(target), "nameserver 1.1.1.1\n");
  EXPECT_THAT(HostRoot::entries(root.path() / "elsewhere"), ::testing::IsEmpty());
}

// A host whose primary resolver lists 198.18.2.53 twice, the gateway and a tunnel DNS server; the name
// server's traffic enters the tunnel until it gets its host route.
class RuBypass : public ::testing::Test {
 protected:
  void SetUp() override {
    runner->answer("scutil --dns",
                   FakeRunner::ok(scutil("  nameserver[0] : 198.18.2.53\n  nameserver[1] : 198.18.0.1\n"
                                         "  nameserver[2] : 198.18.6.53\n  nameserver[3] : 198.18.2.53\n")));
    runner->answer("route -n get default",
                   FakeRunner::ok("   route to: default\n   gateway: 198.18.0.1\n  interface: up0\n"));
    runner->answer("route -n get 198.18.2.53", FakeRunner::ok("   route to: 198.18.2.53\n  interface: utun4\n"));
    runner->answer("route -n get 198.18.2.53",
                   FakeRunner::ok("   route to: 198.18.2.53\n   gateway: 198.18.0.1\n  interface: up0\n"));
  }

  Result<RuBypassGuard> setup() {
    RuBypassParams params{std::nullopt, std::string(kGateway), {Ipv4(198, 18, 6, 53)}, Ipv4(198, 18, 5, 1)};
    RuBypassHost host{runner, record, root.files(), {}, 53};
    return setup_ru_bypass(ioc.get_executor(), params, host);
  }
  std::filesystem::path resolver(std::string_view zone) const { return root.files().resolver(zone); }
  std::filesystem::path saved(std::string_view zone) const { return root.files().saved_resolver(zone); }

  boost::asio::io_context ioc;
  HostRoot root;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<RouteRecord> record = std::make_shared<RouteRecord>(root.files().route_record);
};

TEST_F(RuBypass, SetupPinsNameServersWritesResolverFilesAndTeardownUndoesIt) {
  std::string content;
  {
    auto guard = setup();
    ASSERT_TRUE(guard) << guard.error().one_line();
    EXPECT_NE(guard->port(), 0);
    EXPECT_THAT(guard->upstreams(),
                ElementsAre(Ipv4(198, 18, 2, 53), Ipv4(198, 18, 0, 1), Ipv4(198, 18, 6, 53), Ipv4(198, 18, 2, 53)));
    EXPECT_THAT(guard->pinned_dns(), ElementsAre(Ipv4(198, 18, 2, 53)));
    EXPECT_THAT(runner->calls(),
                ElementsAre("scutil --dns", "route -n get 198.18.2.53", "route -n get default",
                            "route -n add -host 198.18.2.53 198.18.0.1", "route -n get 198.18.2.53",
                            "route -n get default", "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
    content = fmt::format("# tovra .ru bypass\nnameserver 127.0.0.1\nport {}\n", guard->port());
    EXPECT_EQ(HostRoot::read(resolver("ru")), content);
    EXPECT_EQ(HostRoot::read(resolver("xn--p1ai")), content);
    EXPECT_THAT(record->routes(), ElementsAre(RecordedRoute::host(Ipv4(198, 18, 2, 53))));
    EXPECT_TRUE(HostRoot::read(root.files().route_record));
    runner->clear_calls();
  }
  EXPECT_THAT(runner->calls(), ElementsAre("dscacheutil -flushcache", "killall -HUP mDNSResponder",
                                           "route -n delete -host 198.18.2.53"));
  EXPECT_THAT(HostRoot::entries(root.files().resolver_dir), IsEmpty());
  EXPECT_THAT(HostRoot::entries(root.files().restore_file.parent_path()), IsEmpty());  // record gone too
}

TEST_F(RuBypass, UsersOwnResolverFileIsSavedAndPutBackByteForByte) {
  const std::string mine = "# mine\nnameserver 10.0.0.53\r\n\xFF";
  HostRoot::write(resolver("ru"), mine);
  {
    auto guard = setup();
    ASSERT_TRUE(guard) << guard.error().one_line();
    EXPECT_EQ(HostRoot::read(saved("ru")), mine);
    EXPECT_EQ(HostRoot::mode(saved("ru")), 0600u);
    EXPECT_FALSE(HostRoot::read(saved("xn--p1ai")));
  }
  EXPECT_EQ(HostRoot::read(resolver("ru")), mine);
  EXPECT_FALSE(HostRoot::read(resolver("xn--p1ai")));
  EXPECT_FALSE(HostRoot::read(saved("ru")));
}

TEST_F(RuBypass, FileChangedDuringTheRunIsLeftAsTheUserLeftIt) {
  HostRoot::write(resolver("ru"), "nameserver 10.0.0.53\n");
  {
    auto guard = setup();
    ASSERT_TRUE(guard);
    HostRoot::write(resolver("ru"), "nameserver 10.9.9.9\n");
    HostRoot::write(resolver("xn--p1ai"), "# tovra .ru bypass\nedited\n");
  }
  EXPECT_EQ(HostRoot::read(resolver("ru")), "nameserver 10.9.9.9\n");
  EXPECT_EQ(HostRoot::read(resolver("xn--p1ai")), "# tovra .ru bypass\nedited\n");
  EXPECT_FALSE(HostRoot::read(saved("ru")));
}

TEST_F(RuBypass, LeftoversOfARunThatDied) {
  const std::string marker(kResolverMarker);
  // ru: our file, the user's own saved beside the restore file; xn--p1ai: our file, nothing saved.
  HostRoot::write(resolver("ru"), marker + "nameserver 127.0.0.1\nport 5353\n");
  HostRoot::write(saved("ru"), "nameserver 10.0.0.53\n");
  HostRoot::write(resolver("xn--p1ai"), marker + "port 5353\n");
  ASSERT_TRUE(remove_bypass_resolvers(root.files()));
  EXPECT_EQ(HostRoot::read(resolver("ru")), "nameserver 10.0.0.53\n");
  EXPECT_FALSE(HostRoot::read(resolver("xn--p1ai")));
  EXPECT_THAT(HostRoot::entries(root.files().restore_file.parent_path()), IsEmpty());

  // Exactly the marker line is ours; 18 bytes of it are not.
  HostRoot::write(resolver("ru"), marker);
  HostRoot::write(resolver("xn--p1ai"), marker.substr(0, 18));
  ASSERT_TRUE(remove_bypass_resolvers(root.files()));
  EXPECT_FALSE(HostRoot::read(resolver("ru")));
  EXPECT_EQ(HostRoot::read(resolver("xn--p1ai")), marker.substr(0, 18));

  // A setup over a leftover takes the saved file as the user's, and its teardown puts that back.
  HostRoot::write(resolver("ru"), marker + "port 1\n");
  HostRoot::write(saved("ru"), "nameserver 10.0.0.53\n");
  { ASSERT_TRUE(setup()); }
  EXPECT_EQ(HostRoot::read(resolver("ru")), "nameserver 10.0.0.53\n");
  EXPECT_FALSE(HostRoot::read(saved("ru")));
}

TEST_F(RuBypass, RemoveReportsWhatItCouldNotPutBack) {
  HostRoot::write(resolver("ru"), std::string(kResolverMarker));
  std::filesystem::create_directory(saved("ru"));  // the saved copy cannot be read
  auto st = remove_bypass_resolvers(root.files());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().one_line(), fmt::format("could not put back {}: not a regular file", resolver("ru").string()));
  EXPECT_TRUE(HostRoot::read(resolver("ru")));
}

TEST_F(RuBypass, SetupErrors) {
  struct Case {
    std::string name;
    Result<CommandOutput> scutil;
    std::string error;
  } cases[] = {
      {"cannot start", fail("No such file or directory (os error 2)"),
       "scutil --dns: No such file or directory (os error 2)"},
      {"fails", FakeRunner::exit(1), "scutil --dns failed"},
      {"no resolver", FakeRunner::ok("No DNS configuration available\n"), "no primary DNS resolver"},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<FakeRunner>();
    r->answer("scutil --dns", c.scutil);
    RuBypassHost host{r, record, root.files(), {}, 53};
    auto guard = setup_ru_bypass(ioc.get_executor(), RuBypassParams{std::nullopt, std::string(kGateway), {}, {}}, host);
    ASSERT_FALSE(guard) << c.name;
    EXPECT_EQ(guard.error().one_line(), c.error) << c.name;
    EXPECT_THAT(r->calls(), ElementsAre("scutil --dns")) << c.name;
  }

  // The resolver directory cannot be made: the name server's route is taken away again.
  HostRoot::write(root.path() / "etc", "a file");
  auto guard = setup();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().one_line(),
            fmt::format("create {}: Not a directory (os error 20)", root.files().resolver_dir.string()));
  EXPECT_THAT(runner->calls(), Contains("route -n delete -host 198.18.2.53"));
  EXPECT_THAT(runner->calls(), Not(Contains("dscacheutil -flushcache")));
  EXPECT_THAT(record->routes(), IsEmpty());
}

TEST_F(RuBypass, NameServerThatIsTheGatewayExitOrTunnelDnsIsNeverPinned) {
  runner->replace_answer("scutil --dns",
                         FakeRunner::ok(scutil("  nameserver[0] : 198.18.0.1\n  nameserver[1] : 198.18.5.1\n"
                                               "  nameserver[2] : 198.18.6.53\n")));
  auto guard = setup();
  ASSERT_TRUE(guard) << guard.error().one_line();
  EXPECT_THAT(runner->calls_of("route"), IsEmpty());
  EXPECT_THAT(guard->pinned_dns(), IsEmpty());
}

// The forwarder's UDP and TCP share one port, which the system picks for UDP. Where that port is taken for TCP
// (here by a listener; on a busy host by the local end of any loopback connection), another one is picked.
TEST_F(RuBypass, AUdpPortWhoseTcpPortIsTakenIsPassedOver) {
  TOVRA_NEEDS_ROOT("network namespaces");
  runner->replace_answer("scutil --dns", FakeRunner::ok(scutil("  nameserver[0] : 198.18.0.1\n")));
  auto ns = netns::NetNs::create("bypass-port");
  ASSERT_TRUE(ns) << ns.error().one_line();
  // Two ports to pick from, the first taken for TCP: each pick for UDP is either of them.
  const Status range = ns->set_sysctl("net.ipv4.ip_local_port_range", "40000 40001");
  ASSERT_TRUE(range) << range.error().one_line();
  std::optional<boost::asio::ip::tcp::acceptor> taken;
  ns->run([&] { taken.emplace(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 40000)); });
  for (int i = 0; i < 8; ++i) {
    boost::asio::io_context forwarder;  // destroyed after the guard: the servers' sockets close with it
    const RuBypassParams params{std::nullopt, std::string(kGateway), {}, Ipv4(198, 18, 5, 1)};
    const RuBypassHost host{runner, record, root.files(), {}, 53};
    auto guard = ns->run([&] { return setup_ru_bypass(forwarder.get_executor(), params, host); });
    ASSERT_TRUE(guard) << guard.error().one_line();
    EXPECT_EQ(guard->port(), 40001);
  }
}

}  // namespace
}  // namespace tovra::cli
