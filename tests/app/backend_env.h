// The process environment every backend test runs in: its own settings store, the test CA for
// every HTTPS call, the identity stand-in's addresses and a cache folder of its own.
#pragma once

#include <QSettings>
#include <QString>
#include <cstdlib>
#include <string>

#include "app/qt_test_app.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace quorvel::testing {

inline const std::string& backend_test_dir() {
  static const std::string dir = [] {
    qt_app();
    const std::string d = make_temp_dir("backend");
    // Settings and cache of this process only: test cases run in parallel under one HOME.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(d + "/config"));
    ::setenv("XDG_CACHE_HOME", (d + "/cache").c_str(), 1);
    ::setenv("QUORVEL_CA_BUNDLE", test_ca().ca_cert.c_str(), 1);
    return d;
  }();
  return dir;
}

inline void point_identity_at(const std::string& base) {
  for (const char* name : {"QUORVEL_IDENTITY_BASE", "QUORVEL_SECURE_TOKEN_BASE", "QUORVEL_ACCOUNTS_BASE"})
    ::setenv(name, base.c_str(), 1);
  ::setenv("QUORVEL_GOOGLE_AUTH_URI", (base + "/o/oauth2/auth").c_str(), 1);
  ::setenv("QUORVEL_GOOGLE_TOKEN_URI", (base + "/token").c_str(), 1);
}

}  // namespace quorvel::testing
