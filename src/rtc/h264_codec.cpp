/*
 * Turns raw frames into H.264 through libavcodec and back, and carries the bitstream in RTP
 * payloads. On the sending side encode and pack split a bitstream at its start codes and packetize
 * the units: large ones become FU-A fragments, small neighbours share a STAP-A, others travel as
 * they are. On the receiving side h264_depayload restores start codes, and its outputs joined in
 * order form the data that decode takes. Encoder and decoder each hold their libavcodec objects in
 * an Impl reused from call to call; the encoder opens its codec at the first frame, the decoder in
 * its constructor.
 */
#include "rtc/h264_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "rtc/vpx_codec.h"  // VIDEO_TIME_BASE

namespace quorvel::rtc {

namespace {
constexpr int kNalTypeFuA = 28;
constexpr int kNalTypeStapA = 24;
constexpr std::size_t kNalHeaderSize = 1;
constexpr std::size_t kFuAHeaderSize = 2;
constexpr std::size_t kLengthFieldSize = 2;
constexpr std::size_t kStapAHeaderSize = 1;

void append_start_code(std::vector<std::uint8_t>& out) { out.insert(out.end(), {0, 0, 0, 1}); }

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}
}  // namespace

// Returns the bitstream bytes of one payload. Only the first fragment of an FU-A unit gets a start
// code, so the outputs must be appended in packet order to give whole units. The two-byte minimum
// also makes the FU header at data[1] readable.
std::vector<std::uint8_t> h264_depayload(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  if (data.size() < 2) throw ValueError("NAL unit is too short");
  const int nal_type = data[0] & 0x1F;
  const int f_nri = data[0] & (0x80 | 0x60);
  std::size_t pos = kNalHeaderSize;
  if (nal_type >= 1 && nal_type < 24) {
    append_start_code(out);
    out.insert(out.end(), data.begin(), data.end());
  } else if (nal_type == kNalTypeFuA) {
    const int original_nal_type = data[pos] & 0x1F;
    const bool first_fragment = data[pos] & 0x80;
    pos += 1;
    if (first_fragment) {
      append_start_code(out);
      // The unit's own header byte is not sent in FU-A: its top three bits come from the indicator
      // and its type from the FU header. Indicator 0x7C with FU header 0x85 gives 0x65.
      out.push_back(static_cast<std::uint8_t>(f_nri | original_nal_type));
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  } else if (nal_type == kNalTypeStapA) {
    // Offsets are collected first, so a truncated length or unit throws before anything is
    // written. Lengths are big-endian: 0x01 0x2C means 300 bytes.
    std::vector<std::pair<std::size_t, std::size_t>> units;
    while (pos < data.size()) {
      if (data.size() < pos + kLengthFieldSize) throw ValueError("STAP-A length field is truncated");
      const std::size_t nalu_size = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
      pos += kLengthFieldSize;
      if (data.size() < pos + nalu_size) throw ValueError("STAP-A data is truncated");
      units.emplace_back(pos, nalu_size);
      pos += nalu_size;
    }
    for (auto [start, size] : units) {
      append_start_code(out);
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
                 data.begin() + static_cast<std::ptrdiff_t>(start + size));
    }
  } else {
    throw ValueError("NAL unit type " + std::to_string(nal_type) + " is not supported");
  }
  return out;
}

// Cuts the buffer at each 00 00 01. Bytes before the first start code are dropped, and a buffer
// without one gives no units. Two start codes in a row give an empty unit, which h264_packetize
// skips.
std::vector<std::vector<std::uint8_t>> h264_split_bitstream(const std::vector<std::uint8_t>& buf) {
  std::vector<std::vector<std::uint8_t>> units;
  auto find = [&](std::size_t from) -> std::size_t {
    for (std::size_t i = from; i + 3 <= buf.size(); ++i)
      if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) return i;
    return std::string::npos;
  };
  std::size_t i = find(0);
  while (i != std::string::npos) {
    i += 3;
    const std::size_t start = i;
    std::size_t next = find(i);
    if (next == std::string::npos) {
      units.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(start), buf.end());
      break;
    }
    // A 4-byte start code: its leading zero is not part of this unit.
    std::size_t end = (next > start && buf[next - 1] == 0) ? next - 1 : next;
    units.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(start),
                       buf.begin() + static_cast<std::ptrdiff_t>(end));
    i = next;
  }
  return units;
}

