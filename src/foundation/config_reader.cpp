/*
 * Loads a whole configuration into memory, through QFile or a binary std::ifstream, and hands its
 * bytes to parse_json_text with the path as origin, so both readers share the same encoding
 * checks.
 */
#include "foundation/config_reader.h"

#include <QFile>
#include <fstream>
#include <sstream>

#include "foundation/config.h"
#include "foundation/errors.h"

namespace quorvel {

nlohmann::json read_config_qt(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    throw OSError("cannot open configuration " + path.toStdString() + ": " +
                  file.errorString().toStdString());
  QByteArray content = file.readAll();
  file.close();
  return parse_json_text(std::string_view(content.constData(), static_cast<size_t>(content.size())),
                         path.toStdString());
}

nlohmann::json read_config(const std::filesystem::path& path) {
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("No such file or directory or not readable: '" + path.string() + "'");
    std::ostringstream buffer;
    // An empty file sets failbit on buffer rather than on in, so it passes as empty text and the
    // JSON parser rejects it.
    buffer << in.rdbuf();
    if (in.bad()) throw OSError("cannot read '" + path.string() + "'");
    content = std::move(buffer).str();
  }
  return parse_json_text(content, path.string());
}

}  // namespace quorvel
