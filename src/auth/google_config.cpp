// The path constructor reads the client configuration through the embedded-configuration
// reader; kept apart so the flow itself needs no Qt.
#include <QString>

#include "auth/google.h"
#include "foundation/config_reader.h"

namespace quorvel::auth {

GoogleAuth::GoogleAuth(GoogleAuthOptions options) : _options(std::move(options)) {
  configure(read_config_qt(QString::fromStdString(_options.config_path)));
}

}  // namespace quorvel::auth
