#include "rtc/jitterbuffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"

namespace quorvel::rtc {
namespace {

RtpPacket packet(int seq, uint32_t ts, uint8_t byte = 0) {
  RtpPacket p(96, static_cast<uint16_t>(seq & 0xFFFF), ts);
  p._data = {byte};
  return p;
}

// Feeds one packet per 20 ms audio frame (one packet per timestamp) and collects released frames.
struct AudioFeed {
  JitterBuffer jb{16, 0};
  std::vector<int64_t> released;
  bool pli = false;
  void add(int seq) {
    auto [flag, frame] = jb.add(packet(seq, static_cast<uint32_t>(seq * 320), static_cast<uint8_t>(seq)));
    pli = pli || flag;
    if (frame) released.push_back(frame->timestamp / 320);
  }
};

TEST(JitterBuffer, CapacityMustBeAPowerOfTwo) {
  EXPECT_THROW(JitterBuffer(12), ValueError);
  EXPECT_THROW(JitterBuffer(0), ValueError);
  EXPECT_NO_THROW(JitterBuffer(16));
  EXPECT_EQ(JitterBuffer(128, 0, true).capacity(), 128);
}

TEST(JitterBuffer, InOrderAudioReleasesEachFrameWhenTheNextBegins) {
  AudioFeed f;
  f.add(0);
  EXPECT_TRUE(f.released.empty());
  for (int s = 1; s <= 5; ++s) f.add(s);
  EXPECT_EQ(f.released, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.jb.size(), 1);
  EXPECT_FALSE(f.pli);
}

TEST(JitterBuffer, MultiPacketFrameIsJoined) {
  JitterBuffer jb(16, 0, true);
  EXPECT_FALSE(jb.add(packet(10, 100, 'a')).second);
  EXPECT_FALSE(jb.add(packet(11, 100, 'b')).second);
  EXPECT_FALSE(jb.add(packet(12, 100, 'c')).second);
  auto [pli, frame] = jb.add(packet(13, 200, 'd'));
  EXPECT_FALSE(pli);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(frame->timestamp, 100);
}

TEST(JitterBuffer, OutOfOrderPacketFillsTheGap) {
  AudioFeed f;
  f.add(0);
  f.add(1);  // releases 0
  f.add(3);  // gap at 2: nothing
  EXPECT_EQ(f.released, (std::vector<int64_t>{0}));
  f.add(2);  // gap filled: releases 1 (one frame per add)
  f.add(4);
  EXPECT_EQ(f.released, (std::vector<int64_t>{0, 1, 2}));
}

TEST(JitterBuffer, LateAndMisorderedPackets) {
  AudioFeed f;
  for (int s = 200; s <= 205; ++s) f.add(s);
  const size_t n = f.released.size();
  f.add(150);  // older than the origin, within the misorder window: dropped
  EXPECT_EQ(f.released.size(), n);
  EXPECT_EQ(f.jb.origin(), 205);
  f.add(50);  // far behind: the sender restarted; the buffer resets to it
  EXPECT_EQ(f.jb.origin(), 50);
  EXPECT_EQ(f.jb.size(), 1);
  EXPECT_FALSE(f.pli);  // audio never asks for a picture
}

TEST(JitterBuffer, VideoResetAndOverflowAskForAPicture) {
  JitterBuffer jb(16, 0, true);
  jb.add(packet(1000, 1));
  EXPECT_TRUE(jb.add(packet(800, 2)).first);       // misorder reset
  EXPECT_TRUE(jb.add(packet(800 + 16, 3)).first);  // overflow
  EXPECT_FALSE(jb.add(packet(800 + 17, 4)).first);
}

TEST(JitterBuffer, SequenceWrap) {
  AudioFeed f;
  for (int s = 65533; s <= 65540; ++s) f.add(s);
  // Frames 65533..65539 are released, sequence numbers continuing through 0.
  EXPECT_EQ(f.released.size(), 7u);
  EXPECT_EQ(f.jb.origin(), 65540 - 65536);
}

TEST(JitterBuffer, CapacityOverflowDropsWholeFrames) {
  JitterBuffer jb(4, 0, true);
  jb.add(packet(0, 10));
  jb.add(packet(1, 10));
  // 2 is lost; 3 and 4 belong to frame 20, 5 to frame 30.
  jb.add(packet(3, 20));
  // 4 is 4 ahead of origin 0: room for one more means dropping frame 10 entirely (0 and 1).
  auto [pli, frame] = jb.add(packet(4, 20));
  EXPECT_TRUE(pli);
  EXPECT_FALSE(frame);
  EXPECT_EQ(jb.origin(), 3);
  auto [pli2, frame2] = jb.add(packet(5, 30));
  ASSERT_TRUE(frame2);
  EXPECT_EQ(frame2->timestamp, 20);
}

TEST(JitterBuffer, OneLostAudioPacketDoesNotLeaveALastingDelay) {
  AudioFeed f;
  for (int s = 0; s < 10; ++s) f.add(s);
  ASSERT_EQ(f.jb.size(), 1);
  // Packet 10 is lost and never retransmitted.
  for (int s = 11; s < 60; ++s) f.add(s);
  // The buffer waits for it at most until it is full, then is back to holding one packet.
  EXPECT_EQ(f.jb.size(), 1);
  // Releases stay in order and each later packet releases the frame before it at once.
  for (size_t i = 1; i < f.released.size(); ++i) EXPECT_LT(f.released[i - 1], f.released[i]);
  EXPECT_EQ(f.released.back(), 58);
  // Frames after the wait go out with the next packet, as before the loss.
  f.add(60);
  EXPECT_EQ(f.released.back(), 59);
}

TEST(JitterBuffer, RetransmissionWithinTheWindowLosesNothing) {
  AudioFeed f;
  for (int s = 0; s < 10; ++s) f.add(s);
  for (int s = 11; s < 15; ++s) f.add(s);
  f.add(10);  // the NACKed packet arrives
  for (int s = 15; s < 40; ++s) f.add(s);
  // Every frame up to 38 came out; one per add, so a backlog of 4 remains from the wait.
  std::vector<int64_t> expected;
  for (int s = 0; s <= 34; ++s) expected.push_back(s);
  EXPECT_EQ(f.released, expected);
}

TEST(JitterBuffer, FilledGapReleasesEveryCompletedFrameThroughPopFrame) {
  AudioFeed f;
  for (int s = 0; s < 10; ++s) f.add(s);
  for (int s = 11; s < 15; ++s) f.add(s);
  f.add(10);  // the NACKed packet arrives: frames 10 to 13 are complete now
  while (auto more = f.jb.pop_frame()) f.released.push_back(more->timestamp / 320);
  std::vector<int64_t> expected;
  for (int s = 0; s <= 13; ++s) expected.push_back(s);
  EXPECT_EQ(f.released, expected);
  // No backlog: the next packet releases the frame just before it.
  f.add(15);
  EXPECT_EQ(f.released.back(), 14);
  EXPECT_FALSE(f.jb.pop_frame());
  EXPECT_FALSE(JitterBuffer(16, 0).pop_frame());  // empty buffer
}

TEST(JitterBuffer, PrefetchHoldsFrames) {
  JitterBuffer jb(16, 2);
  EXPECT_FALSE(jb.add(packet(0, 0)).second);
  EXPECT_FALSE(jb.add(packet(1, 1)).second);
  auto [pli, frame] = jb.add(packet(2, 2));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->timestamp, 0);
}


// --- Frame-per-packet mode (audio) ------------------------------------------------------------

// One step: add the packet `offset` numbers from the case's first number, or give up the gap.
struct Step {
  int offset;
  bool skip = false;
};
constexpr Step kSkip{0, true};

struct PacketFrameCase {
  std::string name;
  int first;
  std::vector<Step> steps;
  // (offset, numbers given up just before it) of each released frame, in order.
  std::vector<std::pair<int, int>> released;
  int64_t late = 0;
  int held_at_end = 0;
};

void PrintTo(const PacketFrameCase& c, std::ostream* os) { *os << c.name; }

class FramePerPacket : public ::testing::TestWithParam<PacketFrameCase> {};

TEST_P(FramePerPacket, ReleasesEveryArrivedFrameInOrder) {
  const auto& c = GetParam();
  JitterBuffer jb(16, 0, false, true);
  EXPECT_TRUE(jb.frame_per_packet());
  std::vector<std::pair<int, int>> released;
  auto take = [&](std::optional<JitterFrame> frame) {
    for (; frame; frame = jb.pop_frame()) released.emplace_back(frame->data.at(0), frame->missing_before);
  };
  for (const Step& step : c.steps) {
    if (step.skip) {
      jb.skip_gap();
      take(jb.pop_frame());
      continue;
    }
    RtpPacket p(96, static_cast<uint16_t>((c.first + step.offset) & 0xFFFF),
                static_cast<uint32_t>(step.offset * 960));
    p._data = {static_cast<uint8_t>(step.offset & 0xFF)};
    auto [pli, frame] = jb.add(p);
    EXPECT_FALSE(pli);
    take(std::move(frame));
  }
  EXPECT_EQ(released, c.released);
  EXPECT_EQ(jb.late_count(), c.late);
  EXPECT_EQ(jb.size(), c.held_at_end);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramePerPacket,
    ::testing::Values(
        // Each frame leaves with its own packet, the last one too.
        PacketFrameCase{"InOrder", 100, {{0}, {1}, {2}}, {{0, 0}, {1, 0}, {2, 0}}},
        PacketFrameCase{"GapFilled", 100, {{0}, {2}, {3}, {1}}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        PacketFrameCase{"GapGivenUpThenLate", 100, {{0}, {2}, {3}, kSkip, {1}}, {{0, 0}, {2, 1}, {3, 0}}, 1},
        // A copy of a released packet is no loss.
        PacketFrameCase{"DuplicateIsNotLate", 100, {{0}, {1}, {1}, {0}}, {{0, 0}, {1, 0}}},
        PacketFrameCase{"SkipWithNothingHeldDoesNothing", 100, {{0}, kSkip, {1}}, {{0, 0}, {1, 0}}},
        // 17 is a full ring ahead of the missing 1: 1 is given up, nothing that came is dropped.
        PacketFrameCase{"OverflowGivesUpOnlyTheMissing",
                        100,
                        {{0}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15},
                         {16}, {17}},
                        {{0, 0}, {2, 1}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0},
                         {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}, {17, 0}}},
        // A burst longer than the ring: the first numbers are given up at once, the rest at
        // the skip; the frame after the burst carries the whole count.
        PacketFrameCase{"BurstLongerThanTheRing", 100, {{0}, {30}, kSkip, {31}, {5}},
                        {{0, 0}, {30, 29}, {31, 0}}, 1},
        PacketFrameCase{"LossAtTheWrap", 65534, {{0}, {1}, {3}, kSkip, {2}}, {{0, 0}, {1, 0}, {3, 1}}, 1},
        // A restarted sender: the held frame still goes out before the new run.
        PacketFrameCase{"RestartReleasesWhatIsHeld", 1000, {{0}, {2}, {-500}, {-499}},
                        {{0, 0}, {2, 1}, {-500 & 0xFF, 0}, {-499 & 0xFF, 0}}},
        PacketFrameCase{"HeldBehindAGap", 100, {{0}, {2}, {3}}, {{0, 0}}, 0, 2}),
    [](const auto& info) { return info.param.name; });

