/*
 * Builds mutually authenticated TLS channels for gRPC and supplies the helpers around them. PEM
 * text is read from disk by ReadPEMFiles and handed by the caller to MakeChannel in its settings;
 * there it is parsed with OpenSSL first, so bad key material is reported as a plain error before a
 * channel exists. Status text and gRPC's own log output are also put into the agent's form. Two
 * settings here apply to the whole process and are made once: the lock-order check and the log
 * routing.
 */
#include "internal/agent/control/channel/channel.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/base/log.h"

namespace quarn::agent::controlchannel {
namespace {

using base::Error;

// Codes outside the list read as "Unknown", the same as UNKNOWN itself.
const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "Canceled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Reports the oldest queued error, then empties the thread's queue so that a later failure is not
// explained by a leftover. An empty queue gives the fixed text.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The key pair must parse and belong together; gRPC itself would only fail
// at the TLS handshake.
Error checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  // The BIO reads the string's memory in place, so certPEM has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())),
                                               BIO_free);
  // Reads only the first certificate in the text. In a chain, the client's own must therefore come
  // first, as it is the one compared with the key.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return Error("load client keypair: certificate: " + opensslError());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())),
                                               BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Error("load client keypair: private key: " + opensslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("load client keypair: private key does not match public key");
  }
  return {};
}

// One readable certificate at the start of the bundle is enough; the rest is not parsed here. The
// error queue is cleared because the caller reports a fixed message.
bool hasCertificate(const std::string& caPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size())),
                                              BIO_free);
  X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (!c) return false;
  X509_free(c);
  return true;
}

// Cuts at the last colon and then removes brackets: "gw:443" gives "gw", "[::1]:443" gives "::1",
// and a name without a colon is returned whole.
std::string hostOf(const std::string& target) {
  auto colon = target.rfind(':');
  std::string h = colon == std::string::npos ? target : target.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

base::Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is no error: copying nothing marks ss as failed, not in, and the result is an
  // empty string.
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// Stops at the first file that cannot be read, in the order certificate, key, CA, and names that
// file's role and path in the error.
base::Result<PEMFiles> ReadPEMFiles(const std::string& certPath, const std::string& keyPath,
                                    const std::string& caPath) {
  PEMFiles f;
  auto cert = ReadFileText(certPath);
  if (!cert.ok()) return cert.error().wrap("read client cert " + certPath);
  auto key = ReadFileText(keyPath);
  if (!key.ok()) return key.error().wrap("read client key " + keyPath);
  auto ca = ReadFileText(caPath);
  if (!ca.ok()) return ca.error().wrap("read CA " + caPath);
  return PEMFiles{std::move(*cert), std::move(*key), std::move(*ca)};
}

std::string HostName() {
  char host[256] = {0};
  // The last byte is held back and stays zero, so the text is terminated even if the name was cut
  // off. Failure gives an empty string.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

namespace {

// Debian's Abseil is built with its debug checks, so every lock gRPC takes
// also records lock order for deadlock detection (about 4% of the agent's
// instructions per proxied request, each decision record taking gRPC's
// locks), and a cycle it believes it found would abort the process. The
// agent turns the check off before its first channel.
void skipLockOrderChecks() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

// A channel returned from here has not connected yet; gRPC does that later, so an unreachable
// server or a refused handshake shows up in the first call and not as an error here.
base::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ChannelSettings& s) {
  skipLockOrderChecks();
  Error e = checkKeyPair(s.certPEM, s.keyPEM);
  if (!e.ok()) return e;
  if (!hasCertificate(s.caPEM)) return Error("append CA: invalid PEM");
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = s.caPEM;
  tls.pem_private_key = s.keyPEM;
  tls.pem_cert_chain = s.certPEM;
  grpc::ChannelArguments args;
  // The only way to verify against another name than the target's host.
  if (!s.serverName.empty() && s.serverName != hostOf(s.serverAddr)) {
    args.SetString(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, s.serverName);
  }
  auto ch = grpc::CreateCustomChannel(s.serverAddr, grpc::SslCredentials(tls), args);
  if (!ch) return Error("dial " + s.serverAddr + ": cannot create channel");
  return ch;
}

std::string StatusText(const grpc::Status& s) {
  // An unavailable server might give "rpc error: code = Unavailable desc = connection refused".
  return std::string("rpc error: code = ") + codeName(s.error_code()) + " desc = " + s.error_message();
}

namespace {

void logGRPC(gpr_log_func_args* args) {
  if (args == nullptr) return;
  std::string line = "[grpc] ";
  if (args->file != nullptr) {
    std::string_view file(args->file);
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file);
    line += ":" + std::to_string(args->line) + " ";
  }
  if (args->message != nullptr) line += args->message;
  base::Log(line);
}

}  // namespace

void RouteGRPCLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* asked = std::getenv("GRPC_VERBOSITY");
    // An unset or empty variable limits gRPC to errors; a value set by the operator is left to
    // take effect.
    if (asked == nullptr || *asked == '\0') gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(logGRPC);
  });
}

}  // namespace quarn::agent::controlchannel
