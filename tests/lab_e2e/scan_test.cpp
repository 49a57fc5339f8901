// The endpoint scan end to end in the lab: real MASQUE sessions to the lab's edges (the scan's block follows
// the lab's edge prefix), the trace page through each, and the ranking of what is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "lab_fixture.hpp"
#include "scanner/scan.hpp"

namespace tovra::lab_test {
namespace {

class LabScan : public LabTest {
 protected:
  Result<ScanOutcome> scan(ScanParams params) {
    auto settings = ScanSettings::from(lab_->settings());
    EXPECT_TRUE(settings.has_value());
    WarpCredentials seed = WarpCredentials::bootstrap_seed(lab_->settings());
    return runtime_->block_on(scan_helsinki_endpoints(std::move(params), std::move(seed), {}, *settings),
                              std::chrono::seconds(120));
  }
};

std::vector<std::string> ips(const ScanOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& e : outcome.endpoints) out.push_back(e.ip);
  return out;
}

// Of the seeds' addresses in the lab's block, the lab's edges answer: Helsinki ones, one in Stockholm, one in
// Moscow (dropped) and one whose trace says WARP is off (dropped). The rest are silent and left out.
TEST_F(LabScan, RanksHelsinkiFirstAndDropsRussiaAndWarpOff) {
  ScanParams params;
  params.timeout_ms = 1500;
  auto outcome = scan(params);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().one_line();
  EXPECT_EQ(outcome->candidates, SCAN_SEED_ADDRESSES.size());

  std::set<std::string> expected_helsinki, expected_other;
  for (const EdgeRow& row : lab_->edges()) {
    if (row.colo == "DME" || !row.warp_on) continue;
    (row.colo == "HEL" ? expected_helsinki : expected_other).insert(row.address);
  }
  const std::vector<std::string> got = ips(*outcome);
  ASSERT_EQ(got.size(), expected_helsinki.size() + expected_other.size()) << testing::PrintToString(got);
  EXPECT_EQ(std::set(got.begin(), got.begin() + expected_helsinki.size()), expected_helsinki);
  EXPECT_EQ(std::set(got.begin() + expected_helsinki.size(), got.end()), expected_other);
  EXPECT_EQ(outcome->verified, expected_helsinki.size());
  EXPECT_TRUE(std::ranges::is_sorted(
      outcome->endpoints, [](const auto& a, const auto& b) { return compare_helsinki_endpoints(a, b) < 0; }));

  for (const HelsinkiEndpoint& e : outcome->endpoints) {
    const EdgeRow* row = lab_->edge(e.ip);
    ASSERT_NE(row, nullptr) << e.ip;
    EXPECT_EQ(e.colo, row->colo) << e.ip;
    EXPECT_EQ(e.is_helsinki, row->colo == "HEL") << e.ip;
    EXPECT_EQ(e.port, 443);
    EXPECT_EQ(std::ranges::count(lab_->settings().masque_snis, e.sni), 1) << e.sni;
    auto egress = Ipv4::parse(e.egress_ip);
    EXPECT_TRUE(egress && lab_->edge_of_session(*egress) == row) << e.ip << " egress " << e.egress_ip;
    EXPECT_GE(e.handshake_ms, 1u);
    EXPECT_GE(e.trace_ms, 1u);
    EXPECT_GT(e.checked_at_ms, 0u);
  }
  EXPECT_GT(outcome->elapsed_ms, 0u);

  // The result limit keeps the best: Helsinki edges only.
  params.max_results = 3;
  auto limited = scan(params);
  ASSERT_TRUE(limited.has_value()) << limited.error().one_line();
  ASSERT_EQ(limited->endpoints.size(), 3u);
  EXPECT_EQ(limited->verified, 3u);
  for (const auto& e : limited->endpoints) EXPECT_TRUE(expected_helsinki.contains(e.ip)) << e.ip;
}

}  // namespace
}  // namespace tovra::lab_test
