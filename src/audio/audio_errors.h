// Error kinds of the audio frontend.
#pragma once

#include <optional>
#include <string>

#include "foundation/errors.h"

namespace quorvel {

// An error reported by PortAudio: its text, and " [PaErrorCode n]" when it carries a code.
class PortAudioError : public Error {
 public:
  explicit PortAudioError(const std::string& text, std::optional<int> code = std::nullopt)
      : Error(code ? text + " [PaErrorCode " + std::to_string(*code) + "]" : text),
        _text(text),
        _code(code) {}
  // PortAudio's own text, without the code suffix.
  const std::string& text() const { return _text; }
  const std::optional<int>& code() const { return _code; }

 private:
  std::string _text;
  std::optional<int> _code;
};

// A device or host API that cannot serve: no catalogue yet, no usable sample rate, a host API
// that PortAudio does not offer, no virtual device on this platform.
class AudioDeviceError : public Error {
 public:
  using Error::Error;
};

// A device text that matches no device of the kind asked for.
class DeviceNotFoundError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A stream stopped working while a source used it (its callback failed, or it was never created).
class AudioStreamError : public Error {
 public:
  using Error::Error;
};

}  // namespace quorvel
