// Bounded waits for the audio tests: a source that never delivers, or a stream that never
// starts, fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "audio/sound_device_audio_frontend.h"

namespace quorvel::audio_test {

inline constexpr std::chrono::seconds kPatience{10};

// Polls pred until it holds or the time is up; answers whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits for a consumer's result. When it does not come, the frontend is closed, which releases
// a consumer waiting in a pull; one that stays stuck even then ends the test program.
template <class T>
std::optional<T> within(std::future<T>& pending, SoundDeviceAudioFrontend& fe, const char* what,
                        std::chrono::milliseconds limit = kPatience) {
  if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
  ADD_FAILURE() << what << ": nothing within " << limit.count() << " ms";
  fe.close();
  if (pending.wait_for(kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "%s: the consumer stays stuck after close\n", what);
    std::abort();
  }
  return std::nullopt;
}

// One pull on another thread, bounded; nullopt also when the source ended.
inline std::optional<InputItem> pull(InputSource& in, SoundDeviceAudioFrontend& fe,
                                     std::chrono::milliseconds limit = kPatience) {
  auto pending = std::async(std::launch::async, [&] { return in.next(); });
  auto result = within(pending, fe, "a capture pull", limit);
  return result ? std::move(*result) : std::nullopt;
}

}  // namespace quorvel::audio_test
