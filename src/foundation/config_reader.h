// Readers of embedded (Qt resource) and plain JSON configuration files.
#pragma once

#include <QString>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace quorvel {

// Reads a file or Qt resource (":/configs/firebase.json") in read-only text mode, so "\r\n"
// arrives as "\n", and parses its strict UTF-8 text as JSON. Throws OSError for a path that
// cannot be opened, ValueError for a byte-order mark or invalid UTF-8, the JSON parser's
// error for text that is not JSON (the empty text included).
nlohmann::json read_config_qt(const QString& path);

// The same for a file-system path (no text-mode translation).
nlohmann::json read_config(const std::filesystem::path& path);

}  // namespace quorvel
