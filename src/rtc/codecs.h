// The codecs and RTP header extensions this system offers per media kind, and the lookups
// from a codec description to its decoder, encoder and depayloader.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/codec_base.h"
#include "rtc/rtcrtpparameters.h"
#include "rtc/rtp.h"

namespace quorvel::rtc {

extern const RTCRtpCodecParameters PCMU_CODEC;
extern const RTCRtpCodecParameters PCMA_CODEC;

// Media kind ("audio", "video") to codecs in order of preference; filled once at load.
extern const std::map<std::string, std::vector<RTCRtpCodecParameters>> CODECS;
// Media kind to header extensions, in order.
extern const std::map<std::string, std::vector<RTCRtpHeaderExtensionParameters>> HEADER_EXTENSIONS;

// The frame data of a payload: VP8 and H264 (exact, case-sensitive names) go through their
// depayloaders, whose ValueError reaches the caller; anything else comes back unchanged.
Bytes depayload(const RTCRtpCodecParameters& codec, const Bytes& payload);

// ValueError "cannot get capabilities for unknown media <kind>" for a kind not in CODECS.
RTCRtpCapabilities get_capabilities(const std::string& kind);

// A new decoder / encoder for the codec's MIME type (compared lower-cased); ValueError
// "No decoder found for MIME type `<mime>`" (or encoder) otherwise.
std::unique_ptr<Decoder> get_decoder(const RTCRtpCodecParameters& codec);
std::unique_ptr<Encoder> get_encoder(const RTCRtpCodecParameters& codec);

bool is_rtx(const RTCRtpCodecParameters& codec);
bool is_rtx(const RTCRtpCodecCapability& codec);

}  // namespace quorvel::rtc
