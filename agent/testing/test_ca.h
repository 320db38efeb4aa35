// Certificates made at run time for the test service: a test CA that the test process trusts,
// and server certificates of the kinds the tests need.
#pragma once

#include <string>

#include "testing/test_service.h"

namespace agenttest {

struct CertPair {
  std::string certPem;  // the server certificate
  std::string keyPem;   // its private key
};

// The PEM of the trusted test CA. Made once per process; thread-safe.
const std::string& testCaPem();
// A server certificate of the given kind. Made once per kind and process; thread-safe.
const CertPair& serverCert(CertKind kind);

}  // namespace agenttest
