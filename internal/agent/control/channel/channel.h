// The mutual-TLS gRPC channel both control-plane streams dial: the agent's
// control stream and the host-telemetry stream. One place for reading the
// PEM files, checking them and building the credentials.
//
// The credentials trust only the given CA (never the system's roots),
// present the one client certificate, and speak TLS 1.2 at least (gRPC's
// own floor). A server name other than the target's host is set as the name
// the server certificate must carry.
//
// Pure functions; safe from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace quarn::agent::controlchannel {

struct ChannelSettings {
  std::string serverAddr;  // gRPC target, host and port
  std::string serverName;  // TLS server name; empty: the target's host
  std::string certPEM, keyPEM, caPEM;
};

// The whole file; errors "open %s: ..." and "read %s: ...".
base::Result<std::string> ReadFileText(const std::string& path);

struct PEMFiles {
  std::string certPEM, keyPEM, caPEM;
};
// Reads the client certificate, then the key, then the CA; the first
// failure is "read client cert %s: %w", "read client key %s: %w" or
// "read CA %s: %w" (the path, then the cause).
base::Result<PEMFiles> ReadPEMFiles(const std::string& certPath, const std::string& keyPath,
                                    const std::string& caPath);

// The host name from the operating system; empty when unavailable.
std::string HostName();

// Checks the key pair ("load client keypair: ...", also when the key does
// not belong to the certificate) and the CA ("append CA: invalid PEM"), then
// creates the channel ("dial %s: ..."). Connecting happens on first use.
base::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ChannelSettings& s);

// A gRPC status as the control plane's other clients print it:
// "rpc error: code = Unavailable desc = ...".
std::string StatusText(const grpc::Status& s);

// Routes gRPC's own log through the process log ("[grpc] file:line
// message"), errors only unless GRPC_VERBOSITY asks for more; once per
// process, before the first channel.
void RouteGRPCLog();

}  // namespace quarn::agent::controlchannel
