/*
 * Issues two separate certificate authorities and their leaf certificates with OpenSSL, and stores
 * them as PEM files that can be loaded again. MakeCA and MakeLeaf each create a key and pass it to
 * MakeCert, which fills in, extends and signs the certificate. MakeTestPKI builds everything in
 * memory before it writes the first file. SetPaths fixes the file names for both writing and
 * loading, so the two must agree only there. The CA private keys are never written: they go away
 * when MakeTestPKI returns, and a loaded PKI can't issue further certificates.
 */
#include "internal/testsupport/controlplane/pki.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quarn::testsupport::controlplane {
namespace {

using base::Error;
using base::Result;

// One deleter with an overload per OpenSSL type, so every early return below frees what was made
// so far. unique_ptr does not call it for null.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter>;

// Null when generation fails; MakeCA and MakeLeaf check for that before using the key.
Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// The data pointer refers to memory owned by the BIO, so the text is copied out before the caller
// frees it. The length is passed along because the buffer is not null-terminated.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string KeyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, so it can be loaded without a passphrase; the file
  // mode is what restricts access.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

// Builds the extension from OpenSSL's text syntax, such as "critical,CA:TRUE". The context
// supplies the certificates that computed values need: "hash" digests the subject's public key,
// and "keyid:always" copies the issuer's key identifier. X509_add_ext stores a copy, so ext still
// frees its own.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for key, signed by issuer_key (self-signed when issuer is null).
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared the serial fits in 16 bytes of DER; otherwise a zero byte would be
  // put in front to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quarn test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer. Its subject name has to be complete by now, since
  // it is copied into the issuer field next.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions)
    if (!AddExt(cert.get(), signer, nid, value)) return nullptr;
  // Signing comes last, as the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The certificate holds its own reference to the public key; key is kept as well because signing
// and KeyPEM need the private half.
struct Issued {
  Key key;
  Cert cert;
};

Result<Issued> MakeCA(const std::string& cn) {
  Issued ca{NewKey(), nullptr};
  if (!ca.key) return Error("generate CA key");
  // A null issuer together with the CA's own key makes it self-signed. The key identifier set here
  // is what MakeLeaf's "keyid:always" later reads from this certificate.
  ca.cert = MakeCert(ca.key.get(), cn, nullptr, ca.key.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca.cert) return Error("make CA certificate " + cn);
  return ca;
}

// usage separates server from client certificates, so one can't stand in for the other in the
// handshake. san is null for clients, which are identified by their CN, and set for the server,
// whose name the client checks.
Result<Issued> MakeLeaf(const Issued& ca, const std::string& cn, const char* usage, const char* san) {
  Issued leaf{NewKey(), nullptr};
  if (!leaf.key) return Error("generate key");
  std::vector<std::pair<int, const char*>> ext = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                  {NID_key_usage, "critical,digitalSignature"},
                                                  {NID_ext_key_usage, usage},
                                                  {NID_subject_key_identifier, "hash"},
                                                  {NID_authority_key_identifier, "keyid:always"}};
  if (san != nullptr) ext.push_back({NID_subject_alt_name, san});
  leaf.cert = MakeCert(leaf.key.get(), cn, ca.cert.get(), ca.key.get(), ext);
  if (!leaf.cert) return Error("make certificate " + cn);
  return leaf;
}

