// The application's names, packaging metadata, version and the settings the maker supplies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr char APP_NAME[] = "QuorvelApp";
inline constexpr char COMPANY_NAME[] = "QuorvelAI";
inline constexpr char PRODUCT_NAME[] = "Quorvel application";
inline constexpr char PRODUCT_DESCRIPTION[] = "voice conversion application";
inline constexpr char INSTALL_FILE_PATH[] = "dist\\*";
inline constexpr char FILE_DESCRIPTION[] = "voice conversion application";
inline constexpr char INTERNAL_NAME[] = "Quorvel App";
inline constexpr char ORIGINAL_FILENAME[] = "QuorvelApp.exe";

// The application version.
inline constexpr char _version[] = "0.4.0";
inline constexpr const char* APP_VERSION = _version;

// A setting: the environment variable env_name when it is set (also to the empty text),
// otherwise the value built in.
std::string setting(const char* env_name, std::string_view built_in);

// Settings built in from the CMake cache variables of the same names, overridable at run time
// by those environment variables.
std::string company_domain();  // QUORVEL_COMPANY_DOMAIN
std::string app_id_darwin();   // QUORVEL_APP_ID_DARWIN
std::string copyright();       // QUORVEL_COPYRIGHT
std::string sentry_dsn();      // QUORVEL_SENTRY_DSN; empty: no crash reports are sent
std::string service_host();    // QUORVEL_SERVICE_HOST: conversion service, host or host:port
std::string turn_host();       // QUORVEL_TURN_HOST: TURN relay, host or host:port
std::string turn_user();       // QUORVEL_TURN_USER
std::string turn_credential(); // QUORVEL_TURN_CREDENTIAL; no built-in value
double connect_timeout_s();    // QUORVEL_CONNECT_TIMEOUT_S: seconds from start to "connected"

// Parses JSON from bytes that must be strict UTF-8 without a byte-order mark. origin names the
// source in error texts. Throws ValueError for a mark or invalid UTF-8, the JSON parser's error
// for text that is not JSON (the empty text included).
nlohmann::json parse_json_text(std::string_view bytes, std::string_view origin);

}  // namespace quorvel
