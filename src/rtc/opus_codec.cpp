/*
 * Wraps libopus behind the encoder and decoder interfaces, with both classes copying the settings
 * in namespace opus when they are constructed. On the way in, audio is resampled, gathered in a
 * buffer that lasts across calls and cut into fixed-length frames, so one call may give no payload
 * or several. On the way out, decoding and concealment share one routine that gives exactly one
 * frame or throws. Codec state and pending samples carry over between calls, so an object serves a
 * single stream, fed in order.
 */
#include "rtc/opus_codec.h"

#include <opus.h>

#include <string>

namespace quorvel::rtc {

namespace opus {
int SAMPLE_RATE = 48000;
int CHANNELS = 2;
int SAMPLES_PER_FRAME = 960;
Fraction TIME_BASE{1, 48000};
std::string LAYOUT = "stereo";
}  // namespace opus

namespace {
::OpusEncoder* enc_of(void* p) { return static_cast<::OpusEncoder*>(p); }
::OpusDecoder* dec_of(void* p) { return static_cast<::OpusDecoder*>(p); }

// Frames are built from the layout name while libopus counts by channels, so the two must agree or
// they would differ on how long a sample buffer is.
void check_settings(int rate, int channels, int samples_per_frame, const std::string& layout) {
  if (layout_channels(layout) != channels)
    throw ValueError("Opus layout " + layout + " does not match the channel count");
  if (samples_per_frame <= 0 || rate <= 0) throw ValueError("Opus frame length and rate must be positive");
}
}  // namespace

OpusEncoder::OpusEncoder()
    : _rate(opus::SAMPLE_RATE),
      _channels(opus::CHANNELS),
      _samples_per_frame(opus::SAMPLES_PER_FRAME),
      _time_base(opus::TIME_BASE),
      _resampler("s16", opus::LAYOUT, opus::SAMPLE_RATE) {
  check_settings(_rate, _channels, _samples_per_frame, opus::LAYOUT);
  int error = 0;
  _encoder = opus_encoder_create(_rate, _channels, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || !_encoder)
    throw ValueError(std::string("cannot create the Opus encoder: ") + opus_strerror(error));
  // As many bytes as one raw 16-bit frame takes: 960 * 2 * 2 = 3840 with the defaults.
  _out.resize(static_cast<std::size_t>(_samples_per_frame) * _channels * 2);
}

OpusEncoder::~OpusEncoder() { opus_encoder_destroy(enc_of(_encoder)); }

EncodeResult OpusEncoder::encode(const MediaFrame& media, bool /*force_keyframe*/) {
  const AudioFrame* frame = std::get_if<AudioFrame>(&media);
  if (!frame) throw ValueError("the Opus encoder takes audio frames");
  if (frame->format != "s16") throw ValueError("the Opus encoder takes s16 audio");
  if (frame->layout != "mono" && frame->layout != "stereo")
    throw ValueError("the Opus encoder takes mono or stereo");

  EncodeResult result;
  for (AudioFrame& part : _resampler.resample(*frame)) {
    // The input's pts is taken only when nothing is waiting; otherwise the clock runs on by
    // counting samples. If 480 samples arrive with pts 0 and then 480 with pts 480, the first call
    // gives no payload and the second gives one, stamped 0.
    if (_pending.empty()) _pending_ts = part.pts.value_or(_pending_ts);
    _pending.insert(_pending.end(), part.data.begin(), part.data.end());
  }
  // Read before the loop, which moves _pending_ts on past each frame it encodes.
  result.timestamp = _pending_ts;
  const std::size_t chunk = static_cast<std::size_t>(_samples_per_frame) * _channels;
  std::size_t used = 0;
  // _pending counts interleaved values, so a frame is 960 * 2 = 1920 of them by default. A shorter
  // remainder waits for the next call.
  while (_pending.size() - used >= chunk) {
    opus_int32 n = opus_encode(enc_of(_encoder), _pending.data() + used, _samples_per_frame, _out.data(),
                               static_cast<opus_int32>(_out.size()));
    if (n <= 0) throw ValueError(std::string("Opus encoding failed: ") + opus_strerror(n));
    result.payloads.emplace_back(_out.begin(), _out.begin() + n);
    used += chunk;
    // Advances by samples per channel, not by interleaved values, because the clock ticks once per
    // sample period.
    _pending_ts += _samples_per_frame;
  }
  _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(used));
  return result;
}

EncodeResult OpusEncoder::pack(const Packet& packet) {
  EncodeResult result;
  result.payloads.push_back(packet.data);
  // A packet that is already encoded skips the resampler and the pending buffer; only its pts is
  // rescaled, and a missing pts counts as 0.
  result.timestamp = convert_timebase(packet.pts.value_or(0), packet.time_base, _time_base);
  return result;
}

OpusDecoder::OpusDecoder()
    : _rate(opus::SAMPLE_RATE),
      _channels(opus::CHANNELS),
      _samples_per_frame(opus::SAMPLES_PER_FRAME),
      _time_base(opus::TIME_BASE),
      _layout(opus::LAYOUT) {
  check_settings(_rate, _channels, _samples_per_frame, _layout);
  int error = 0;
  _decoder = opus_decoder_create(_rate, _channels, &error);
  if (error != OPUS_OK || !_decoder)
    throw ValueError(std::string("cannot create the Opus decoder: ") + opus_strerror(error));
}

OpusDecoder::~OpusDecoder() { opus_decoder_destroy(dec_of(_decoder)); }

std::vector<MediaFrame> OpusDecoder::decode(const EncodedFrame& encoded) { return _decode(encoded, 0); }

std::vector<MediaFrame> OpusDecoder::conceal(const EncodedFrame& encoded) { return _decode(encoded, 1); }

std::vector<MediaFrame> OpusDecoder::_decode(const EncodedFrame& encoded, int decode_fec) {
  AudioFrame frame("s16", _layout, _samples_per_frame);
  frame.pts = encoded.timestamp;
  frame.sample_rate = _rate;
  frame.time_base = _time_base;
  if (encoded.data.size() > 0x7fffffff) throw ValueError("Opus packet too long");
  // A null pointer is how libopus is asked to conceal a loss. The FEC flag is then cleared, since
  // there is no packet to read redundancy from.
  const unsigned char* data = encoded.data.empty() ? nullptr : encoded.data.data();
  int n = opus_decode(dec_of(_decoder), data, static_cast<opus_int32>(encoded.data.size()), frame.data.data(),
                      _samples_per_frame, data ? decode_fec : 0);
  if (n < 0) throw ValueError(std::string("Opus decoding failed: ") + opus_strerror(n));
  // In plain decoding a 10 ms packet at 48000 Hz yields 480 samples and is refused here, while one
  // longer than the frame already failed above with a negative code.
  if (n != _samples_per_frame)
    throw ValueError("Opus packet decoded to " + std::to_string(n) + " samples, expected " +
                     std::to_string(_samples_per_frame));
  std::vector<MediaFrame> out;
  out.emplace_back(std::move(frame));
  return out;
}

}  // namespace quorvel::rtc
