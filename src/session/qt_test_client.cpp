#include "session/qt_test_client.h"

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/scrub.h"

namespace quorvel::session {

QtTestClient::QtTestClient(quorvel::SoundDeviceAudioFrontend* audio_frontend)
    : _rpc_backend(std::make_unique<TestClient>(audio_frontend)) {
  _rpc_backend->set_input_callback([this](int level) { Q_EMIT signalInputVoiceLevelChanged(level); });
  closed = false;
  stoped = false;
}

QtTestClient::~QtTestClient() = default;

void QtTestClient::process() {
  try {
    _rpc_backend->process();
  } catch (const std::exception& e) {
    // A stream that fails or a device that goes away reaches the settings page.
    auto error = std::current_exception();
    QLOG_EXCEPTION(get_logger("client.test"), error, "Device test failed");
    Q_EMIT signalTestError(QString::fromStdString(scrub_secrets(e.what())));
  }
}

void QtTestClient::close() {
  _rpc_backend->close();
  closed = true;
}

void QtTestClient::stop() {
  _rpc_backend->stop();
  stoped = true;
}

}  // namespace quorvel::session
