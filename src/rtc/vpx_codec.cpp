/*
 * Turns video frames into VP8 RTP payloads and back using libvpx. Encoding copies a frame into an
 * image libvpx can read, collects the compressed bytes and cuts them into payloads, each led by a
 * descriptor; already compressed packets skip straight to the cutting. Both routes advance the
 * same picture id, so their frames form one sequence. On the way in, the descriptor is stripped
 * from each payload, and the decoder expects the bytes of a whole frame. The encoder context opens
 * on the first frame, the decoder's at construction.
 */
#include "rtc/vpx_codec.h"

#include <openssl/rand.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace quorvel::rtc {

// Writes the flag bytes first, then the optional fields in the fixed order parse reads them. With
// partition_start 1, partition_id 0 and only picture_id 300 set, the bytes are 90 80 81 2C in hex;
// picture_id 5 gives 90 80 05.
std::vector<std::uint8_t> VpxPayloadDescriptor::serialize() const {
  std::vector<std::uint8_t> out;
  int octet = (partition_start << 4) | partition_id;
  int ext = 0;
  if (picture_id) ext |= 1 << 7;
  if (tl0picidx) ext |= 1 << 6;
  if (tid) ext |= 1 << 5;
  if (keyidx) ext |= 1 << 4;
  if (ext) {
    out.push_back(static_cast<std::uint8_t>((1 << 7) | octet));
    out.push_back(static_cast<std::uint8_t>(ext));
  } else {
    out.push_back(static_cast<std::uint8_t>(octet));
  }
  if (picture_id) {
    // The top bit of the first id byte tells parse which form follows, so only ids below 128 fit
    // the one-byte form.
    if (*picture_id < 128) {
      out.push_back(static_cast<std::uint8_t>(*picture_id));
    } else {
      int v = (1 << 15) | (*picture_id & 0x7FFF);
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
  }
  if (tl0picidx) out.push_back(static_cast<std::uint8_t>(*tl0picidx));
  // Both fields share one byte, written if either is set: tid (2, 1) with keyidx 3 gives 0x80 +
  // 0x20 + 3 = 0xA3. The extension flags tell parse which part is meaningful.
  if (tid || keyidx) {
    int t_k = 0;
    if (tid) t_k |= (tid->first << 6) | (tid->second << 5);
    if (keyidx) t_k |= *keyidx;
    out.push_back(static_cast<std::uint8_t>(t_k));
  }
  return out;
}

// Returns the descriptor and the number of bytes it took. Each read is preceded by a length check,
// so the count does not exceed size; input that ends early raises ValueError.
std::pair<VpxPayloadDescriptor, std::size_t> VpxPayloadDescriptor::parse(const std::uint8_t* data,
                                                                         std::size_t size) {
  if (size < 1) throw ValueError("VPX descriptor is too short");
  VpxPayloadDescriptor d;
  int octet = data[0];
  bool extended = octet >> 7;
  d.partition_start = (octet >> 4) & 1;
  d.partition_id = octet & 0xF;
  std::size_t pos = 1;
  if (extended) {
    if (size < pos + 1) throw ValueError("VPX descriptor has truncated extended bits");
    int ext = data[pos];
    bool ext_i = (ext >> 7) & 1, ext_l = (ext >> 6) & 1, ext_t = (ext >> 5) & 1, ext_k = (ext >> 4) & 1;
    pos += 1;
    if (ext_i) {
      if (size < pos + 1) throw ValueError("VPX descriptor has truncated PictureID");
      if (data[pos] & 0x80) {
        if (size < pos + 2) throw ValueError("VPX descriptor has truncated long PictureID");
        // The mask removes the long-form marker: 0x81 0x2C becomes 0x812C, then 0x012C, which is
        // 300.
        d.picture_id = ((data[pos] << 8) | data[pos + 1]) & 0x7FFF;
        pos += 2;
      } else {
        d.picture_id = data[pos];
        pos += 1;
      }
    }
    if (ext_l) {
      if (size < pos + 1) throw ValueError("VPX descriptor has truncated TL0PICIDX");
      d.tl0picidx = data[pos];
      pos += 1;
    }
    if (ext_t || ext_k) {
      if (size < pos + 1) throw ValueError("VPX descriptor has truncated T/K");
      int t_k = data[pos];
      if (ext_t) d.tid = std::make_pair((t_k >> 6) & 3, (t_k >> 5) & 1);
      if (ext_k) d.keyidx = t_k & 0x1F;
      pos += 1;
    }
  }
  return {d, pos};
}

// A payload holding nothing beyond its descriptor gives an empty vector, while a truncated
// descriptor raises ValueError from parse.
std::vector<std::uint8_t> vp8_depayload(const std::vector<std::uint8_t>& payload) {
  auto [descr, offset] = VpxPayloadDescriptor::parse(payload.data(), payload.size());
  (void)descr;
  return std::vector<std::uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(offset), payload.end());
}

