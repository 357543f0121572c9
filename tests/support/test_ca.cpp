/*
 * Fills in the file paths, writes the extension file, then runs three openssl commands whose order
 * matters: the last signs the request from the second with the key and certificate from the first.
 * Callers share one result by reference.
 */
#include "support/test_ca.h"

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/process.h"

namespace quorvel::testing {
namespace {

TestCa make() {
  TestCa ca;
  ca.dir = make_temp_dir("quorvel-ca");
  ca.ca_cert = ca.dir + "/ca.pem";
  ca.server_cert = ca.dir + "/server.pem";
  ca.server_key = ca.dir + "/server.key";
  const std::string ca_key = ca.dir + "/ca.key", csr = ca.dir + "/server.csr", ext = ca.dir + "/ext.cnf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       ca_key,
       "-out",
       ca.ca_cert,
       "-days",
       "2",
       "-subj",
       "/CN=Quorvel Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       ca.server_key, "-out", csr, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
       ca.server_cert, "-days", "2", "-extfile", ext},
  };
  // The first failure ends the loop, and s[1] is the subcommand, so a failed signing reports
  // "openssl failed: x509".
  for (const auto& s : steps)
    if (run_command(s) != 0) throw std::runtime_error("openssl failed: " + s[1]);
  return ca;
}

}  // namespace

const TestCa& test_ca() {
  static std::once_flag once;
  static TestCa ca;
  // If make throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { ca = make(); });
  return ca;
}

}  // namespace quorvel::testing
