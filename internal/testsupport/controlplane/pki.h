// Test PKI for mutual TLS against the test control plane, generated at run
// time with OpenSSL (EC P-256, SHA-256 signatures, valid from an hour ago for
// 30 days). Nothing pre-generated is committed. Test-only code.
//
// Files written into the directory (keys mode 0600, certificates 0644):
//   ca.pem                          the CA
//   server.pem, server-key.pem      SAN DNS:localhost and IP:127.0.0.1, serverAuth
//   client.pem, client-key.pem      CN = the agent name, clientAuth, from ca.pem
//   other-ca.pem                    a second, unrelated CA
//   other-client.pem, other-client-key.pem   CN = the agent name, from other-ca.pem
#pragma once

#include <string>

#include "internal/base/result.h"

namespace quarn::testsupport::controlplane {

struct TestPKI {
  std::string dir;
  std::string agent_name;
  // Paths of the files above.
  std::string ca_cert, server_cert, server_key, client_cert, client_key;
  std::string other_ca_cert, other_client_cert, other_client_key;
  // Their PEM texts.
  std::string ca_pem, server_pem, server_key_pem, client_pem, client_key_pem;
  std::string other_ca_pem, other_client_pem, other_client_key_pem;
};

// Generates the PKI into dir (which must exist) for the agent name.
base::Result<TestPKI> MakeTestPKI(const std::string& dir, const std::string& agent_name);

// Reads a PKI written by MakeTestPKI; the agent name is the client
// certificate's CN.
base::Result<TestPKI> LoadTestPKI(const std::string& dir);

// Loads the PKI in dir when ca.pem exists there, else generates it.
base::Result<TestPKI> LoadOrMakeTestPKI(const std::string& dir, const std::string& agent_name);

}  // namespace quarn::testsupport::controlplane