// Splits one frame; an empty buffer gives no payloads. The payloads share the picture id, and only
// the first has partition_start set, which marks where the frame begins. picture_id should stay
// within 15 bits, since serialize masks off the rest.
std::vector<Payload> vp8_packetize(const std::vector<std::uint8_t>& buffer, int picture_id) {
  std::vector<Payload> payloads;
  VpxPayloadDescriptor descr;
  descr.partition_start = 1;
  descr.picture_id = picture_id;
  std::size_t pos = 0;
  while (pos < buffer.size()) {
    auto head = descr.serialize();
    // The descriptor counts towards PACKET_MAX: with a two-byte picture id it takes 4 bytes,
    // leaving PACKET_MAX - 4 for frame data.
    std::size_t size = std::min(buffer.size() - pos, Vp8Encoder::PACKET_MAX - head.size());
    Payload p = std::move(head);
    p.insert(p.end(), buffer.begin() + static_cast<std::ptrdiff_t>(pos),
             buffer.begin() + static_cast<std::ptrdiff_t>(pos + size));
    payloads.push_back(std::move(p));
    descr.partition_start = 0;
    pos += size;
  }
  return payloads;
}

// ---------------------------------------------------------------------------------------------

namespace {
int random_picture_id() {
  unsigned char b[2];
  // If the random source fails, the sequence simply starts at 0.
  if (RAND_bytes(b, 2) != 1) return 0;
  return ((b[0] << 8) | b[1]) & 0x7FFF;
}

// Picks a thread count from frame size and CPU count. 1280x720 is 921600 pixels, above 640x480 but
// not above 1280x960, so it gets 2 threads given 3 CPUs. 1920x1080 on exactly 8 CPUs misses the
// first test and gets 3. hardware_concurrency may report 0, which ends at 1.
int encoder_threads(int pixels) {
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (pixels >= 1920 * 1080 && cpus > 8) return 8;
  if (pixels > 1280 * 960 && cpus >= 6) return 3;
  if (pixels > 640 * 480 && cpus >= 3) return 2;
  return 1;
}

std::string vpx_error(vpx_codec_ctx_t* ctx, const char* what) {
  const char* detail = vpx_codec_error(ctx);
  return std::string(what) + ": " + (detail ? detail : "unknown error");
}
}  // namespace

struct Vp8Encoder::Impl {
  bool open = false;
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t image{};
  int width = 0, height = 0;
  // The planes of image point into this memory, so resizing it means wrapping the image again.
  std::vector<std::uint8_t> buffer;  // contiguous I420 for the image

  ~Impl() { close(); }
  // The flag makes repeated calls harmless and keeps destroy away from a context that was not
  // opened.
  void close() {
    if (open) vpx_codec_destroy(&codec);
    open = false;
  }
};

Vp8Encoder::Vp8Encoder() : _impl(std::make_unique<Impl>()), _picture_id(random_picture_id()) {}
Vp8Encoder::~Vp8Encoder() = default;

// Only records the clamped rate; the next encode applies it. A value that clamps to the current
// rate triggers no reconfiguration.
void Vp8Encoder::set_target_bitrate(int bitrate) {
  bitrate = std::clamp(bitrate, MIN_BITRATE, MAX_BITRATE);
  if (bitrate != _target_bitrate) {
    _target_bitrate = bitrate;
    _update_config_needed = true;
  }
}

