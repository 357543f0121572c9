/*
 * Scales mono samples into a new block or into a caller's block whose storage is reused, and
 * removes samples from the front, up to the whole block.
 */
#include "audio/audio_block.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {
int16_t scale_sample(int16_t s, double factor) {
  double v = std::trunc(static_cast<double>(s) * factor);
  // Clamping must come before the cast: 20000 at factor 2.0 gives 40000, which int16 cannot hold,
  // and becomes 32767.
  v = std::clamp(v, -32768.0, 32767.0);
  return static_cast<int16_t>(v);
}
}  // namespace

AudioBlock AudioBlock::scaled(double factor) const {
  AudioBlock out;
  scale_into(factor, out);
  return out;
}

void AudioBlock::scale_into(double factor, AudioBlock& out) const {
  out.samples.resize(samples.size());
  std::transform(samples.begin(), samples.end(), out.samples.begin(),
                 [factor](int16_t s) { return scale_sample(s, factor); });
}

void AudioBlock::drop_front(std::size_t n) {
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(n, samples.size())));
}

}  // namespace quorvel
