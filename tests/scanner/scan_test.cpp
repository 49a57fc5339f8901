/*
 * Covers the endpoint scan in its stages: candidates are built from extras, seeds and random
 * bytes, settings and parameters become a plan, each probe's trace page gets a verdict, and the
 * survivors are ranked. These stages are plain functions, so random bytes, trace pages and elapsed
 * times go in as literals and the results are compared exactly. The last test runs the whole scan
 * as a coroutine with a probe written in the test itself, to check parallelism and the handling of
 * probes that give nothing or throw.
 */
#include "scanner/scan.hpp"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "runtime/test_runtime.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const Ipv4Prefix kBlock = *Ipv4Prefix::parse("162.159.198.0/24");

std::vector<std::string> texts(const std::vector<Ipv4>& list) {
  std::vector<std::string> out;
  for (Ipv4 ip : list) out.push_back(ip.to_string());
  return out;
}

std::vector<std::string> seeds() { return {SCAN_SEED_ADDRESSES.begin(), SCAN_SEED_ADDRESSES.end()}; }

TEST(ScanCandidates, ValidExtrasThenTheSeeds) {
  const std::vector<std::string> extras = {
      "162.159.199.10",    "162.159.198.1",   "162.159.198.255", "10.0.0.1",       "162.159.198.3:443", "",
      " 162.159.198.77\t", "162.159.198.254", "162.159.198.077", "162.159.198.10", "162.159.198.77",
  };
  std::vector<std::string> want = {"162.159.198.77", "162.159.198.254", "162.159.198.10"};
  for (const std::string& seed : seeds()) {
    // An extra has already placed .10 near the front, so it must not come again at its place among
    // the seeds.
    if (seed != "162.159.198.10") want.push_back(seed);
  }
  EXPECT_EQ(texts(scan_candidates(extras, 0, {}, kBlock)), want);
  EXPECT_EQ(texts(scan_candidates({}, 0, {}, kBlock)), seeds());
  EXPECT_EQ(SCAN_SEED_ADDRESSES.size(), 19u);
}

TEST(ScanCandidates, RandomBytesMapIntoThreeTo253) {
  // The expected hosts follow 3 + byte % 251: 250 gives .253, 251 wraps round to .3, 255 gives 4 +
  // 3 = .7, and 6 gives .9.
  struct Case {
    uint8_t byte;
    std::string added;  // empty: nothing new
  } cases[] = {{251, ""},           {0, ""}, {250, "162.159.198.253"}, {255, "162.159.198.7"}, {1, "162.159.198.4"},
               {6, "162.159.198.9"}};
  for (const auto& c : cases) {
    const Bytes random = {c.byte};
    std::vector<std::string> want = seeds();
    if (!c.added.empty() && std::ranges::find(want, c.added) == want.end()) want.push_back(c.added);
    // N = 1 draws 2 bytes; the second, missing, counts as 0 (which proposes the seed .3).
    EXPECT_EQ(texts(scan_candidates({}, 1, random, kBlock)), want) << int(c.byte);
  }
}

TEST(ScanCandidates, RandomPhaseStopsAtNPlus19) {
  // N = 2: four bytes; .9 and .13 are new, so the list is full before the last two bytes.
  auto list = texts(scan_candidates({}, 2, Bytes{6, 10, 11, 12}, kBlock));
  // The 19 seeds plus N = 2. Bytes 11 and 12 would have given .14 and .15.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[19], "162.159.198.9");
  EXPECT_EQ(list[20], "162.159.198.13");
  // Duplicates of seeds are skipped and the bytes can run out first.
  auto short_list = texts(scan_candidates({}, 2, Bytes{0, 7, 251, 6}, kBlock));
  // Bytes 0 and 251 both give .3 and 7 gives .10, which are seeds. Only 6 adds an address, so the
  // list ends at 19 + 1, one short of the limit.
  EXPECT_EQ(short_list.size(), 20u);
  EXPECT_EQ(short_list.back(), "162.159.198.9");
  // A failed random source leaves zeros, which add nothing.
  EXPECT_EQ(texts(scan_candidates({}, 3, {}, kBlock)), seeds());
}