EncodeResult Vp8Encoder::encode(const MediaFrame& media, bool force_keyframe) {
  const VideoFrame* frame = &video_encoder_input(media, "VP8");
  const int w = frame->width, h = frame->height, cw = frame->chroma_width(), ch = frame->chroma_height();
  Impl& im = *_impl;

  // A new frame size closes the context, and the block below builds a fresh one with a matching
  // image buffer.
  if (im.open && (im.width != w || im.height != h)) im.close();
  if (!im.open) {
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &im.cfg, 0) != VPX_CODEC_OK)
      throw ValueError("cannot configure the VP8 encoder");
    im.cfg.g_w = static_cast<unsigned>(w);
    im.cfg.g_h = static_cast<unsigned>(h);
    im.cfg.g_timebase.num = 1;
    im.cfg.g_timebase.den = 90000;
    // No look-ahead, so the output for a frame can be collected right after that frame is
    // submitted.
    im.cfg.g_lag_in_frames = 0;
    im.cfg.g_threads = static_cast<unsigned>(encoder_threads(w * h));
    im.cfg.rc_resize_allowed = 0;
    im.cfg.rc_end_usage = VPX_CBR;
    im.cfg.rc_min_quantizer = 2;
    im.cfg.rc_max_quantizer = 56;
    im.cfg.rc_undershoot_pct = 100;
    im.cfg.rc_overshoot_pct = 15;
    im.cfg.rc_buf_initial_sz = 500;
    im.cfg.rc_buf_optimal_sz = 600;
    im.cfg.rc_buf_sz = 1000;
    im.cfg.kf_mode = VPX_KF_AUTO;
    im.cfg.kf_max_dist = 3000;
    im.cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    // libvpx takes kilobits per second, so 500000 becomes 500 and any remainder is dropped.
    im.cfg.rc_target_bitrate = static_cast<unsigned>(_target_bitrate / 1000);
    if (vpx_codec_enc_init(&im.codec, vpx_codec_vp8_cx(), &im.cfg, 0) != VPX_CODEC_OK)
      throw ValueError(vpx_error(&im.codec, "cannot open the VP8 encoder"));
    im.open = true;
    vpx_codec_control(&im.codec, VP8E_SET_NOISE_SENSITIVITY, 4);
    vpx_codec_control(&im.codec, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(&im.codec, VP8E_SET_CPUUSED, -6);
    vpx_codec_control(&im.codec, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
    im.width = w;
    im.height = h;
    // libvpx lays the image out on even dimensions.
    const std::size_t aw = static_cast<std::size_t>((w + 1) & ~1),
                      ah = static_cast<std::size_t>((h + 1) & ~1);
    // One luma plane plus two quarter-size chroma planes. For 641x481 the even size is 642x482,
    // giving 309444 * 3 / 2 = 464166 bytes.
    im.buffer.assign(aw * ah * 3 / 2, 0);
    vpx_img_wrap(&im.image, VPX_IMG_FMT_I420, static_cast<unsigned>(w), static_cast<unsigned>(h), 1,
                 im.buffer.data());
    // A fresh context has no earlier frame to predict from, and it was opened with the current
    // bitrate, so no pending update remains.
    force_keyframe = true;
    _update_config_needed = false;
  } else if (_update_config_needed) {
    im.cfg.rc_target_bitrate = static_cast<unsigned>(_target_bitrate / 1000);
    vpx_codec_enc_config_set(&im.codec, &im.cfg);
    _update_config_needed = false;
  }

  // Copied row by row because the strides can differ: a frame 641 wide has tightly packed rows,
  // while the image rows are padded to an even width.
  for (int row = 0; row < h; ++row)
    std::memcpy(
        im.image.planes[VPX_PLANE_Y] + static_cast<std::ptrdiff_t>(row) * im.image.stride[VPX_PLANE_Y],
        frame->planes[0].data() + static_cast<std::ptrdiff_t>(row) * w, static_cast<std::size_t>(w));
  for (int p = 1; p <= 2; ++p)
    for (int row = 0; row < ch; ++row)
      std::memcpy(im.image.planes[p] + static_cast<std::ptrdiff_t>(row) * im.image.stride[p],
                  frame->planes[p].data() + static_cast<std::ptrdiff_t>(row) * cw,
                  static_cast<std::size_t>(cw));

  EncodeResult result;
  result.timestamp = convert_timebase(frame->pts.value_or(0), frame->time_base, VIDEO_TIME_BASE);
  vpx_enc_frame_flags_t flags = force_keyframe ? VPX_EFLAG_FORCE_KF : 0;
  // The duration of 3000 ticks at 1/90000 second is one thirtieth of a second.
  if (vpx_codec_encode(&im.codec, &im.image, result.timestamp, 3000, flags, VPX_DL_REALTIME) != VPX_CODEC_OK)
    throw ValueError(vpx_error(&im.codec, "VP8 encoding failed"));

  std::vector<std::uint8_t> encoded;
  vpx_codec_iter_t iter = nullptr;
  // Called until it returns null; packets of other kinds are skipped. If no frame data comes out,
  // payloads stays empty and the picture id still advances.
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&im.codec, &iter)) {
    if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
      auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      encoded.insert(encoded.end(), bytes, bytes + pkt->data.frame.sz);
    }
  }
  result.payloads = vp8_packetize(encoded, _picture_id);
  // Wraps from 32767 to 0 to stay within the 15 bits the descriptor can carry.
  _picture_id = (_picture_id + 1) % (1 << 15);
  return result;
}

