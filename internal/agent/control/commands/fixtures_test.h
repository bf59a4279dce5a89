// Test fixtures shared by the command and fetch-data tests: a loopback
// server answering every security-data source with a small valid body, the
// fetcher's sources pointing at it, and SHA-256 in hex.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "internal/setup/fetcher.h"
#include "internal/setup/testarchive_test.h"
#include "internal/testsupport/httpstub/httpstub.h"

namespace quarn::agent::controlcommands::testing {

using testsupport::httpstub::Server;

inline std::string SHA256Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// Every component's source on srv (the MaxMind one answers 404 unless set).
inline void ServeSecurityData(Server& srv) {
  srv.Set("/dbip/country.mmdb.gz", Server::Body(setup::testing::Gzip("country")));
  srv.Set("/dbip/city.mmdb.gz", Server::Body(setup::testing::Gzip("city")));
  srv.Set("/dbip/asn.mmdb.gz", Server::Body(setup::testing::Gzip("asn")));
  srv.Set("/crs/v4.9.0.tar.gz", Server::Body(setup::testing::TarBuilder()
                                                 .File("top/crs-setup.conf.example", "setup")
                                                 .File("top/rules/a.conf", "SecRule")
                                                 .Finish()));
  srv.Set("/firehol1", Server::Body("1.0.0.0/8\n"));
  srv.Set("/firehol2", Server::Body("2.0.0.0/8\n"));
  srv.Set("/ja3-sf", Server::Body(std::string(32, 'a') + ",\"note\"\n"));
  srv.Set("/ja3-sslbl", Server::Body(std::string(32, 'b') + ",x,y,Dridex\n"));
  srv.Set("/ua", Server::Body("\"360Spider\"\n"));
}

inline setup::Sources SourcesOn(const Server& srv) {
  setup::Sources s;
  s.dbip = srv.URL("/dbip/{kind}.mmdb.gz");
  s.maxmind = srv.URL("/maxmind");
  s.crs = srv.URL("/crs/{tag}.tar.gz");
  s.fireholLevel1 = srv.URL("/firehol1");
  s.fireholLevel2 = srv.URL("/firehol2");
  s.ja3Salesforce = srv.URL("/ja3-sf");
  s.ja3SSLBL = srv.URL("/ja3-sslbl");
  s.badUserAgents = srv.URL("/ua");
  return s;
}

}  // namespace quarn::agent::controlcommands::testing
