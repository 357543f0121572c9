/*
 * Builds the codec and header extension tables during static initialisation and answers lookups
 * from them. Capabilities are derived from the tables, with retransmission entries collapsed into
 * one, while decoders and encoders are chosen by MIME type and created anew for each call. The
 * tables are const afterwards, so lookups share no changing state.
 */
#include "rtc/codecs.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "foundation/errors.h"
#include "rtc/g711_codec.h"
#include "rtc/h264_codec.h"
#include "rtc/opus_codec.h"
#include "rtc/vpx_codec.h"

namespace quorvel::rtc {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 may become.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

RTCRtpCodecParameters codec(std::string mime_type, int clock_rate, std::optional<int> channels,
                            int payload_type, std::vector<RTCRtcpFeedback> feedback = {},
                            ParametersDict parameters = {}) {
  RTCRtpCodecParameters c;
  c.mimeType = std::move(mime_type);
  c.clockRate = clock_rate;
  c.channels = channels;
  c.payloadType = payload_type;
  c.rtcpFeedback = std::move(feedback);
  c.parameters = std::move(parameters);
  return c;
}

std::vector<RTCRtcpFeedback> video_feedback() {
  return {RTCRtcpFeedback{"nack", std::nullopt}, RTCRtcpFeedback{"nack", "pli"},
          RTCRtcpFeedback{"goog-remb", std::nullopt}};
}

// Hands out payload types in pairs, the media codec first and its retransmission codec right
// after. Starting at 97, VP8 gets 97 with rtx 98, the first H264 entry 99 with 100, and the second
// 101 with 102.
class VideoCodecs {
 public:
  explicit VideoCodecs(std::vector<RTCRtpCodecParameters>& list) : _list(list) {}

  void add_video_codec(const std::string& mime_type, ParametersDict parameters = {}) {
    _list.push_back(
        codec(mime_type, 90000, std::nullopt, _dynamic_pt, video_feedback(), std::move(parameters)));
    // The apt parameter ties this rtx entry to the media payload type it repairs, so both must be
    // built before the counter moves on.
    _list.push_back(
        codec("video/rtx", 90000, std::nullopt, _dynamic_pt + 1, {}, {{"apt", int64_t{_dynamic_pt}}}));
    _dynamic_pt += 2;
  }

 private:
  std::vector<RTCRtpCodecParameters>& _list;
  int _dynamic_pt = 97;
};

void init_codecs(std::map<std::string, std::vector<RTCRtpCodecParameters>>& codecs) {
  // The reference into the map stays valid while the helper appends, since std::map does not move
  // its elements.
  VideoCodecs video(codecs["video"]);
  video.add_video_codec("video/VP8");
  for (const char* profile : {"42001f", "42e01f"}) {
    video.add_video_codec("video/H264", {{"level-asymmetry-allowed", std::string("1")},
                                         {"packetization-mode", std::string("1")},
                                         {"profile-level-id", std::string(profile)}});
  }
}

std::map<std::string, std::vector<RTCRtpCodecParameters>> make_codecs() {
  std::map<std::string, std::vector<RTCRtpCodecParameters>> codecs;
  // Opus takes 96, just below the first video number, so audio and video payload types do not
  // collide when they share one transport.
  codecs["audio"] = {codec("audio/opus", 48000, 2, 96, {RTCRtcpFeedback{"nack", std::nullopt}}), PCMU_CODEC,
                     PCMA_CODEC};
  codecs["video"] = {};
  init_codecs(codecs);
  return codecs;
}

}  // namespace

// These two must stay above CODECS: objects in one source file are initialised in order, and
// make_codecs copies both.
const RTCRtpCodecParameters PCMU_CODEC = codec("audio/PCMU", 8000, 1, 0);
const RTCRtpCodecParameters PCMA_CODEC = codec("audio/PCMA", 8000, 1, 8);

const std::map<std::string, std::vector<RTCRtpCodecParameters>> CODECS = make_codecs();

