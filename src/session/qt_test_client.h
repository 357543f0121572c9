// Qt adapter of the device-test client: owns it, turns its level callback into a signal, its
// failures into an error signal, and forwards process/close/stop.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "audio/sound_device_audio_frontend.h"
#include "session/test_client.h"

namespace quorvel::session {

class QtTestClient : public QObject {
  Q_OBJECT

 public:
  explicit QtTestClient(quorvel::SoundDeviceAudioFrontend* audio_frontend);
  ~QtTestClient() override;

  bool is_closed() const { return closed; }
  bool is_stoped() const { return stoped; }

  TestClient& rpc_backend() { return *_rpc_backend; }

 Q_SIGNALS:
  void signalInputVoiceLevelChanged(int level);
  // Emitted on the test thread when the test fails (a stream that fails, a device that goes away).
  void signalTestError(QString message);

 public Q_SLOTS:
  void process();
  void close();
  void stop();

 private:
  std::unique_ptr<TestClient> _rpc_backend;
  bool closed = false;
  bool stoped = false;
};

}  // namespace quorvel::session