// Leaves the encoder context alone, so target bitrate and key frame requests have no effect on
// this path. A missing pts counts as 0, as in encode.
EncodeResult Vp8Encoder::pack(const Packet& packet) {
  EncodeResult result;
  result.payloads = vp8_packetize(packet.data, _picture_id);
  _picture_id = (_picture_id + 1) % (1 << 15);
  result.timestamp = convert_timebase(packet.pts.value_or(0), packet.time_base, VIDEO_TIME_BASE);
  return result;
}

// ---------------------------------------------------------------------------------------------

struct Vp8Decoder::Impl {
  vpx_codec_ctx_t codec{};
  bool open = false;
  ~Impl() {
    if (open) vpx_codec_destroy(&codec);
  }
};

Vp8Decoder::Vp8Decoder() : _impl(std::make_unique<Impl>()) {
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  // On failure the throw still destroys _impl, whose open flag is false, so no destroy call is
  // made on the context.
  if (vpx_codec_dec_init(&_impl->codec, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK)
    throw ValueError("cannot open the VP8 decoder");
  _impl->open = true;
}

Vp8Decoder::~Vp8Decoder() = default;

std::vector<MediaFrame> Vp8Decoder::decode(const EncodedFrame& encoded) {
  if (encoded.data.empty()) throw ValueError("empty VP8 frame");
  // Keeps the size well inside the unsigned int that libvpx takes, so the cast below cannot cut it
  // short.
  if (encoded.data.size() > 0x7fffffff) throw ValueError("VP8 frame too long");
  if (vpx_codec_decode(&_impl->codec, encoded.data.data(), static_cast<unsigned>(encoded.data.size()),
                       nullptr, 0) != VPX_CODEC_OK)
    throw ValueError(vpx_error(&_impl->codec, "VP8 decoding failed"));
  std::vector<MediaFrame> out;
  vpx_codec_iter_t iter = nullptr;
  // One call may yield no image or several. The pixels belong to the decoder and may be
  // overwritten by a later decode, hence the copy into an owned frame.
  while (vpx_image_t* img = vpx_codec_get_frame(&_impl->codec, &iter)) {
    if (img->fmt != VPX_IMG_FMT_I420) continue;
    VideoFrame f(static_cast<int>(img->d_w), static_cast<int>(img->d_h));
    f.pts = encoded.timestamp;
    f.time_base = VIDEO_TIME_BASE;
    const int rows[3] = {f.height, f.chroma_height(), f.chroma_height()};
    const int cols[3] = {f.width, f.chroma_width(), f.chroma_width()};
    // Source rows advance by the decoder's stride and target rows by the visible width, which
    // drops the padding.
    for (int p = 0; p < 3; ++p)
      for (int r = 0; r < rows[p]; ++r)
        std::memcpy(f.planes[p].data() + static_cast<std::ptrdiff_t>(r) * cols[p],
                    img->planes[p] + static_cast<std::ptrdiff_t>(r) * img->stride[p],
                    static_cast<std::size_t>(cols[p]));
    out.emplace_back(std::move(f));
  }
  return out;
}

}  // namespace quorvel::rtc
