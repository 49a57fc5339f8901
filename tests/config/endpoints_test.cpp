/*
 * Exercises how endpoint text becomes an ordered list of IPv4 addresses to try. The cases go from
 * splitting one text into host and port, through filtering one candidate into a list, to the full
 * order built from a configuration and the edge addresses in the settings. The settings are shared
 * state, so the tests that read or replace them use a fixture that puts them back.
 */
#include "config/endpoints.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/settings.hpp"

namespace tovra {
namespace {

using List = std::vector<std::string>;

const List kDefaults = {"162.159.198.3",   "162.159.198.10", "162.159.198.50",
                        "162.159.198.100", "162.159.198.4",  "162.159.198.2"};

// Port 443 stands in when no usable port is given. Brackets change what a bad port does:
// `example.org:65536` stays whole as the host, while `[::1]:99999` loses its tail. The first `]`
// ends the host, so `[a]b]:5` gives `a` and 443.
TEST(SplitHostPort, SplitsPlainBracketedAndBareForms) {
  struct Case {
    const char* text;
    std::optional<HostPort> want;
  } cases[] = {
      {"1.2.3.4:8443", HostPort{"1.2.3.4", 8443}},
      {"  1.2.3.4:8443 \t", HostPort{"1.2.3.4", 8443}},
      {"example.org", HostPort{"example.org", 443}},
      {"example.org:+80", HostPort{"example.org", 80}},
      {"example.org:0", HostPort{"example.org", 0}},
      {"example.org:0080", HostPort{"example.org", 80}},
      {"example.org:65535", HostPort{"example.org", 65535}},
      {":8443", HostPort{"", 8443}},
      // a port part that is no port leaves the whole text as the host
      {"example.org:", HostPort{"example.org:", 443}},
      {"example.org:abc", HostPort{"example.org:abc", 443}},
      {"example.org:-1", HostPort{"example.org:-1", 443}},
      {"example.org:+", HostPort{"example.org:+", 443}},
      {"example.org:++1", HostPort{"example.org:++1", 443}},
      {"example.org: 80", HostPort{"example.org: 80", 443}},
      {"example.org:65536", HostPort{"example.org:65536", 443}},
      {"example.org:99999999999999999999", HostPort{"example.org:99999999999999999999", 443}},
      // bare IPv6
      {"2001:db8::1", HostPort{"2001:db8::1", 443}},
      {"::1", HostPort{"::1", 443}},
      {"2001:db8::1:8443", HostPort{"2001:db8::1:8443", 443}},
      // bracketed
      {"[2001:db8::1]:8443", HostPort{"2001:db8::1", 8443}},
      {"[::1]", HostPort{"::1", 443}},
      {"[::1]abc", HostPort{"::1", 443}},
      {"[::1]x:80", HostPort{"::1", 443}},
      {"[::1]:", HostPort{"::1", 443}},
      {"[::1]:99999", HostPort{"::1", 443}},
      {"[::1]:+7", HostPort{"::1", 7}},
      {"[]", HostPort{"", 443}},
      {"[]:1", HostPort{"", 1}},
      {"[a]b]:5", HostPort{"a", 443}},
      // nothing to split
      {"[::1", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_host_port(c.text);
    EXPECT_EQ(got, c.want) << '"' << c.text << "\" gave "
                           << (got ? got->host + " " + std::to_string(got->port) : "none");
  }
}

TEST(HelsinkiCandidates, KeepOnlyNewDottedIpv4HostsOutsideTheExcludedRange) {
  List list;
  for (const char* raw : {" 192.0.2.1:8443 ", "[192.0.2.2]:443", "192.0.2.1", "192.0.2.1:443", "010.0.0.1", "10.0.0.01",
                          "1.2.3", "1.2.3.4.5", "256.0.0.1", "host.example", "2001:db8::1", "", "  ", "[",
                          "162.159.199.7", "162.159.199.255:443", "162.159.1990.1", "162.159.19.1", "0.0.0.0"}) {
    push_helsinki_candidate(list, raw);
  }
  EXPECT_EQ(list, (List{"192.0.2.1", "192.0.2.2", "162.159.19.1", "0.0.0.0"}));
}

class Candidates : public ::testing::Test {
 protected:
  // Keeps a copy, because a test may replace the shared settings; TearDown restores it even after
  // a failed assertion, so later tests see the old values.
  void SetUp() override { saved_ = settings(); }
  void TearDown() override { replace_settings(saved_); }
  Settings saved_;
};

TEST_F(Candidates, ConfiguredOnesComeFirstAndDefaultsFillIn) {
  TovraConfig c;
  EXPECT_EQ(c.ordered_helsinki_candidates(settings().edge_addresses), kDefaults);

  c.preferred_helsinki = "162.159.198.50:443";
  c.helsinki_endpoints = {"162.159.199.7", "10.0.0.1", "not-an-address", "10.0.0.1"};
  EXPECT_EQ(c.ordered_helsinki_candidates(settings().edge_addresses),
            (List{"162.159.198.50", "10.0.0.1", "162.159.198.3", "162.159.198.10", "162.159.198.100", "162.159.198.4",
                  "162.159.198.2"}));

  // An unusable preferred value adds nothing, and `.2` moves from last place to first instead of
  // appearing twice.
  c.preferred_helsinki = "bad";
  c.helsinki_endpoints = {"162.159.198.2"};
  EXPECT_EQ(
      c.ordered_helsinki_candidates(settings().edge_addresses),
      (List{"162.159.198.2", "162.159.198.3", "162.159.198.10", "162.159.198.50", "162.159.198.100", "162.159.198.4"}));
}

TEST_F(Candidates, DefaultsComeFromSettings) {
  Settings s = settings();
  s.edge_addresses = {"198.18.0.2", "198.18.0.3:443", "162.159.199.1", "198.18.0.2"};
  replace_settings(s);
  TovraConfig c;
  c.helsinki_endpoints = {"198.18.0.3"};
  EXPECT_EQ(c.ordered_helsinki_candidates(settings().edge_addresses), (List{"198.18.0.3", "198.18.0.2"}));
}

}  // namespace
}  // namespace tovra
