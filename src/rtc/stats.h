// Statistics records of the RTP layer and the report that holds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::rtc {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The identity number of an object: its address as an unsigned decimal.
std::string identity_number(const void* object);

// Common base of the records. A report files each one under its id, so two records with equal ids
// cannot sit side by side in one report.
struct RTCStats {
  // Parameters share the members' names, so inside each initialiser's parentheses the name means
  // the parameter; strings are taken by value and then moved.
  RTCStats(UtcTime timestamp, std::string type, std::string id)
      : timestamp(timestamp), type(std::move(type)), id(std::move(id)) {}
  // Being virtual, this also makes the type polymorphic, which the dynamic_pointer_cast in
  // RTCStatsReport::of_kind requires.
  virtual ~RTCStats() = default;
  // Wall-clock time in whole microseconds; a finer time point needs an explicit cast before it
  // fits.
  UtcTime timestamp;
  std::string type;
  std::string id;
};

// Nothing checks that a record with id transportId exists in the same report, so a lookup by it
// may find nothing.
struct RTCRtpStreamStats : RTCStats {
  RTCRtpStreamStats(UtcTime timestamp, std::string type, std::string id, uint32_t ssrc, std::string kind,
                    std::string transportId)
      : RTCStats(timestamp, std::move(type), std::move(id)),
        ssrc(ssrc),
        kind(std::move(kind)),
        transportId(std::move(transportId)) {}
  uint32_t ssrc;
  std::string kind;
  std::string transportId;
};

struct RTCReceivedRtpStreamStats : RTCRtpStreamStats {
  // The strings are moved into the base, which is initialised first; later initialisers may use
  // only the parameters that were not moved.
  RTCReceivedRtpStreamStats(UtcTime timestamp, std::string type, std::string id, uint32_t ssrc, std::string kind,
                            std::string transportId, int64_t packetsReceived, int64_t packetsLost, int64_t jitter)
      : RTCRtpStreamStats(timestamp, std::move(type), std::move(id), ssrc, std::move(kind), std::move(transportId)),
        packetsReceived(packetsReceived),
        packetsLost(packetsLost),
        jitter(jitter) {}
  int64_t packetsReceived;
  // Signed because RTP's loss figure, expected minus received, can drop below zero when duplicates
  // arrive: 10 expected and 12 received gives -2.
  int64_t packetsLost;
  int64_t jitter;
};

struct RTCSentRtpStreamStats : RTCRtpStreamStats {
  RTCSentRtpStreamStats(UtcTime timestamp, std::string type, std::string id, uint32_t ssrc, std::string kind,
                        std::string transportId, int64_t packetsSent, int64_t bytesSent)
      : RTCRtpStreamStats(timestamp, std::move(type), std::move(id), ssrc, std::move(kind), std::move(transportId)),
        packetsSent(packetsSent),
        bytesSent(bytesSent) {}
  int64_t packetsSent;
  int64_t bytesSent;
};

// A sibling of RTCRemoteInboundRtpStreamStats, not its base, so asking a report for one kind does
// not return the other.
struct RTCInboundRtpStreamStats : RTCReceivedRtpStreamStats {
  RTCInboundRtpStreamStats(UtcTime timestamp, std::string type, std::string id, uint32_t ssrc, std::string kind,
                           std::string transportId, int64_t packetsReceived, int64_t packetsLost, int64_t jitter,
                           int64_t nackCount)
      : RTCReceivedRtpStreamStats(timestamp, std::move(type), std::move(id), ssrc, std::move(kind),
                                  std::move(transportId), packetsReceived, packetsLost, jitter),
        nackCount(nackCount) {}
  int64_t nackCount;
};

struct RTCRemoteInboundRtpStreamStats : RTCReceivedRtpStreamStats {
  RTCRemoteInboundRtpStreamStats(UtcTime timestamp, std::string type, std::string id, uint32_t ssrc,
                                 std::string kind, std::string transportId, int64_t packetsReceived,
                                 int64_t packetsLost, int64_t jitter, std::optional<double> roundTripTime,
                                 double fractionLost)
      : RTCReceivedRtpStreamStats(timestamp, std::move(type), std::move(id), ssrc, std::move(kind),
                                  std::move(transportId), packetsReceived, packetsLost, jitter),
        roundTripTime(roundTripTime),
        fractionLost(fractionLost) {}
  // Empty means no round trip time is known, which keeps that case apart from a measured 0.
  std::optional<double> roundTripTime;
  double fractionLost;
};

