// The PortAudio calls the audio frontend makes, behind an interface so that tests can script
// exact catalogues, error codes and callback timing. Production uses real_portaudio().
#pragma once

#include <portaudio.h>

#include <memory>

namespace quorvel {

class PortAudioApi {
 public:
  virtual ~PortAudioApi() = default;
  virtual PaError initialize() = 0;
  virtual PaError terminate() = 0;
  virtual PaHostApiIndex get_default_host_api() = 0;
  virtual PaHostApiIndex get_host_api_count() = 0;
  virtual const PaHostApiInfo* get_host_api_info(PaHostApiIndex hostapi) = 0;
  virtual PaDeviceIndex host_api_device_index_to_device_index(PaHostApiIndex hostapi, int index) = 0;
  virtual PaDeviceIndex get_device_count() = 0;
  virtual const PaDeviceInfo* get_device_info(PaDeviceIndex device) = 0;
  virtual PaError is_format_supported(const PaStreamParameters* input, const PaStreamParameters* output,
                                      double samplerate) = 0;
  virtual const char* get_error_text(PaError code) = 0;
  virtual PaError open_stream(PaStream** stream, const PaStreamParameters* input,
                              const PaStreamParameters* output, double samplerate, unsigned long frames,
                              PaStreamFlags flags, PaStreamCallback* callback, void* user_data) = 0;
  virtual PaError start_stream(PaStream* stream) = 0;
  virtual PaError stop_stream(PaStream* stream) = 0;
  virtual PaError abort_stream(PaStream* stream) = 0;
  virtual PaError close_stream(PaStream* stream) = 0;
  // Called with the stream's user data once the stream has become inactive, also when the host
  // ended it on its own.
  virtual PaError set_stream_finished_callback(PaStream* stream, PaStreamFinishedCallback* callback) = 0;
  // The latencies PortAudio measured for an open stream; none where unknown.
  virtual const PaStreamInfo* get_stream_info(PaStream*) { return nullptr; }
};

// The PortAudio library itself.
std::shared_ptr<PortAudioApi> real_portaudio();

}  // namespace quorvel
