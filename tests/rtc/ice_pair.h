// Two of our ICE transports connected relay-only through a real coturn.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "rtc/ice.h"
#include "rtc/rtc_test_util.h"
#include "support/turn_server.h"

namespace quorvel::test {

// Base for tests that need a connected pair. Transports run on ctx, so they must be gone before it
// is destroyed; locals of a test body and members of a derived fixture are. Roles come from
// transport(), as connect() leaves them alone.
class IcePairFixture : public ::testing::Test {
 protected:
  std::vector<rtc::RTCIceServer> servers() const {
    return {rtc::RTCIceServer{{turn.url()}, TurnServer::kUsername, TurnServer::kPassword}};
  }
  std::shared_ptr<rtc::RTCIceGatherer> gatherer() {
    return std::make_shared<rtc::RTCIceGatherer>(ctx.get_executor(), servers(), "relay",
                                                 rtc::RTCIceGatherer::Options{{"127.0.0.1"}});
  }
  std::shared_ptr<rtc::RTCIceTransport> transport(const std::string& role) {
    auto t = std::make_shared<rtc::RTCIceTransport>(gatherer());
    t->set_role(role);
    return t;
  }

  static void exchange(rtc::RTCIceTransport& from, rtc::RTCIceTransport& to) {
    for (const auto& c : from.iceGatherer()->getLocalCandidates()) to.addRemoteCandidate(c);
    to.addRemoteCandidate(std::nullopt);
  }

  // Gathers, exchanges candidates and runs both starts to their end.
  void connect(rtc::RTCIceTransport& a, rtc::RTCIceTransport& b) {
    // Both sides must finish gathering first, because the candidates and parameters read below are
    // its results.
    run_to_end(ctx, a.iceGatherer()->gather());
    run_to_end(ctx, b.iceGatherer()->gather());
    exchange(a, b);
    exchange(b, a);
    auto sa = spawn(ctx, a.start(b.iceGatherer()->getLocalParameters()));
    auto sb = spawn(ctx, b.start(a.iceGatherer()->getLocalParameters()));
    // A failed ASSERT leaves only this function, so callers should wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(run_until(ctx, [&] { return sa->done && sb->done; }, std::chrono::seconds(30)));
    ASSERT_FALSE(sa->error);
    ASSERT_FALSE(sb->error);
  }

  TurnServer turn;
  boost::asio::io_context ctx;
};

}  // namespace quorvel::test
