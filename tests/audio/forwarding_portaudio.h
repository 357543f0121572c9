// The real PortAudio behind the interface, every call passed on: tests derive from it and
// override only the calls they watch.
#pragma once

#include <memory>

#include "audio/portaudio_api.h"

namespace quorvel::audio_test {

class ForwardingPortAudio : public PortAudioApi {
 public:
  PaError initialize() override { return _real->initialize(); }
  PaError terminate() override { return _real->terminate(); }
  PaHostApiIndex get_default_host_api() override { return _real->get_default_host_api(); }
  PaHostApiIndex get_host_api_count() override { return _real->get_host_api_count(); }
  const PaHostApiInfo* get_host_api_info(PaHostApiIndex h) override { return _real->get_host_api_info(h); }
  PaDeviceIndex host_api_device_index_to_device_index(PaHostApiIndex h, int i) override {
    return _real->host_api_device_index_to_device_index(h, i);
  }
  PaDeviceIndex get_device_count() override { return _real->get_device_count(); }
  const PaDeviceInfo* get_device_info(PaDeviceIndex d) override { return _real->get_device_info(d); }
  PaError is_format_supported(const PaStreamParameters* in, const PaStreamParameters* out,
                              double rate) override {
    return _real->is_format_supported(in, out, rate);
  }
  const char* get_error_text(PaError code) override { return _real->get_error_text(code); }
  PaError open_stream(PaStream** stream, const PaStreamParameters* in, const PaStreamParameters* out,
                      double rate, unsigned long frames, PaStreamFlags flags, PaStreamCallback* callback,
                      void* user) override {
    return _real->open_stream(stream, in, out, rate, frames, flags, callback, user);
  }
  PaError start_stream(PaStream* s) override { return _real->start_stream(s); }
  PaError stop_stream(PaStream* s) override { return _real->stop_stream(s); }
  PaError abort_stream(PaStream* s) override { return _real->abort_stream(s); }
  PaError close_stream(PaStream* s) override { return _real->close_stream(s); }
  PaError set_stream_finished_callback(PaStream* s, PaStreamFinishedCallback* callback) override {
    return _real->set_stream_finished_callback(s, callback);
  }
  const PaStreamInfo* get_stream_info(PaStream* s) override { return _real->get_stream_info(s); }

 protected:
  std::shared_ptr<PortAudioApi> _real = real_portaudio();
};

}  // namespace quorvel::audio_test
