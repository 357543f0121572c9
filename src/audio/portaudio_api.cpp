#include "audio/portaudio_api.h"

namespace quorvel {

namespace {

class RealPortAudio final : public PortAudioApi {
 public:
  PaError initialize() override { return Pa_Initialize(); }
  PaError terminate() override { return Pa_Terminate(); }
  PaHostApiIndex get_default_host_api() override { return Pa_GetDefaultHostApi(); }
  PaHostApiIndex get_host_api_count() override { return Pa_GetHostApiCount(); }
  const PaHostApiInfo* get_host_api_info(PaHostApiIndex hostapi) override {
    return Pa_GetHostApiInfo(hostapi);
  }
  PaDeviceIndex host_api_device_index_to_device_index(PaHostApiIndex hostapi, int index) override {
    return Pa_HostApiDeviceIndexToDeviceIndex(hostapi, index);
  }
  PaDeviceIndex get_device_count() override { return Pa_GetDeviceCount(); }
  const PaDeviceInfo* get_device_info(PaDeviceIndex device) override { return Pa_GetDeviceInfo(device); }
  PaError is_format_supported(const PaStreamParameters* input, const PaStreamParameters* output,
                              double samplerate) override {
    return Pa_IsFormatSupported(input, output, samplerate);
  }
  const char* get_error_text(PaError code) override { return Pa_GetErrorText(code); }
  PaError open_stream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                      double samplerate, unsigned long frames, PaStreamFlags flags,
                      PaStreamCallback* callback, void* user_data) override {
    return Pa_OpenStream(stream, input, output, samplerate, frames, flags, callback, user_data);
  }
  PaError start_stream(PaStream* stream) override { return Pa_StartStream(stream); }
  PaError stop_stream(PaStream* stream) override { return Pa_StopStream(stream); }
  PaError abort_stream(PaStream* stream) override { return Pa_AbortStream(stream); }
  PaError close_stream(PaStream* stream) override { return Pa_CloseStream(stream); }
  PaError set_stream_finished_callback(PaStream* stream, PaStreamFinishedCallback* callback) override {
    return Pa_SetStreamFinishedCallback(stream, callback);
  }
  const PaStreamInfo* get_stream_info(PaStream* stream) override { return Pa_GetStreamInfo(stream); }
};

}  // namespace

std::shared_ptr<PortAudioApi> real_portaudio() { return std::make_shared<RealPortAudio>(); }

}  // namespace quorvel
