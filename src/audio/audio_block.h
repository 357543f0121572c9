// One block of mono audio: signed 16-bit samples, one per row (one channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorvel {

struct AudioBlock {
  std::vector<int16_t> samples;

  AudioBlock() = default;
  // A block of `rows` samples, all `fill`.
  explicit AudioBlock(std::size_t rows, int16_t fill = 0) : samples(rows, fill) {}
  explicit AudioBlock(std::vector<int16_t> s) : samples(std::move(s)) {}

  std::size_t rows() const { return samples.size(); }
  bool empty() const { return samples.empty(); }
  int16_t* data() { return samples.data(); }
  const int16_t* data() const { return samples.data(); }
  std::span<int16_t> span() { return samples; }
  std::span<const int16_t> span() const { return samples; }

  // Each sample multiplied by `factor`, truncated toward zero and kept within int16.
  AudioBlock scaled(double factor) const;
  // Writes the scaled copy into `out` (resized to this block's rows; reuses its storage).
  void scale_into(double factor, AudioBlock& out) const;

  // Rows of `other` appended at the end.
  void append(std::span<const int16_t> other) { samples.insert(samples.end(), other.begin(), other.end()); }
  // The first `n` rows removed (all of them when n >= rows()).
  void drop_front(std::size_t n);

  bool operator==(const AudioBlock&) const = default;
};

}  // namespace quorvel