struct RTCOutboundRtpStreamStats : RTCSentRtpStreamStats {
  RTCOutboundRtpStreamStats(UtcTime timestamp, std::string type, std::string id, uint32_t ssrc, std::string kind,
                            std::string transportId, int64_t packetsSent, int64_t bytesSent, std::string trackId,
                            int64_t nackCount)
      : RTCSentRtpStreamStats(timestamp, std::move(type), std::move(id), ssrc, std::move(kind),
                              std::move(transportId), packetsSent, bytesSent),
        trackId(std::move(trackId)),
        nackCount(nackCount) {}
  std::string trackId;
  int64_t nackCount;
};

// Shares the sent counters with RTCOutboundRtpStreamStats but has no trackId or nackCount.
struct RTCRemoteOutboundRtpStreamStats : RTCSentRtpStreamStats {
  RTCRemoteOutboundRtpStreamStats(UtcTime timestamp, std::string type, std::string id, uint32_t ssrc,
                                  std::string kind, std::string transportId, int64_t packetsSent,
                                  int64_t bytesSent, std::optional<UtcTime> remoteTimestamp = std::nullopt)
      : RTCSentRtpStreamStats(timestamp, std::move(type), std::move(id), ssrc, std::move(kind),
                              std::move(transportId), packetsSent, bytesSent),
        remoteTimestamp(remoteTimestamp) {}
  // Stays empty when the constructor's last argument is left out, so test it before reading.
  std::optional<UtcTime> remoteTimestamp;
};

// Derives straight from RTCStats, so of_kind<RTCRtpStreamStats> passes over it. Its counters
// belong to the transport record and are not summed here from stream records.
struct RTCTransportStats : RTCStats {
  RTCTransportStats(UtcTime timestamp, std::string type, std::string id, int64_t packetsSent,
                    int64_t packetsReceived, int64_t bytesSent, int64_t bytesReceived, std::string iceRole,
                    std::string dtlsState)
      : RTCStats(timestamp, std::move(type), std::move(id)),
        packetsSent(packetsSent),
        packetsReceived(packetsReceived),
        bytesSent(bytesSent),
        bytesReceived(bytesReceived),
        iceRole(std::move(iceRole)),
        dtlsState(std::move(dtlsState)) {}
  int64_t packetsSent;
  int64_t packetsReceived;
  int64_t bytesSent;
  int64_t bytesReceived;
  std::string iceRole;
  std::string dtlsState;
};

// Map from record id to record, in the order keys were first stored; storing under an
// existing key replaces the record in place. Records are shared, never copied.
class RTCStatsReport {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<const RTCStats>>;

  // Takes its key from stats->id, so stats must not be null.
  void add(std::shared_ptr<const RTCStats> stats);
  // On a shared id the record from other wins but keeps this report's position: a, b updated with
  // b, c gives a, the new b, c.
  void update(const RTCStatsReport& other);

  // Returns null for an unknown id. The returned pointer keeps the record alive even after the
  // report is gone or the entry is replaced.
  std::shared_ptr<const RTCStats> get(const std::string& id) const;
  bool contains(const std::string& id) const { return _index.count(id) != 0; }
  std::size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  // Storing a new id can reallocate the vector and invalidate these iterators, so don't add
  // records while walking the report.
  std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
  std::vector<Entry>::const_iterator end() const { return _entries.end(); }

  // The records of one concrete kind, in report order.
  template <class Record>
  std::vector<std::shared_ptr<const Record>> of_kind() const {
    std::vector<std::shared_ptr<const Record>> out;
    for (const auto& [id, record] : _entries) {
      // The cast also matches types derived from Record: of_kind<RTCSentRtpStreamStats> returns
      // outbound and remote outbound records alike. A failed cast gives null and the entry is
      // skipped.
      if (auto r = std::dynamic_pointer_cast<const Record>(record)) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  void store(const std::string& id, std::shared_ptr<const RTCStats> stats);
  std::vector<Entry> _entries;
  // Position of each id in _entries. Positions stay right because entries are appended or
  // overwritten, but not erased or reordered; code that removes one must rebuild this map.
  std::unordered_map<std::string, std::size_t> _index;
};

}  // namespace quorvel::rtc
