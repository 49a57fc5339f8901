// The record of our host routes, and the cleanup that takes away what a run left: resolver files, DNS
// settings and host routes, with a failure of any step reported.
#include "ru_bypass/host_cleanup.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_fake/fake_runner.hpp"
#include "cli_fake/host_root.hpp"
#include "cli_fake/process.hpp"
#include "ru_bypass/ru_bypass.hpp"
#include "tun/route_record.hpp"
#include "tun/tool_text.hpp"

namespace tovra::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::HostRoot;
using ::testing::IsEmpty;

TEST(RouteRecordFile, FollowsTheRoutesAsTheyComeAndGo) {
  HostRoot root;
  const auto& file = root.files().route_record;
  FakeRunner runner;
  {
    RouteRecord record(file);
    // Entering a route only records it and runs no command, which is why the call list at the end
    // has no add for this network.
    ASSERT_TRUE(record.enter(RecordedRoute::net("188.114.96.1/32")));
    ASSERT_TRUE(add_recorded_host_route(runner, record, Ipv4(198, 18, 3, 10), "198.18.0.1"));
    EXPECT_EQ(HostRoot::read(file),
              R"([{"flag":"-net","target":"188.114.96.1/32"},{"flag":"-host","target":"198.18.3.10"}])");
    EXPECT_EQ(HostRoot::mode(file), 0600u);

    runner.answer("route -n add -host 198.18.3.11 198.18.0.1", FakeRunner::exit(1, "route: File exists\n"));
    // A route that could not be added must not stay on record, or a later cleanup would delete a
    // route this run never made. The record therefore still holds two entries afterwards.
    auto failed = add_recorded_host_route(runner, record, Ipv4(198, 18, 3, 11), "198.18.0.1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().one_line(), "route add 198.18.3.11 failed");
    EXPECT_EQ(record.routes().size(), 2u);
  }
  // A new record (the next run) starts from what is on file.
  RouteRecord again(file);
  EXPECT_THAT(again.routes(),
              ElementsAre(RecordedRoute::net("188.114.96.1/32"), RecordedRoute::host(Ipv4(198, 18, 3, 10))));
  delete_recorded_host_route(runner, again, Ipv4(198, 18, 3, 10));
  ASSERT_TRUE(again.erase(RecordedRoute::net("188.114.96.1/32")));
  // Erasing the last entry removes the file itself rather than leaving an empty list in it.
  EXPECT_FALSE(HostRoot::read(file));
  EXPECT_THAT(runner.calls_of("route"),
              ElementsAre("route -n add -host 198.18.3.10 198.18.0.1", "route -n add -host 198.18.3.11 198.18.0.1",
                          "route -n delete -host 198.18.3.10"));
}

TEST(RouteRecordFile, EntriesThatAreNotOurRoutesAreRefused) {
  HostRoot root;
  const auto& file = root.files().route_record;
  // In turn: a flag other than -net and -host, a host with a prefix length, a prefix above 32, a
  // target the route tool could take for an option, and text that is not JSON. Targets end up as
  // arguments of a route command, so they are checked on reading.
  for (std::string text :
       {R"([{"flag":"-interface","target":"utun4"}])", R"([{"flag":"-host","target":"1.2.3.4/32"}])",
        R"([{"flag":"-net","target":"1.2.3.0/33"}])", R"([{"flag":"-net","target":"-ifscope en0"}])", "not json"}) {
    HostRoot::write(file, text);
    EXPECT_FALSE(read_route_record(file)) << text;
  }
  // The cleanup deletes no route then, removes the file and says so.
  FakeRunner runner;
  // An error is returned although the file has been dealt with: its routes can no longer be known,
  // and the caller has to hear that they may still be there.
  auto st = remove_recorded_routes(runner, file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("{} is no route record; removed", file.string()));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(HostRoot::read(file));
}

// A host that a run left behind: DNS overridden, one resolver file over the user's own, two routes.
class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty dns list stands for a service without servers of its own and is restored with the
    // word Empty; ipv6 Automatic becomes -setv6automatic.
    HostRoot::write(files().restore_file, R"([{"service":"Wi-Fi","dns":[],"ipv6":"Automatic"}])");
    // The marker at the start tells a resolver file written by the client from one the user made;
    // the user's own content waits in the saved copy.
    HostRoot::write(files().resolver("ru"), std::string(kResolverMarker) + "nameserver 127.0.0.1\nport 5353\n");
    HostRoot::write(files().saved_resolver("ru"), "nameserver 10.0.0.53\n");
    HostRoot::write(files().route_record, R"([{"flag":"-net","target":"188.114.96.1/32"},)"
                                          R"({"flag":"-host","target":"198.18.3.10"}])");
  }
  const HostStateFiles& files() const { return root.files(); }

  HostRoot root;
  FakeRunner runner;
};