TEST(JitterBuffer, GapSinceIsTheEarliestArrivalBehindTheGap) {
  JitterBuffer jb(16, 0, false, true);
  auto add = [&](int seq, double arrival) {
    RtpPacket p(96, static_cast<uint16_t>(seq), static_cast<uint32_t>(seq * 960));
    p._data = {1};
    return jb.add(p, arrival).second.has_value();
  };
  EXPECT_TRUE(add(10, 1.0));
  EXPECT_FALSE(jb.gap_since());
  EXPECT_FALSE(add(13, 2.0));
  EXPECT_FALSE(add(12, 3.0));  // reordered: the gap has been known since 2.0
  EXPECT_EQ(jb.gap_since(), 2.0);
  EXPECT_TRUE(add(11, 4.0));
  EXPECT_FALSE(jb.gap_since());
  EXPECT_EQ(jb.size(), 2);  // 12 and 13 wait for pop_frame
  EXPECT_TRUE(jb.pop_frame());
  EXPECT_TRUE(jb.pop_frame());
  EXPECT_FALSE(jb.pop_frame());
  // The old mode knows no gaps.
  EXPECT_FALSE(JitterBuffer(16).gap_since());
  EXPECT_EQ(JitterBuffer(16).skip_gap(), 0);
}

}  // namespace
}  // namespace quorvel::rtc
