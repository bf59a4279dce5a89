// The root command's flags: registration, environment fallbacks, the required
// check, path validation and the hand-off of paths to the analysis engine
// through the process environment.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::cmd {

struct agentFlags {
  std::string grpcServer;
  std::string grpcServerName;
  std::string clientCert;
  std::string clientKey;
  std::string caCert;
  std::string agentName;
  std::string hostKey;
  std::string crsDefaultDir;
  std::string crsSetupFile;
  std::string crsRulesGlob;
  std::string geoCountryDB;
  std::string geoCityDB;
  std::string geoASNDB;
  std::string botUAFile;
  std::string botJA3File;
  std::string pidFile;
  std::string iprepLevel1File;
  std::string iprepLevel2File;

  // Registers the 18 flags on the root command, in order.
  void Register(CLI::App& app);
  // Every flag but --pid-file whose value is exactly empty takes its
  // environment variable.
  void envFallback();
  // "missing required flag(s): --a, --b" for those blank after trimming.
  base::Error requireSet() const;
  // The files exist and are not empty, the rule-set directory, setup file
  // and rules pattern resolve; stops at the first failure.
  base::Error validatePaths() const;
  // Writes the identity and the resolved paths into the environment, for the
  // configuration loader and the bot-list loaders.
  void exportEnv() const;
};

// The CRS name against its directory: empty stays empty, "/..." and "~..."
// stay as they are, anything else is "<dir without trailing />/<name>".
std::string resolveCRS(std::string_view dir, std::string_view name);

// The TLS server name: the explicit one, else the server address cut before
// its last ":" ("[::1]:443" gives "[::1]").
std::string serverNameFor(std::string_view grpcServer, std::string_view explicitName);

// The security-data directory: the parent of the rule-set directory, cleaned
// ("." when it has no separator). Trailing separators are dropped first, so
// "/x/crs/" gives "/x", not the rule-set directory itself.
std::string securityDataDir(std::string_view crsDefaultDir);

// Glob syntax check: unclosed or empty classes, ranges without an end and a trailing
// backslash are errors ("syntax error in pattern").
base::Error checkGlobSyntax(std::string_view pattern);

}  // namespace quarn::cmd