// An id keeps one meaning across kinds: 1 is the MID in both, while 2 and 3 are each used by one
// kind. Audio and video on the same transport can then share one extension map.
const std::map<std::string, std::vector<RTCRtpHeaderExtensionParameters>> HEADER_EXTENSIONS = {
    {"audio",
     {RTCRtpHeaderExtensionParameters{1, URI_MID}, RTCRtpHeaderExtensionParameters{2, URI_AUDIO_LEVEL}}},
    {"video",
     {RTCRtpHeaderExtensionParameters{1, URI_MID}, RTCRtpHeaderExtensionParameters{3, URI_ABS_SEND_TIME}}},
};

Bytes depayload(const RTCRtpCodecParameters& codec, const Bytes& payload) {
  const std::string name = codec.name();
  if (name == "VP8") return vp8_depayload(payload);
  if (name == "H264") return h264_depayload(payload);
  return payload;
}

// Lists codecs in table order but keeps only the first rtx entry, without its apt parameter, since
// a capability names no payload type. The six video rows become four: VP8, rtx, H264, H264.
RTCRtpCapabilities get_capabilities(const std::string& kind) {
  auto it = CODECS.find(kind);
  if (it == CODECS.end()) throw ValueError("cannot get capabilities for unknown media " + kind);

  RTCRtpCapabilities capabilities;
  bool rtx_added = false;
  for (const auto& params : it->second) {
    if (!is_rtx(params)) {
      RTCRtpCodecCapability cap;
      cap.mimeType = params.mimeType;
      cap.clockRate = params.clockRate;
      cap.channels = params.channels;
      cap.parameters = params.parameters;
      capabilities.codecs.push_back(std::move(cap));
    } else if (!rtx_added) {
      RTCRtpCodecCapability cap;
      cap.mimeType = params.mimeType;
      cap.clockRate = params.clockRate;
      capabilities.codecs.push_back(std::move(cap));
      rtx_added = true;
    }
  }
  // The lookup cannot throw here because both tables have the same keys; a kind added to CODECS
  // needs an entry in HEADER_EXTENSIONS too.
  for (const auto& extension : HEADER_EXTENSIONS.at(kind)) {
    RTCRtpHeaderExtensionCapability cap;
    cap.uri = extension.uri;
    capabilities.headerExtensions.push_back(std::move(cap));
  }
  return capabilities;
}

std::unique_ptr<Decoder> get_decoder(const RTCRtpCodecParameters& codec) {
  const std::string mime_type = lower(codec.mimeType);
  if (mime_type == "audio/opus") return std::make_unique<OpusDecoder>();
  if (mime_type == "audio/pcma") return std::make_unique<PcmaDecoder>();
  if (mime_type == "audio/pcmu") return std::make_unique<PcmuDecoder>();
  if (mime_type == "video/h264") return std::make_unique<H264Decoder>();
  if (mime_type == "video/vp8") return std::make_unique<Vp8Decoder>();
  throw ValueError("No decoder found for MIME type `" + mime_type + "`");
}

std::unique_ptr<Encoder> get_encoder(const RTCRtpCodecParameters& codec) {
  const std::string mime_type = lower(codec.mimeType);
  if (mime_type == "audio/opus") return std::make_unique<OpusEncoder>();
  if (mime_type == "audio/pcma") return std::make_unique<PcmaEncoder>();
  if (mime_type == "audio/pcmu") return std::make_unique<PcmuEncoder>();
  if (mime_type == "video/h264") return std::make_unique<H264Encoder>();
  if (mime_type == "video/vp8") return std::make_unique<Vp8Encoder>();
  throw ValueError("No encoder found for MIME type `" + mime_type + "`");
}

bool is_rtx(const RTCRtpCodecParameters& codec) { return lower(codec.name()) == "rtx"; }
bool is_rtx(const RTCRtpCodecCapability& codec) { return lower(codec.name()) == "rtx"; }

}  // namespace quorvel::rtc
