// Media tracks: the base that every local and remote track derives from.
#pragma once

#include <string>

#include "foundation/errors.h"
#include "rtc/av.h"
#include "rtc/loop.h"
#include "rtc/signals.h"

namespace quorvel::rtc {

// A new random (version 4) UUID as text, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid4();

// A media track: an identifier, a kind, a ready state and the "ended" event. Subclasses give
// recv(); a track that has ended fails recv with MediaStreamError.
class MediaStreamTrack {
 public:
  explicit MediaStreamTrack(std::string kind = {});
  virtual ~MediaStreamTrack() = default;
  MediaStreamTrack(const MediaStreamTrack&) = delete;
  MediaStreamTrack& operator=(const MediaStreamTrack&) = delete;

  const std::string& id() const { return _id; }
  // "live" until stopped, then "ended".
  std::string readyState() const { return _ended ? "ended" : "live"; }

  // The first call ends the track, emits "ended" once and drops every listener; later calls do
  // nothing.
  virtual void stop();

  // The next frame (or already-encoded packet, or none).
  virtual Awaitable<MediaFrame> recv() = 0;

  // "audio" or "video".
  std::string kind;

  // Events.
  Signal<> on_ended;
  Signal<std::string> on_error;

 protected:
  std::string _id;

 private:
  bool _ended = false;
};

}  // namespace quorvel::rtc