TEST(ScanCandidates, ThirtyExtrasLeaveRoomForOneRandomByte) {
  std::vector<std::string> extras;
  for (int i = 160; i < 190; ++i) extras.push_back(fmt::format("162.159.198.{}", i));
  // Thirty extras and 19 seeds make 49, already past the limit of 2 + 19 = 21. The limit is tested
  // after a byte has been used, not before, so one byte is still taken.
  auto list = scan_candidates(extras, 2, Bytes{6, 7, 8, 9}, kBlock);
  ASSERT_EQ(list.size(), 50u);  // 49, then one byte: .9 added, and the list is over N + 19
  EXPECT_EQ(list.back(), Ipv4(162, 159, 198, 9));
  auto repeat = scan_candidates(extras, 2, Bytes{0, 7, 8, 9}, kBlock);
  EXPECT_EQ(repeat.size(), 49u);  // the one byte proposed a seed, and the phase still stopped
}

TEST(ScanCandidates, FollowTheEdgeBlock) {
  const Ipv4Prefix lab = *Ipv4Prefix::parse("198.18.1.0/24");
  const std::vector<std::string> extras = {"162.159.198.77", "198.18.1.77"};
  // With another block the first extra is the foreign one and is dropped, and the seeds keep their
  // last octet but move to the new network. One extra and 19 seeds already meet the limit of 1 +
  // 19, yet one byte is used as above, and 250 adds .253 as the 21st entry.
  auto list = texts(scan_candidates(extras, 1, Bytes{250}, lab));
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[0], "198.18.1.77");
  EXPECT_EQ(list[1], "198.18.1.3");
  EXPECT_EQ(list[19], "198.18.1.2");
  EXPECT_EQ(list[20], "198.18.1.253");
}

TEST(ScanSettings, EdgePrefixMustBeA24) {
  Settings s = Settings::defaults();
  auto d = ScanSettings::from(s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->edge_block.to_string(), "162.159.198.0/24");
  EXPECT_EQ(d->masque_snis, s.masque_snis);
  // A shorter prefix, an address without a length and plain text are refused with the same
  // message, which quotes the text as given.
  for (std::string prefix : {"162.159.0.0/16", "162.159.198.0", "edge"}) {
    s.edge_prefix = prefix;
    auto bad = ScanSettings::from(s);
    ASSERT_FALSE(bad.has_value()) << prefix;
    EXPECT_EQ(bad.error().one_line(), fmt::format("edge prefix \"{}\" in the settings is not an IPv4 /24", prefix));
  }
}

TEST(ScanSettings, TraceTargetComesFromTheSettings) {
  Settings s = Settings::defaults();
  s.trace = {.ip = "198.18.4.1", .port = 4443, .host = "trace.lab.test", .path = "/cdn-cgi/trace"};
  auto d = ScanSettings::from(s);
  ASSERT_TRUE(d.has_value()) << d.error().one_line();
  EXPECT_EQ(d->trace,
            (TraceTarget{.ip = Ipv4(198, 18, 4, 1), .port = 4443, .host = "trace.lab.test", .path = "/cdn-cgi/trace"}));
  // The address has to be a literal IPv4 address. A name is refused here even though the same name
  // is fine as the host.
  s.trace.ip = "trace.lab.test";
  auto bad = ScanSettings::from(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().one_line(), "invalid trace address \"trace.lab.test\" in the settings");
}

