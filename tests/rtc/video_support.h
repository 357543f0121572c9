// A small moving test picture for the video codec tests.
#pragma once

#include <cstdlib>

#include "rtc/av.h"

namespace quorvel::rtc::testing_support {

// Luma is a diagonal ramp that wraps at 256 and shifts by 3 per index: x = 63, y = 47, index = 0
// gives 346 & 0xFF = 90.
inline VideoFrame test_picture(int width, int height, int index) {
  VideoFrame f(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      f.planes[0][y * width + x] = static_cast<std::uint8_t>((x * 4 + y * 2 + index * 3) & 0xFF);
  for (int y = 0; y < f.chroma_height(); ++y)
    for (int x = 0; x < f.chroma_width(); ++x) {
      f.planes[1][y * f.chroma_width() + x] = static_cast<std::uint8_t>(64 + x);
      f.planes[2][y * f.chroma_width() + x] = static_cast<std::uint8_t>(192 - y);
    }
  // 3000 ticks of 1/90000 s make 30 frames per second.
  f.pts = index * 3000;
  f.time_base = {1, 90000};
  return f;
}

// Mean absolute difference of the luma planes.
inline double luma_difference(const VideoFrame& a, const VideoFrame& b) {
  // Both pictures must have the same size, and not be empty, since the pixel count is the divisor.
  double sum = 0;
  for (std::size_t i = 0; i < a.planes[0].size(); ++i)
    sum += std::abs(int(a.planes[0][i]) - int(b.planes[0][i]));
  return sum / static_cast<double>(a.planes[0].size());
}

}  // namespace quorvel::rtc::testing_support
