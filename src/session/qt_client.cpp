#include "session/qt_client.h"

#include "session/webrtc_client.h"

#include <QJsonDocument>
#include <QThread>

#include "net/py_json.h"

namespace quorvel::session {

namespace {
std::optional<std::string> from_q(const QString& value) {
  if (value.isNull()) return std::nullopt;
  return value.toStdString();
}
QString to_q(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

QVariant to_variant(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return to_variant_map(value);
    case nlohmann::json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(to_variant(item));
      return list;
    }
    case nlohmann::json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      auto v = value.get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
      return static_cast<qlonglong>(v);
    }
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    default:
      return QVariant();
  }
}
}  // namespace

QVariantMap to_variant_map(const nlohmann::ordered_json& object) {
  QVariantMap map;
  for (auto it = object.begin(); it != object.end(); ++it) map.insert(QString::fromStdString(it.key()), to_variant(it.value()));
  return map;
}

QtClient::QtClient(quorvel::SoundDeviceAudioFrontend* audio_frontend, QString address, QString protocol)
    : QtClient(audio_frontend, std::move(address), std::move(protocol), ClientOptions{}) {}

QtClient::QtClient(quorvel::SoundDeviceAudioFrontend* audio_frontend, QString address, QString protocol,
                   const ClientOptions& given) {
  ClientOptions options = given;
  qRegisterMetaType<std::exception_ptr>();
  // A stop that comes after the conversion thread was started but before process() runs.
  if (!options.run_pending)
    options.run_pending = [this]() {
      QThread* t = thread();
      return t && t != QThread::currentThread() && t->isRunning();
    };
  _rpc_backend = std::make_unique<WebRTCCLient>(audio_frontend, address.toStdString(), protocol.toStdString(),
                                                std::move(options));
  _rpc_backend->set_connected_callback([this]() { Q_EMIT signalConnected(); });
  _rpc_backend->set_error_callback([this](std::exception_ptr error) { Q_EMIT signalClientError(error); });
  _rpc_backend->set_stats_callback(
      [this](const nlohmann::ordered_json& stats) { Q_EMIT signalStatsReceived(to_variant_map(stats)); });
}

QtClient::~QtClient() = default;

QString QtClient::conversion_type() const { return to_q(_rpc_backend->conversion_type()); }
void QtClient::set_conversion_type(const QString& value) { _rpc_backend->set_conversion_type(from_q(value)); }
QString QtClient::token() const { return to_q(_rpc_backend->token()); }
void QtClient::set_token(const QString& value) { _rpc_backend->set_token(from_q(value)); }
QString QtClient::language() const { return to_q(_rpc_backend->language()); }
void QtClient::set_language(const QString& value) { _rpc_backend->set_language(from_q(value)); }
QString QtClient::gender() const { return to_q(_rpc_backend->gender()); }
void QtClient::set_gender(const QString& value) { _rpc_backend->set_gender(from_q(value)); }
QString QtClient::voice() const { return to_q(_rpc_backend->voice()); }
void QtClient::set_voice(const QString& value) { _rpc_backend->set_voice(from_q(value)); }

QVariantMap QtClient::voice_conversion_settings() {
  auto settings = _rpc_backend->voice_conversion_settings();
  return QJsonDocument::fromJson(QByteArray::fromStdString(net::dumps(settings))).toVariant().toMap();
}

void QtClient::process() { _rpc_backend->process(); }
void QtClient::close() { _rpc_backend->close(); }
void QtClient::stop() { _rpc_backend->stop(); }

}  // namespace quorvel::session
