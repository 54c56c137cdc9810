#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace net {

// A throw-away private CA and one server certificate it signed, all PEM, for tests and for
// stand-in servers that serve TLS on loopback. Not for production trust.
struct TestCertificates {
  std::string caPem;         // trust this (TlsOptions::caFile)
  std::string certChainPem;  // server certificate followed by the CA
  std::string keyPem;        // the server certificate's private key
};

// `names` become the certificate's subject alternative names: IP addresses as IP entries,
// everything else as DNS names. Valid from an hour ago for two days.
util::Result<TestCertificates> makeTestCertificates(const std::vector<std::string>& names);

}  // namespace net
