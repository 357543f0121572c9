/*
 * Converts 16-bit linear samples to and from 8-bit mu-law and A-law codes and wraps this as an
 * encoder and a decoder. Encoding resamples a frame and passes the samples through the virtual
 * convert, which a subclass binds to one law; decoding maps payload bytes back the same way. The
 * resampler stays with the encoder from call to call.
 */
#include "rtc/g711_codec.h"

namespace quorvel::rtc {

namespace {
constexpr int kBias = 0x84;
constexpr int kClip = 8159;  // 14-bit magnitude limit of mu-law
constexpr int kSegUEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kSegAEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

int segment(int value, const int (&table)[8]) {
  for (int i = 0; i < 8; ++i)
    if (value <= table[i]) return i;
  return 8;
}
}  // namespace

// The bias of 33 (0x84 >> 2) lifts small magnitudes into segment 0. Sample 1000 gives 250 + 33 =
// 283, segment 3, step 1, so 0x31, inverted to 0xCE; ulaw2lin returns 988 for it.
std::uint8_t lin2ulaw(std::int16_t sample) {
  int pcm = sample >> 2;  // 14-bit
  int mask;
  if (pcm < 0) {
    pcm = -pcm;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (pcm > kClip) pcm = kClip;
  pcm += kBias >> 2;
  int seg = segment(pcm, kSegUEnd);
  // A clipped magnitude reaches 8159 + 33 = 8192, one past the last segment end, and takes the
  // outermost code: 0x80 for positive, 0x00 for negative.
  if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  int uval = (seg << 4) | ((pcm >> (seg + 1)) & 0xF);
  return static_cast<std::uint8_t>(uval ^ mask);
}

std::int16_t ulaw2lin(std::uint8_t code) {
  int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + kBias;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) ? (kBias - t) : (t - kBias));
}

std::uint8_t lin2alaw(std::int16_t sample) {
  int pcm = sample >> 3;  // 13-bit
  int mask;
  if (pcm >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    // Maps -1 to 0 and -4096 to 4095, so the magnitude stays within the last segment.
    pcm = -pcm - 1;
  }
  int seg = segment(pcm, kSegAEnd);
  if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  int aval = seg << 4;
  // Segments 0 and 1 have the same step size, so both shift by 1.
  aval |= (seg < 2 ? (pcm >> 1) : (pcm >> seg)) & 0x0F;
  return static_cast<std::uint8_t>(aval ^ mask);
}

std::int16_t alaw2lin(std::uint8_t code) {
  int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  int seg = (a & 0x70) >> 4;
  switch (seg) {
    case 0:
      t += 8;
      break;
    case 1:
      t += 0x108;
      break;
    default:
      t += 0x108;
      t <<= seg - 1;
  }
  return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

EncodeResult PcmEncoder::encode(const MediaFrame& media, bool /*force_keyframe*/) {
  const AudioFrame* frame = std::get_if<AudioFrame>(&media);
  if (!frame) throw ValueError("the G.711 encoder takes audio frames");
  if (frame->format != "s16") throw ValueError("the G.711 encoder takes s16 audio");
  if (frame->layout != "mono" && frame->layout != "stereo")
    throw ValueError("the G.711 encoder takes mono or stereo");
  EncodeResult result;
  result.timestamp = frame->pts ? convert_timebase(*frame->pts, frame->time_base, g711::TIME_BASE) : 0;
  Payload payload;
  bool first = true;
  for (const AudioFrame& part : _resampler.resample(*frame)) {
    // The first resampled part's pts replaces the estimate above and is used unconverted, as
    // 1/8000 units.
    if (first && part.pts) result.timestamp = *part.pts;
    first = false;
    for (std::int16_t s : part.data) payload.push_back(convert(s));
  }
  result.payloads.push_back(std::move(payload));
  return result;
}

EncodeResult PcmEncoder::pack(const Packet& packet) {
  EncodeResult result;
  result.payloads.push_back(packet.data);
  result.timestamp = convert_timebase(packet.pts.value_or(0), packet.time_base, g711::TIME_BASE);
  return result;
}

std::vector<MediaFrame> PcmDecoder::decode(const EncodedFrame& encoded) {
  AudioFrame frame("s16", "mono", static_cast<int>(encoded.data.size()));
  for (std::size_t i = 0; i < encoded.data.size(); ++i) frame.data[i] = convert(encoded.data[i]);
  frame.pts = encoded.timestamp;
  frame.sample_rate = g711::SAMPLE_RATE;
  frame.time_base = g711::TIME_BASE;
  std::vector<MediaFrame> out;
  out.emplace_back(std::move(frame));
  return out;
}

}  // namespace quorvel::rtc
