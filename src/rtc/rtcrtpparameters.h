// Parameter records of the WebRTC layer: codecs, feedback, header extensions, capabilities and
// the send/receive parameters that the peer connection negotiates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::rtc {

// A codec parameter value: none, an integer or a text.
using ParameterValue = std::variant<std::monostate, std::int64_t, std::string>;

// Codec parameters ("apt" = 97, "profile-level-id" = "42001f"), in insertion order.
class ParametersDict {
 public:
  ParametersDict() = default;
  ParametersDict(std::initializer_list<std::pair<std::string, ParameterValue>> items);

  bool contains(const std::string& key) const { return find(key) != nullptr; }
  // nullptr when absent.
  const ParameterValue* find(const std::string& key) const;
  // Sets or replaces; a new key goes to the end.
  void set(const std::string& key, ParameterValue value);
  bool erase(const std::string& key);
  std::optional<std::int64_t> get_int(const std::string& key) const;
  std::optional<std::string> get_text(const std::string& key) const;

  bool empty() const { return _items.empty(); }
  std::size_t size() const { return _items.size(); }
  auto begin() const { return _items.begin(); }
  auto end() const { return _items.end(); }
  bool operator==(const ParametersDict&) const = default;

 private:
  std::vector<std::pair<std::string, ParameterValue>> _items;
};

struct RTCRtcpFeedback {
  std::string type;
  std::optional<std::string> parameter;
  bool operator==(const RTCRtcpFeedback&) const = default;
};

struct RTCRtpCodecCapability {
  std::string mimeType;
  int clockRate = 0;
  std::optional<int> channels;
  ParametersDict parameters;

  // The part of mimeType after the slash.
  std::string name() const;
  bool operator==(const RTCRtpCodecCapability&) const = default;
};

struct RTCRtpCodecParameters {
  std::string mimeType;
  int clockRate = 0;
  std::optional<int> channels;
  std::optional<int> payloadType;
  std::vector<RTCRtcpFeedback> rtcpFeedback;
  ParametersDict parameters;

  // The part of mimeType after the slash.
  std::string name() const;
  // "opus/48000/2", "PCMU/8000": name, clock rate, and "/2" for two channels.
  std::string str() const;
  bool operator==(const RTCRtpCodecParameters&) const = default;
};

struct RTCRtpHeaderExtensionCapability {
  std::string uri;
  bool operator==(const RTCRtpHeaderExtensionCapability&) const = default;
};

struct RTCRtpHeaderExtensionParameters {
  int id = 0;
  std::string uri;
  bool operator==(const RTCRtpHeaderExtensionParameters&) const = default;
};

struct RTCRtpCapabilities {
  std::vector<RTCRtpCodecCapability> codecs;
  std::vector<RTCRtpHeaderExtensionCapability> headerExtensions;
  bool operator==(const RTCRtpCapabilities&) const = default;
};

struct RTCRtcpParameters {
  std::optional<std::string> cname;
  bool mux = false;
  std::optional<std::uint32_t> ssrc;
  bool operator==(const RTCRtcpParameters&) const = default;
};

struct RTCRtpRtxParameters {
  std::uint32_t ssrc = 0;
  bool operator==(const RTCRtpRtxParameters&) const = default;
};

struct RTCRtpCodingParameters {
  std::uint32_t ssrc = 0;
  int payloadType = 0;
  std::optional<RTCRtpRtxParameters> rtx;
  bool operator==(const RTCRtpCodingParameters&) const = default;
};

struct RTCRtpDecodingParameters : RTCRtpCodingParameters {};
struct RTCRtpEncodingParameters : RTCRtpCodingParameters {};

struct RTCRtpParameters {
  std::vector<RTCRtpCodecParameters> codecs;
  std::vector<RTCRtpHeaderExtensionParameters> headerExtensions;
  std::string muxId;
  RTCRtcpParameters rtcp;
};

struct RTCRtpReceiveParameters : RTCRtpParameters {
  std::vector<RTCRtpDecodingParameters> encodings;
};

struct RTCRtpSendParameters : RTCRtpParameters {
  std::vector<RTCRtpEncodingParameters> encodings;
};

// Text forms in the dataclass style, for logs:
// RTCRtpCodecParameters(mimeType='audio/opus', clockRate=48000, channels=2, payloadType=96,
//   rtcpFeedback=[RTCRtcpFeedback(type='nack', parameter=None)], parameters={})
std::string repr(const ParameterValue& v);
std::string repr(const ParametersDict& p);
std::string repr(const RTCRtcpFeedback& f);
std::string repr(const RTCRtpCodecCapability& c);
std::string repr(const RTCRtpCodecParameters& c);
std::string repr(const RTCRtpHeaderExtensionCapability& h);
std::string repr(const RTCRtpHeaderExtensionParameters& h);
std::string repr(const RTCRtpCapabilities& c);
std::string repr(const RTCRtcpParameters& r);
std::string repr(const RTCRtpCodingParameters& c);
std::string repr(const RTCRtpDecodingParameters& c);
std::string repr(const RTCRtpEncodingParameters& c);
std::string repr(const RTCRtpReceiveParameters& p);
std::string repr(const RTCRtpSendParameters& p);

}  // namespace quorvel::rtc
