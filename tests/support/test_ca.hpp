// A certificate authority of a test's own, made with the openssl program: a CA certificate
// and a server certificate it signed for 127.0.0.1 and localhost.
#pragma once

#include <filesystem>

namespace kestrune::testing {

struct TestCa {
  std::filesystem::path ca_certificate;  // PEM, what a client trusts
  std::filesystem::path server_chain;    // PEM: the server certificate, then the CA
  std::filesystem::path server_key;      // PEM
};

// Writes the files into `dir`; throws std::runtime_error when openssl fails.
TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace kestrune::testing