TEST(ScanPlan, BudgetIsClampedAndServerNamesComeFromTheCredentials) {
  // The timeout is held between 1500 and 12000 ms: 0 and 1000 rise to the lower bound, 4000 passes
  // unchanged and 60000 drops to the upper bound.
  EXPECT_EQ(scan_probe_budget(0), 1500ms);
  EXPECT_EQ(scan_probe_budget(1000), 1500ms);
  EXPECT_EQ(scan_probe_budget(4000), 4000ms);
  EXPECT_EQ(scan_probe_budget(60000), 12000ms);

  const ScanSettings settings{.edge_block = kBlock, .masque_snis = {"speed.example.test"}};
  WarpCredentials creds;
  creds.sni_list = {"one.test", "two.test", "three.test"};
  ScanParams params;
  params.max_results = 3;
  params.timeout_ms = 100;
  // With no clean names given, the first two of the credentials' three names are used and the
  // third is left out. The timeout of 100 ms is raised to 1500.
  auto plan = plan_scan(params, creds, settings, {});
  EXPECT_EQ(plan.first_sni, "one.test");
  EXPECT_EQ(plan.second_sni, "two.test");
  EXPECT_EQ(plan.budget, 1500ms);
  EXPECT_EQ(plan.max_results, 3u);
  EXPECT_EQ(texts(plan.candidates), seeds());

  // One name in the credentials leaves the second empty; it is not filled up from the settings.
  creds.sni_list = {"only.test"};
  plan = plan_scan(ScanParams(), creds, settings, {});
  EXPECT_EQ(plan.first_sni, "only.test");
  EXPECT_EQ(plan.second_sni, std::nullopt);

  // A clean name replaces the credentials' list altogether: only.test is still set there but is
  // not taken even as the second name.
  params.clean_snis = {" clean.test "};
  plan = plan_scan(params, creds, settings, {});
  EXPECT_EQ(plan.first_sni, "clean.test");
  EXPECT_EQ(plan.second_sni, std::nullopt);

  // A list that was given but holds only blanks does not fall back to the credentials' only.test.
  // The name comes from the settings instead.
  params.clean_snis = {" ", ""};  // blank clean names leave none
  plan = plan_scan(params, creds, settings, {});
  EXPECT_EQ(plan.first_sni, "speed.example.test");
  EXPECT_EQ(plan.second_sni, std::nullopt);
}

// ---- one probe's verdict ----

ProbeSighting sighting(std::string_view page, std::chrono::nanoseconds trace_elapsed = 42ms) {
  // The page and the trace time are what the tests vary. The fixed address, name, handshake and
  // check time are the ones FillsTheEndpointRecord expects to find again in the endpoint.
  return ProbeSighting{
      .ip = Ipv4(162, 159, 198, 50),
      .sni = "one.test",
      .handshake_ms = 120,
      .trace = parse_trace_page(as_bytes(page)),
      .trace_elapsed = trace_elapsed,
      .checked_at_ms = 1700000000123,
  };
}

TEST(ProbeVerdict, KeepsWarpOnOrPlusOutsideRussia) {
  // An endpoint is kept when warp is on or plus, in either case of letters, and its colo is not on
  // the Russian list. Colos are put in upper case and compared whole, so HELS is not Helsinki and
  // SVOX is not dropped. A page without a colo is kept with an empty one.
  struct Case {
    std::string page;
    bool kept;
    std::string colo;
    bool helsinki;
  } cases[] = {
      {"colo=HEL\nwarp=on\n", true, "HEL", true},
      {"colo=hel\nwarp=ON\n", true, "HEL", true},
      {"colo=FRA\nwarp=plus\n", true, "FRA", false},
      {"colo=HELS\nwarp=on\n", true, "HELS", false},
      {"warp=on\n", true, "", false},
      {"colo=HEL\nwarp=off\n", false, "", false},
      {"colo=HEL\nwarp=\n", false, "", false},
      {"colo=HEL\n", false, "", false},
      {"colo=dme\nwarp=on\n", false, "", false},
      {"colo=KRR\nwarp=plus\n", false, "", false},
      {"colo=SVOX\nwarp=on\n", true, "SVOX", false},
  };
  for (const auto& c : cases) {
    auto endpoint = endpoint_from_sighting(sighting(c.page));
    ASSERT_EQ(endpoint.has_value(), c.kept) << c.page;
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->colo, c.colo) << c.page;
    EXPECT_EQ(endpoint->is_helsinki, c.helsinki) << c.page;
  }
  // Goes through the list itself, so a colo added to it later is covered without a new row in the
  // table above.
  for (std::string_view colo : RUSSIAN_POP_COLOS) {
    EXPECT_FALSE(endpoint_from_sighting(sighting(fmt::format("colo={}\nwarp=on\n", colo)))) << colo;
  }
}