namespace {
// Splits one unit into fragments of nearly equal size rather than full ones and a short tail. The
// caller passes only units above PACKET_MAX, so there are at least two fragments.
void packetize_fu_a(const std::vector<std::uint8_t>& data, std::vector<Payload>& out) {
  const std::size_t available = H264Encoder::PACKET_MAX - kFuAHeaderSize;
  // The header byte is left out, since the indicator and FU header carry its bits.
  const std::size_t payload_size = data.size() - kNalHeaderSize;
  const std::size_t num_packets = (payload_size + available - 1) / available;
  // The remainder is spread one byte each over the first fragments. With 10 bytes and 4 available
  // there are 3 packets: 10 % 3 = 1 larger one, so the sizes are 4, 3 and 3.
  std::size_t num_larger = payload_size % num_packets;
  const std::size_t package_size = payload_size / num_packets;
  const int f_nri = data[0] & (0x80 | 0x60);
  const int nal = data[0] & 0x1F;
  const auto fu_indicator = static_cast<std::uint8_t>(f_nri | kNalTypeFuA);
  std::uint8_t fu_header = static_cast<std::uint8_t>(nal | 0x80);
  std::size_t offset = kNalHeaderSize;
  while (offset < data.size()) {
    std::size_t size = package_size;
    if (num_larger > 0) {
      --num_larger;
      ++size;
    }
    // 0x40 marks the last fragment. This overwrites the start flag 0x80, which is harmless because
    // the first fragment is never also the last.
    if (offset + size == data.size()) fu_header = static_cast<std::uint8_t>(nal | 0x40);
    Payload p{fu_indicator, fu_header};
    p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
             data.begin() + static_cast<std::ptrdiff_t>(offset + size));
    out.push_back(std::move(p));
    offset += size;
    fu_header = static_cast<std::uint8_t>(nal);
  }
}
}  // namespace

