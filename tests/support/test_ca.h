// A certificate authority made at test time with the openssl tool, and a server certificate
// for "localhost" and 127.0.0.1 signed by it. Clients trust only ca_cert, so certificate
// checks stay on in every test.
#pragma once

#include <string>

namespace quorvel::testing {

struct TestCa {
  std::string dir;
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

// Made once per test process, in a private temporary directory.
const TestCa& test_ca();

}  // namespace quorvel::testing