TEST(ProbeVerdict, FillsTheEndpointRecord) {
  // The trace time is cut down to whole milliseconds, 42900us to 42. The port is not part of the
  // sighting; 443 is filled in for it.
  auto endpoint = endpoint_from_sighting(sighting("ip=203.0.113.9\ncolo=HEL\nwarp=on\n", 42900us));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(*endpoint, (HelsinkiEndpoint{
                           .ip = "162.159.198.50",
                           .sni = "one.test",
                           .colo = "HEL",
                           .egress_ip = "203.0.113.9",
                           .checked_at_ms = 1700000000123,
                           .handshake_ms = 120,
                           .trace_ms = 42,
                           .port = 443,
                           .is_helsinki = true,
                       }));
  // Truncation would turn 300us into 0, so a trace this short is raised to 1.
  EXPECT_EQ(endpoint_from_sighting(sighting("colo=HEL\nwarp=on\n", 300us))->trace_ms, 1u);
}

// ---- ranking and the scan ----

HelsinkiEndpoint ep(std::string ip, bool helsinki, uint32_t handshake, uint32_t trace) {
  return {.ip = std::move(ip),
          .sni = "one.test",
          .colo = helsinki ? "HEL" : "FRA",
          .egress_ip = "203.0.113.9",
          .handshake_ms = handshake,
          .trace_ms = trace,
          .is_helsinki = helsinki};
}

std::vector<std::string> ips(const std::vector<HelsinkiEndpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.ip);
  return out;
}

TEST(Ranking, HelsinkiFirstThenHandshakeThenTraceStable) {
  // fast-fra has the shortest handshake and still goes behind hel-slow with 900, because Helsinki
  // outranks speed. Three entries share a handshake of 100: the trace time puts hel-b last of
  // them, and hel-a and hel-a2 tie on everything, so they must keep their input order.
  std::vector<HelsinkiEndpoint> finished = {
      ep("fast-fra", false, 5, 5), ep("hel-slow", true, 900, 10), ep("hel-b", true, 100, 30),
      ep("hel-a", true, 100, 20),  ep("hel-a2", true, 100, 20),   ep("fra-b", false, 50, 1),
  };
  // A limit of 0 means no limit. The 19 is passed through as the candidate count, and 1234567us is
  // reported as 1234 ms.
  auto outcome = finish_scan(finished, 0, 19, 1234567us);
  EXPECT_EQ(ips(outcome.endpoints),
            (std::vector<std::string>{"hel-a", "hel-a2", "hel-b", "hel-slow", "fast-fra", "fra-b"}));
  EXPECT_EQ(outcome.candidates, 19u);
  // Counts the four Helsinki endpoints, not all six that finished.
  EXPECT_EQ(outcome.verified, 4u);
  EXPECT_EQ(outcome.elapsed_ms, 1234u);
  EXPECT_EQ(compare_helsinki_endpoints(finished[3], finished[4]), std::weak_ordering::equivalent);
  EXPECT_EQ(compare_helsinki_endpoints(finished[1], finished[0]), std::weak_ordering::less);
}

