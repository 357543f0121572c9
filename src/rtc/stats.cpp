/*
 * Keeps a report's entry list and its id-to-position index in step: add and update both go through
 * store, which alone writes to either.
 */
#include "rtc/stats.h"

#include <cstdint>

namespace quorvel::rtc {

std::string identity_number(const void* object) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(object));
}

void RTCStatsReport::add(std::shared_ptr<const RTCStats> stats) {
  // Copied out first because the next call moves stats, and the order in which arguments are
  // evaluated is not fixed.
  const std::string id = stats->id;
  store(id, std::move(stats));
}

void RTCStatsReport::update(const RTCStatsReport& other) {
  for (const auto& [id, record] : other._entries) store(id, record);
}

std::shared_ptr<const RTCStats> RTCStatsReport::get(const std::string& id) const {
  auto it = _index.find(id);
  return it == _index.end() ? nullptr : _entries[it->second].second;
}

void RTCStatsReport::store(const std::string& id, std::shared_ptr<const RTCStats> stats) {
  auto it = _index.find(id);
  if (it != _index.end()) {
    _entries[it->second].second = std::move(stats);
    return;
  }
  _index.emplace(id, _entries.size());
  _entries.emplace_back(id, std::move(stats));
}

}  // namespace quorvel::rtc
