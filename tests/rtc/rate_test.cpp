#include "rtc/rate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::rtc {
namespace {

TEST(RemoteBitrateEstimator, FollowsTheReferenceOnACongestedTrace) {
  // Trace and estimates from aiortc's estimator (tools/rtp_fixtures.py rate): 400 frames of
  // 3 packets, a queue that grows for 3 s, and an abs-send-time wrap.
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/rtc/fixtures/aiortc_rate.json");
  const auto fx = nlohmann::json::parse(in);
  RemoteBitrateEstimator estimator;
  nlohmann::json got = nlohmann::json::array();
  size_t i = 0;
  for (const auto& p : fx["trace"]) {
    auto r =
        estimator.add(p[0].get<int64_t>(), p[1].get<uint32_t>(), p[2].get<size_t>(), p[3].get<uint32_t>());
    if (r) got.push_back(nlohmann::json::array({i, r->first, r->second}));
    ++i;
  }
  ASSERT_GT(fx["estimates"].size(), 100u);
  EXPECT_EQ(got, fx["estimates"]);
}

TEST(RemoteBitrateEstimator, NoEstimateBeforeThroughputIsKnown) {
  RemoteBitrateEstimator e;
  // 2 s of steady packets: the rate control waits 3 s for a throughput before it answers.
  for (int t = 0; t < 2000; t += 20) {
    EXPECT_FALSE(e.add(t, static_cast<uint32_t>(t * 262), 500, 1)) << t;
  }
}

TEST(RateCounter, RateOverTheWindow) {
  RateCounter c(1000, 8000);
  EXPECT_FALSE(c.rate(0));
  c.add(100, 0);
  EXPECT_FALSE(c.rate(0));  // a window of one millisecond gives no rate
  c.add(100, 9);
  EXPECT_EQ(c.rate(9), 8000 * 200 / 10);
  // Everything has left the window after a long gap; a gap of hours is handled at once, and
  // the window then spans its full second.
  EXPECT_FALSE(c.rate(10000));
  const int64_t later = int64_t{10} * 3600 * 1000;
  c.add(50, later);
  c.add(50, later + 1);
  EXPECT_EQ(c.rate(later + 1), 8000 * 100 / 1000);
}

TEST(AimdRateControl, ZeroEstimateDoesNotDivideByZero) {
  AimdRateControl rc;
  rc.set_estimate(100000, 0);
  // Overuse with no throughput at all drives the estimate to 0; increasing from there works.
  EXPECT_EQ(rc.update(BandwidthUsage::OVERUSING, 0, 10), 0);
  EXPECT_TRUE(rc.near_max);
  const auto next = rc.update(BandwidthUsage::NORMAL, 0, 1010);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, 0);
}

}  // namespace
}  // namespace quorvel::rtc