TEST(Ranking, ResultLimitKeepsTheBestAndCountsOnlyThem) {
  std::vector<HelsinkiEndpoint> finished = {ep("f1", false, 1, 1), ep("h1", true, 30, 1), ep("f2", false, 2, 1),
                                            ep("h2", true, 20, 1), ep("f3", false, 3, 1)};
  // The cut to three comes after the sort, so both Helsinki entries stay although they are slower,
  // and f1 takes the place left over. A limit of 1 keeps just h2, which is why verified then drops
  // to 1.
  auto outcome = finish_scan(finished, 3, 21, 0ns);
  EXPECT_EQ(ips(outcome.endpoints), (std::vector<std::string>{"h2", "h1", "f1"}));
  EXPECT_EQ(outcome.verified, 2u);
  EXPECT_EQ(finish_scan(finished, 1, 21, 0ns).verified, 1u);
  EXPECT_EQ(finish_scan({}, 3, 21, 0ns), (ScanOutcome{.endpoints = {}, .candidates = 21}));
}

TEST(RunScan, ProbesEveryCandidateEightAtATimeAndRanksWhatComesBack) {
  ScanPlan plan{
      .candidates = {}, .first_sni = "one.test", .second_sni = "two.test", .budget = 2000ms, .max_results = 0};
  // Twenty candidates, .2 to .21, so that the probes cannot all run at once under a limit of
  // eight.
  for (int i = 2; i < 22; ++i) plan.candidates.push_back(Ipv4(162, 159, 198, uint8_t(i)));

  std::atomic<int> running = 0, peak = 0, calls = 0;
  std::mutex mu;
  std::vector<ProbeTarget> targets;
  EndpointProbe probe = [&](ProbeTarget target) -> asio::awaitable<std::optional<HelsinkiEndpoint>> {
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    ++calls;
    const int now = ++running;
    // Raises peak to now unless another probe has set it as high already. A failed exchange
    // reloads seen with the current peak, so the loop ends once that has caught up with now.
    for (int seen = peak; seen < now && !peak.compare_exchange_weak(seen, now);) {
    }
    const uint8_t last = target.ip.octets()[3];
    // Sleeps of 5 to 8 ms make the probes overlap and finish out of order, so the order expected
    // below has to come from the ranking.
    co_await rt::sleep(std::chrono::milliseconds(5 + last % 4));
    --running;
    if (last % 5 == 0) co_return std::nullopt;                                // no session, WARP off...
    if (last == 7) throw std::runtime_error("a probe that fails as a task");  // left out as well
    co_return ep(target.ip.to_string(), last % 3 == 0, 100 - last, 1);
  };

  std::optional<ScanOutcome> outcome;
  rt::testing::run_async([&](rt::Executor) -> asio::awaitable<void> {
    auto scanning = run_scan(plan, probe, std::chrono::steady_clock::now());
    outcome = co_await std::move(scanning);
  });
  ASSERT_TRUE(outcome);
  // One call per candidate, counting the probes that gave nothing and the one that threw.
  EXPECT_EQ(calls, 20);
  EXPECT_LE(peak, int(kScanParallelProbes));
  // The upper bound alone would also hold for a scan that ran its probes one by one.
  EXPECT_GE(peak, 2);
  EXPECT_EQ(outcome->candidates, 20u);
  // Kept: not a multiple of 5, not 7. Helsinki (multiples of 3) first, each group by handshake (100 - n).
  EXPECT_EQ(ips(outcome->endpoints),
            (std::vector<std::string>{"162.159.198.21", "162.159.198.18", "162.159.198.12", "162.159.198.9",
                                      "162.159.198.6", "162.159.198.3", "162.159.198.19", "162.159.198.17",
                                      "162.159.198.16", "162.159.198.14", "162.159.198.13", "162.159.198.11",
                                      "162.159.198.8", "162.159.198.4", "162.159.198.2"}));
  // The hosts 3, 6, 9, 12, 18 and 21. 15 is also a multiple of 3, but as a multiple of 5 its probe
  // gave nothing.
  EXPECT_EQ(outcome->verified, 6u);
  std::lock_guard lock(mu);
  for (const ProbeTarget& t : targets) {
    EXPECT_EQ(t.first_sni, "one.test");
    EXPECT_EQ(t.second_sni, "two.test");
    EXPECT_EQ(t.budget, 2000ms);
  }
}

}  // namespace
}  // namespace tovra
