// Qt adapter of the session client: owns it, turns its callbacks into signals and forwards the
// settings, the service-settings request and process/close/stop.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "audio/sound_device_audio_frontend.h"

Q_DECLARE_METATYPE(std::exception_ptr)

namespace quorvel::session {

class WebRTCCLient;
struct ClientOptions;

class QtClient : public QObject {
  Q_OBJECT

 public:
  QtClient(quorvel::SoundDeviceAudioFrontend* audio_frontend, QString address, QString protocol);
  // With the session's test seams.
  QtClient(quorvel::SoundDeviceAudioFrontend* audio_frontend, QString address, QString protocol,
           const ClientOptions& options);
  ~QtClient() override;

  QString conversion_type() const;
  void set_conversion_type(const QString& value);
  QString token() const;
  void set_token(const QString& value);
  QString language() const;
  void set_language(const QString& value);
  QString gender() const;
  void set_gender(const QString& value);
  QString voice() const;
  void set_voice(const QString& value);

  QVariantMap voice_conversion_settings();

  WebRTCCLient& rpc_backend() { return *_rpc_backend; }

 Q_SIGNALS:
  void signalConnected();
  void signalClientError(std::exception_ptr error);
  void signalStatsReceived(QVariantMap stats);

 public Q_SLOTS:
  void process();
  void close();
  void stop();

 private:
  std::unique_ptr<WebRTCCLient> _rpc_backend;
};

// The statistics dictionary as a QVariantMap (integers stay integers, numbers doubles).
QVariantMap to_variant_map(const nlohmann::ordered_json& object);

}  // namespace quorvel::session
