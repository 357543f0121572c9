/*
 * Rejects unusable input before a video encoder touches it, so code that reads the planes by width
 * and height stays within their buffers.
 */
#include "rtc/codec_base.h"

#include <string>

namespace quorvel::rtc {

const VideoFrame& video_encoder_input(const MediaFrame& media, const char* codec) {
  const VideoFrame* frame = std::get_if<VideoFrame>(&media);
  const std::string name = codec;
  if (!frame) throw ValueError("the " + name + " encoder takes video frames");
  if (frame->format != "yuv420p") throw ValueError("the " + name + " encoder takes yuv420p frames");
  const int w = frame->width, h = frame->height, cw = frame->chroma_width(), ch = frame->chroma_height();
  // Larger planes pass, smaller ones do not. The cast widens the product before multiplying, so
  // big dimensions cannot overflow int.
  if (w <= 0 || h <= 0 || frame->planes[0].size() < static_cast<std::size_t>(w) * h ||
      frame->planes[1].size() < static_cast<std::size_t>(cw) * ch ||
      frame->planes[2].size() < static_cast<std::size_t>(cw) * ch)
    throw ValueError("video frame planes do not match its size");
  return *frame;
}

}  // namespace quorvel::rtc