// Replaces any existing content. The mode given to open applies only to a new file and is reduced
// by the umask, so it is set again on the descriptor before any content is written.
Error WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("write " + path + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  size_t off = 0;
  // write may take only part of the data: if 1000 of 1500 bytes go out, off becomes 1000 and the
  // next round writes the other 500.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      return Error("write " + path + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

// Reads in pieces of up to 4096 bytes: a 5000-byte file gives 4096, then 904, then 0, which ends
// the loop. An empty file yields an empty string, not an error.
Result<std::string> ReadFile(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return Error("read " + path);
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void SetPaths(TestPKI& p) {
  p.ca_cert = p.dir + "/ca.pem";
  p.server_cert = p.dir + "/server.pem";
  p.server_key = p.dir + "/server-key.pem";
  p.client_cert = p.dir + "/client.pem";
  p.client_key = p.dir + "/client-key.pem";
  p.other_ca_cert = p.dir + "/other-ca.pem";
  p.other_client_cert = p.dir + "/other-client.pem";
  p.other_client_key = p.dir + "/other-client-key.pem";
}

}  // namespace

Result<TestPKI> MakeTestPKI(const std::string& dir, const std::string& agent_name) {
  auto ca = MakeCA("quarn test CA");
  if (!ca.ok()) return ca.error();
  auto server = MakeLeaf(*ca, "localhost", "serverAuth", "DNS:localhost,IP:127.0.0.1");
  if (!server.ok()) return server.error();
  auto client = MakeLeaf(*ca, agent_name, "clientAuth", nullptr);
  if (!client.ok()) return client.error();
  auto other_ca = MakeCA("unrelated test CA");
  if (!other_ca.ok()) return other_ca.error();
  // Same CN and usage as the regular client, so the issuing CA is the difference that gets this
  // certificate refused.
  auto other_client = MakeLeaf(*other_ca, agent_name, "clientAuth", nullptr);
  if (!other_client.ok()) return other_client.error();

  TestPKI p;
  p.dir = dir;
  p.agent_name = agent_name;
  SetPaths(p);
  p.ca_pem = CertPEM(ca->cert.get());
  p.server_pem = CertPEM(server->cert.get());
  p.server_key_pem = KeyPEM(server->key.get());
  p.client_pem = CertPEM(client->cert.get());
  p.client_key_pem = KeyPEM(client->key.get());
  p.other_ca_pem = CertPEM(other_ca->cert.get());
  p.other_client_pem = CertPEM(other_client->cert.get());
  p.other_client_key_pem = KeyPEM(other_client->key.get());
  const std::pair<const std::string*, const std::string*> certs[] = {{&p.ca_cert, &p.ca_pem},
                                                                     {&p.server_cert, &p.server_pem},
                                                                     {&p.client_cert, &p.client_pem},
                                                                     {&p.other_ca_cert, &p.other_ca_pem},
                                                                     {&p.other_client_cert, &p.other_client_pem}};
  const std::pair<const std::string*, const std::string*> keys[] = {
      {&p.server_key, &p.server_key_pem},
      {&p.client_key, &p.client_key_pem},
      {&p.other_client_key, &p.other_client_key_pem}};
  // Keys first, so a half-written directory has no ca.pem and is made again.
  for (const auto& [path, pem] : keys)
    if (auto e = WriteFile(*path, *pem, 0600); !e.ok()) return e;
  for (const auto& [path, pem] : certs)
    if (auto e = WriteFile(*path, *pem, 0644); !e.ok()) return e;
  return p;
}

// Reads all eight files as text and stops at the first that can't be opened. Of these, only the
// client certificate is parsed here, to recover the agent name.
Result<TestPKI> LoadTestPKI(const std::string& dir) {
  TestPKI p;
  p.dir = dir;
  SetPaths(p);
  // Pairs each path with the member of p that receives its text, so the loop fills p directly
  // through the pointers.
  const std::pair<const std::string*, std::string*> files[] = {
      {&p.ca_cert, &p.ca_pem},
      {&p.server_cert, &p.server_pem},
      {&p.server_key, &p.server_key_pem},
      {&p.client_cert, &p.client_pem},
      {&p.client_key, &p.client_key_pem},
      {&p.other_ca_cert, &p.other_ca_pem},
      {&p.other_client_cert, &p.other_client_pem},
      {&p.other_client_key, &p.other_client_key_pem}};
  for (const auto& [path, pem] : files) {
    auto text = ReadFile(*path);
    if (!text.ok()) return text.error();
    *pem = std::move(*text);
  }
  // This BIO reads straight from client_pem without copying it, so the string must stay unchanged
  // while bio is in use.
  Bio bio(BIO_new_mem_buf(p.client_pem.data(), static_cast<int>(p.client_pem.size())));
  Cert client(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!client) return Error("read " + p.client_cert + ": no certificate");
  // OpenSSL cuts a longer name to 255 bytes plus the terminator, and returns a negative value when
  // there is no CN.
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(client.get()), NID_commonName, cn, sizeof cn) < 0)
    return Error("read " + p.client_cert + ": no common name");
  p.agent_name = cn;
  return p;
}

Result<TestPKI> LoadOrMakeTestPKI(const std::string& dir, const std::string& agent_name) {
  struct stat st;
  // The presence of ca.pem alone decides. When it is there, agent_name is ignored and the stored
  // certificate's name applies.
  if (::stat((dir + "/ca.pem").c_str(), &st) == 0) return LoadTestPKI(dir);
  return MakeTestPKI(dir, agent_name);
}

}  // namespace quarn::testsupport::controlplane
