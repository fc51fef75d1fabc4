/*
 * Builds a short-lived certificate chain by running the openssl program three times, each later
 * step using files from the earlier ones. The self-signed CA comes first, then the server's key
 * and signing request, then the certificate that the CA signs. An openssl step that fails throws
 * and leaves the files made so far in the folder.
 */
#include "support/test_ca.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kestrune::testing {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir) {
  TestCa ca{dir / "ca.pem", dir / "server-chain.pem", dir / "server.key"};
  const std::string ca_key = (dir / "ca.key").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string cert = (dir / "server.pem").string();
  const std::string ext = (dir / "server.ext").string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca_key, "-out", ca.ca_certificate.string(), "-days", "2", "-subj",
           "/CN=Kestrune Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca.server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  write_file(ext,
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_certificate.string(), "-CAkey", ca_key,
           "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
  // TLS expects the server's own certificate ahead of its issuer's.
  write_file(ca.server_chain, read_file(cert) + read_file(ca.ca_certificate));
  return ca;
}

}  // namespace kestrune::testing
