/*
 * Checks the statistics report as an ordered map from id to record. Adding a record under a known
 * id replaces the record but keeps its position, and merging one report into another follows the
 * same rule. The last cases cover the optional fields of the remote stream records and the id made
 * from an object's address.
 */
#include "rtc/stats.h"

#include <gtest/gtest.h>

using namespace quorvel::rtc;

namespace {
UtcTime now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The caller varies just the id and the sent-packet count, and the tests use that count to tell
// which record survived.
std::shared_ptr<RTCTransportStats> transport(const std::string& id, int64_t sent) {
  return std::make_shared<RTCTransportStats>(now(), "transport", id, sent, 0, 0, 0, "controlling", "connected");
}
}  // namespace

TEST(RTCStatsReport, SameIdReplacesInPlace) {
  RTCStatsReport report;
  report.add(transport("transport_1", 1));
  report.add(std::make_shared<RTCOutboundRtpStreamStats>(now(), "outbound-rtp", "outbound-rtp_2", 5, "audio",
                                                         "transport_1", 10, 100, "7", 0));
  report.add(transport("transport_1", 2));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report.begin()->first, "transport_1");
  // The report hands out base pointers, so the concrete type has to be recovered before its fields
  // can be read.
  auto t = std::dynamic_pointer_cast<const RTCTransportStats>(report.begin()->second);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->packetsSent, 2);
}

TEST(RTCStatsReport, MergeKeepsFirstPlaceAndLastRecord) {
  RTCStatsReport sender, receiver, merged;
  sender.add(std::make_shared<RTCOutboundRtpStreamStats>(now(), "outbound-rtp", "outbound-rtp_2", 5, "audio",
                                                         "transport_1", 10, 100, "7", 0));
  sender.add(transport("transport_1", 1));
  receiver.add(transport("transport_1", 9));
  merged.update(sender);
  merged.update(receiver);
  ASSERT_EQ(merged.size(), 2u);
  auto transports = merged.of_kind<RTCTransportStats>();
  ASSERT_EQ(transports.size(), 1u);
  EXPECT_EQ(transports[0]->packetsSent, 9);
  // The sender report had transport_1 second. The receiver's record replaces its content (9
  // instead of 1) without moving it.
  EXPECT_EQ((merged.begin() + 1)->first, "transport_1");
}

TEST(RTCStats, RemoteOutboundTimestampDefaultsToNone) {
  RTCRemoteOutboundRtpStreamStats r(now(), "remote-outbound-rtp", "remote-outbound-rtp_1", 1, "audio", "t", 1, 2);
  EXPECT_FALSE(r.remoteTimestamp.has_value());
  RTCRemoteInboundRtpStreamStats ri(now(), "remote-inbound-rtp", "x", 1, "audio", "t", 1, 0, 0, std::nullopt, 0);
  EXPECT_FALSE(ri.roundTripTime.has_value());
}

TEST(RTCStats, IdentityNumberIsDecimalAddress) {
  int x = 0;
  const std::string id = identity_number(&x);
  // The address is formatted as an unsigned number, so a high address does not get a minus sign.
  EXPECT_EQ(id, std::to_string(reinterpret_cast<std::uintptr_t>(&x)));
  EXPECT_NE(id.front(), '-');
}