TEST_F(Cleanup, PutsEverythingBack) {
  // DNS settings are restored first, then the resolver caches are flushed, then the routes go in
  // the order of the record. ElementsAre checks this order as well as the commands.
  EXPECT_THAT(clean_up_host(runner, files()), IsEmpty());
  EXPECT_THAT(runner.calls(),
              ElementsAre("networksetup -setdnsservers Wi-Fi Empty", "networksetup -setv6automatic Wi-Fi",
                          "dscacheutil -flushcache", "killall -HUP mDNSResponder",
                          "route -n delete -net 188.114.96.1/32", "route -n delete -host 198.18.3.10"));
  EXPECT_EQ(HostRoot::read(files().resolver("ru")), "nameserver 10.0.0.53\n");
  EXPECT_THAT(HostRoot::entries(files().restore_file.parent_path()), IsEmpty());

  runner.clear_calls();
  // A second cleanup must run no command at all, so calling it when nothing is left does no harm.
  EXPECT_THAT(clean_up_host(runner, files()), IsEmpty());  // nothing left: nothing to do
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(Cleanup, SaysWhichStepFailedAndKeepsWhatIsLeft) {
  runner.answer("networksetup -setdnsservers Wi-Fi Empty",
                FakeRunner::exit(4, "** Error: The parameters were not valid.\n"));
  // "not in table" means the route is already gone, which is what the cleanup wants, so it counts
  // as done. Three commands fail here but only two failures are reported.
  runner.answer("route -n delete -net 188.114.96.1/32",
                FakeRunner::exit(1, "route: writing to routing socket: not in table\n"));
  runner.answer("route -n delete -host 198.18.3.10",
                FakeRunner::exit(1, "route: writing to routing socket: Operation not permitted\n"));
  auto failures = clean_up_host(runner, files());
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].one_line(),
            "restore system DNS: could not restore the network settings of Wi-Fi: networksetup -setdnsservers Wi-Fi "
            "Empty failed: ** Error: The parameters were not valid.");
  EXPECT_EQ(failures[1].one_line(),
            "remove host routes: could not delete the host routes to 198.18.3.10: route -n delete -host 198.18.3.10 "
            "failed: route: writing to routing socket: Operation not permitted");
  // What could not be undone stays on file for the next cleanup: the DNS settings, and the one
  // route whose deletion was refused. The network route has left the record.
  EXPECT_TRUE(HostRoot::read(files().restore_file));
  EXPECT_EQ(HostRoot::read(files().route_record), R"([{"flag":"-host","target":"198.18.3.10"}])");
}

// A run killed in the middle of its atomic writes leaves their temporary files beside the restore file and
// in the resolver directories; the next cleanup takes exactly those of dead writers away.
TEST_F(Cleanup, RemovesTheTemporaryFilesOfKilledWrites) {
  // The number at the end of a temporary name is the process ID of its writer. The parent of this
  // test is certain to be running, so its ID serves as the live writer.
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string live = std::to_string(::getppid());
  const fs::path db = files().restore_file.parent_path();
  const fs::path resolver = files().resolver_dir;
  // The leftovers cover each place a write can be cut short: the directory of the restore file,
  // the resolver directory and the separate directory for resolver temporaries.
  for (const fs::path& leftover : {db / ("tovra-net-restore.tmp." + dead), db / ("tovra-host-routes.tmp." + dead),
                                   db / ("tovra-resolver-ru.tmp." + dead), resolver / ("ru.tovra-" + dead),
                                   files().resolver_temp_dir() / ("xn--p1ai.tovra-" + dead)}) {
    HostRoot::write(leftover, "left");
  }
  ::chmod(files().resolver_temp_dir().c_str(), 0700);  // as the client makes it
  // A live writer's, and names that are not ours.
  for (const fs::path& kept : {db / ("tovra-net-restore.tmp." + live), db / ("other.tmp." + dead),
                               resolver / ("ru.tovra-" + live), resolver / ("com.tovra-" + dead)}) {
    HostRoot::write(kept, "kept");
  }
  EXPECT_THAT(clean_up_host(runner, files()), IsEmpty());
  EXPECT_THAT(HostRoot::entries(db),
              ::testing::UnorderedElementsAre("other.tmp." + dead, "tovra-net-restore.tmp." + live));
  // The plain "ru" is the user's own file, put back from its saved copy by the same cleanup.
  EXPECT_THAT(HostRoot::entries(resolver),
              ::testing::UnorderedElementsAre("com.tovra-" + dead, "ru", "ru.tovra-" + live));
}

TEST(ToolText, InvalidUtf8IsReplaced) {
  EXPECT_EQ(lossy_utf8("en0 \xD0\x9F"), "en0 \xD0\x9F");
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // read as one oversized escape, not as 0xFF and the letter b.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // E2 82 is a proper start of a three-byte character, so it is replaced as a unit. ED may not be
  // followed by A0, so in the next case ED, A0 and 80 are each invalid alone.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");                              // a cut sequence is one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three
  // C0 AF is a two-byte spelling of the slash, 0x2F. UTF-8 allows only the shortest form, so it is
  // invalid.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_ip_address("fe80::1"));
  // A leading zero is refused because some parsers read such a number as octal, which would make
  // the address ambiguous.
  EXPECT_FALSE(is_ip_address("01.2.3.4"));
}

}  // namespace
}  // namespace tovra::cli