// Keeps the unit order. An empty unit produces no payload and also ends the aggregate before it.
std::vector<Payload> h264_packetize(const std::vector<std::vector<std::uint8_t>>& units) {
  std::vector<Payload> out;
  std::size_t i = 0;
  while (i < units.size()) {
    const auto& unit = units[i];
    if (unit.empty()) {
      ++i;
      continue;
    }
    if (unit.size() > static_cast<std::size_t>(H264Encoder::PACKET_MAX)) {
      packetize_fu_a(unit, out);
      ++i;
      continue;
    }
    // Aggregate this unit and the small ones after it (at most 9) into one STAP-A.
    std::size_t available = H264Encoder::PACKET_MAX - kStapAHeaderSize;
    int stap_header = kNalTypeStapA | (unit[0] & 0xE0);
    Payload payload;
    std::size_t count = 0, j = i;
    // A unit joins only when it fits with its length field: `available` is unsigned and must
    // never go below zero.
    while (j < units.size() && !units[j].empty() && kLengthFieldSize + units[j].size() <= available &&
           count < 9) {
      const auto& nalu = units[j];
      // The aggregate's header takes the error bit if one of its units has it, and the highest NRI
      // among them. Units 0x41 and 0x65 turn 0x58 into 0x78.
      stap_header |= nalu[0] & 0x80;
      const int nri = nalu[0] & 0x60;
      if ((stap_header & 0x60) < nri) stap_header = (stap_header & 0x9F) | nri;
      available -= kLengthFieldSize + nalu.size();
      payload.push_back(static_cast<std::uint8_t>(nalu.size() >> 8));
      payload.push_back(static_cast<std::uint8_t>(nalu.size() & 0xFF));
      payload.insert(payload.end(), nalu.begin(), nalu.end());
      ++count;
      ++j;
    }
    // A single unit goes out without the STAP-A wrapping. Count is 0 when the unit fits a packet
    // but not together with the aggregate and length headers; j then still equals i, so the index
    // must advance by one here or the loop would not end.
    if (count <= 1) {
      out.push_back(unit);
      i += 1;
    } else {
      Payload p{static_cast<std::uint8_t>(stap_header)};
      p.insert(p.end(), payload.begin(), payload.end());
      out.push_back(std::move(p));
      i = j;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

struct H264Encoder::Impl {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t next_pts = 0;

  ~Impl() { close(); }
  // The free functions accept null and reset the pointers, so this may run on a half-opened
  // encoder and again later. A null codec is what makes encode open a new one; next_pts is kept
  // and goes on counting.
  void close() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

H264Encoder::H264Encoder() : _impl(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
H264Encoder::~H264Encoder() = default;

// Only stores the clamped value; the next encode compares it with the open codec. A codec running
// at 1000000 is kept for 1080000 and reopened for 1200000.
void H264Encoder::set_target_bitrate(int bitrate) {
  _target_bitrate = std::clamp(bitrate, MIN_BITRATE, MAX_BITRATE);
}

bool H264Encoder::available() { return avcodec_find_encoder_by_name("libx264") != nullptr; }

// Encodes one picture and returns its payloads. The codec is opened lazily, and a failure while
// opening closes everything again, so a later call starts afresh.
EncodeResult H264Encoder::encode(const MediaFrame& media, bool force_keyframe) {
  const VideoFrame* frame = &video_encoder_input(media, "H.264");
  const int w = frame->width, h = frame->height, cw = frame->chroma_width(), ch = frame->chroma_height();
  Impl& im = *_impl;

  // Reopen on a new size or a bitrate change of more than 10 %.
  if (im.codec &&
      (im.codec->width != w || im.codec->height != h ||
       std::abs(_target_bitrate - im.codec->bit_rate) / static_cast<double>(im.codec->bit_rate) > 0.1))
    im.close();
  if (!im.codec) {
    const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
    if (!enc) throw ValueError("no H.264 encoder is available (libavcodec lacks libx264)");
    im.codec = avcodec_alloc_context3(enc);
    if (!im.codec) throw ValueError("cannot allocate the H.264 encoder");
    im.codec->width = w;
    im.codec->height = h;
    im.codec->bit_rate = _target_bitrate;
    im.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    im.codec->framerate = AVRational{MAX_FRAME_RATE, 1};
    im.codec->time_base = AVRational{1, MAX_FRAME_RATE};
    im.codec->profile = FF_PROFILE_H264_BASELINE;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "profile", "baseline", 0);
    av_dict_set(&opts, "level", "31", 0);
    // Turns off lookahead and frame reordering, so a frame's packets come out in the call that
    // sent it and get the right timestamp.
    av_dict_set(&opts, "tune", "zerolatency", 0);
    int rc = avcodec_open2(im.codec, enc, &opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, which has to be freed on
    // success and failure alike.
    av_dict_free(&opts);
    if (rc < 0) {
      im.close();
      throw ValueError("cannot open the H.264 encoder: " + av_error_text(rc));
    }
    im.frame = av_frame_alloc();
    im.packet = av_packet_alloc();
    if (!im.frame || !im.packet) {
      im.close();
      throw ValueError("cannot allocate the H.264 encoder");
    }
    // Format and size must be set before av_frame_get_buffer, which computes the plane sizes from
    // them.
    im.frame->format = AV_PIX_FMT_YUV420P;
    im.frame->width = w;
    im.frame->height = h;
    if (av_frame_get_buffer(im.frame, 0) < 0) {
      im.close();
      throw ValueError("cannot allocate the H.264 encoder");
    }
  }

  // The encoder may still hold a reference to the buffer from the previous call; this gives the
  // frame its own copy in that case before it is overwritten.
  if (av_frame_make_writable(im.frame) < 0) throw ValueError("cannot write the H.264 input frame");
  const int rows[3] = {h, ch, ch};
  const int cols[3] = {w, cw, cw};
  // Copied row by row because libavcodec may pad its rows: linesize can exceed the width, while
  // the source planes are packed.
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < rows[p]; ++r)
      std::memcpy(im.frame->data[p] + static_cast<std::ptrdiff_t>(r) * im.frame->linesize[p],
                  frame->planes[p].data() + static_cast<std::ptrdiff_t>(r) * cols[p],
                  static_cast<std::size_t>(cols[p]));
  // The frame object is reused, so the type is set every time; otherwise one forced keyframe would
  // make the following frames intra as well.
  im.frame->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // Counts frames in the codec's time base, independent of the input pts, so it rises even when
  // input timestamps repeat or are missing.
  im.frame->pts = im.next_pts++;

  int rc = avcodec_send_frame(im.codec, im.frame);
  if (rc < 0) throw ValueError("H.264 encoding failed: " + av_error_text(rc));
  std::vector<std::uint8_t> data;
  while ((rc = avcodec_receive_packet(im.codec, im.packet)) == 0) {
    data.insert(data.end(), im.packet->data, im.packet->data + im.packet->size);
    av_packet_unref(im.packet);
  }
  // EAGAIN is the normal end of the loop: the encoder wants another frame.
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
    throw ValueError("H.264 encoding failed: " + av_error_text(rc));

  EncodeResult result;
  result.payloads = h264_packetize(h264_split_bitstream(data));
  result.timestamp = convert_timebase(frame->pts.value_or(0), frame->time_base, VIDEO_TIME_BASE);
  return result;
}

// Packetizes an already encoded bitstream without touching the codec. Data without start codes
// gives no payloads, and a missing pts counts as 0.
EncodeResult H264Encoder::pack(const Packet& packet) {
  EncodeResult result;
  result.payloads = h264_packetize(h264_split_bitstream(packet.data));
  result.timestamp = convert_timebase(packet.pts.value_or(0), packet.time_base, VIDEO_TIME_BASE);
  return result;
}

// ---------------------------------------------------------------------------------------------

struct H264Decoder::Impl {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Impl() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

// A throw from here still releases what was allocated, because the already built _impl is
// destroyed and its destructor accepts null pointers.
H264Decoder::H264Decoder() : _impl(std::make_unique<Impl>()) {
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!dec) throw ValueError("no H.264 decoder is available");
  _impl->codec = avcodec_alloc_context3(dec);
  _impl->frame = av_frame_alloc();
  _impl->packet = av_packet_alloc();
  if (!_impl->codec || !_impl->frame || !_impl->packet) throw ValueError("cannot allocate the H.264 decoder");
  // Must be set before opening. One thread avoids the output delay of frame threading.
  _impl->codec->thread_count = 1;
  int rc = avcodec_open2(_impl->codec, dec, nullptr);
  if (rc < 0) throw ValueError("cannot open the H.264 decoder: " + av_error_text(rc));
}

H264Decoder::~H264Decoder() = default;

// Returns the pictures that are ready after this input, possibly none.
std::vector<MediaFrame> H264Decoder::decode(const EncodedFrame& encoded) {
  if (encoded.data.empty()) throw ValueError("empty H.264 frame");
  // Keeps the size within the int that av_new_packet takes.
  if (encoded.data.size() > 0x7ffffff0) throw ValueError("H.264 frame too long");
  Impl& im = *_impl;
  // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end: give it padding.
  if (av_new_packet(im.packet, static_cast<int>(encoded.data.size())) < 0) throw ValueError("out of memory");
  std::memcpy(im.packet->data, encoded.data.data(), encoded.data.size());
  im.packet->pts = encoded.timestamp;
  int rc = avcodec_send_packet(im.codec, im.packet);
  // Released before the result is checked, so a rejected packet does not keep its buffer.
  av_packet_unref(im.packet);
  if (rc < 0) throw ValueError("H.264 decoding failed: " + av_error_text(rc));
  std::vector<MediaFrame> out;
  while ((rc = avcodec_receive_frame(im.codec, im.frame)) == 0) {
    const AVFrame* f = im.frame;
    // Pictures in other pixel formats are dropped without an error, since the copy below assumes
    // 8-bit 4:2:0 planes.
    if ((f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) && f->width > 0 &&
        f->height > 0) {
      VideoFrame vf(f->width, f->height);
      // The decoder hands back the pts of the packet a picture came from, which may be an earlier
      // one; the current timestamp is only the fallback.
      vf.pts = f->pts != AV_NOPTS_VALUE ? f->pts : encoded.timestamp;
      vf.time_base = VIDEO_TIME_BASE;
      const int rows[3] = {vf.height, vf.chroma_height(), vf.chroma_height()};
      const int cols[3] = {vf.width, vf.chroma_width(), vf.chroma_width()};
      for (int p = 0; p < 3; ++p)
        for (int r = 0; r < rows[p]; ++r)
          std::memcpy(vf.planes[p].data() + static_cast<std::ptrdiff_t>(r) * cols[p],
                      f->data[p] + static_cast<std::ptrdiff_t>(r) * f->linesize[p],
                      static_cast<std::size_t>(cols[p]));
      out.emplace_back(std::move(vf));
    }
    av_frame_unref(im.frame);
  }
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
    throw ValueError("H.264 decoding failed: " + av_error_text(rc));
  return out;
}

}  // namespace quorvel::rtc
