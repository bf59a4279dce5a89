// The Java detector's start-up tables. Internal to the Java family.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/regex.h"

namespace quarn::engine::javatables {

// Filled by build() and then handed out as const, so readers can share it without a lock. A new
// pattern needs a field here and a matching re() line in build().
struct Tables {
  // One alternation over all gate fragments; it answers whether any occurs, not which.
  base::Regex gate;
  // Keyed by lower-case simple name, without the package.
  std::unordered_map<std::string, double> classWeights;
  // Keyed by lower-case method name; the same matching rule applies.
  std::unordered_map<std::string, double> methodWeights;
  // Lower-case package or class names in full; entries may be prefixes of one another.
  std::vector<std::string> dangerousClassPrefixes;
  // Earlier call first, later call second, in lower case.
  std::vector<std::pair<std::string, std::string>> chainPairs;

  // Phase 2
  base::Regex jndiLookup, jndiBareProtocol, log4shellObfuscated, log4jNested, log4jEnvLookup;
  // Phase 3
  base::Regex spelType, spelNew, spelVar, ognlStatic, ognlContext, ognlExec, jspEL, uelChain, elClassChain;
  // Phase 4
  base::Regex serialHex, serialBase64, fastjsonType, fastjsonAutotype, jacksonTyping, xstreamGadget, snakeyaml,
      gadgetClass, deserCode, base64Payload;
  // Phase 5
  base::Regex reflectForName, reflectInvoke, reflectSetAccessible, reflectDefineClass, sunUnsafe, methodHandle;
  // Phase 6
  base::Regex charArrayGate, stringBuilder, concatGate, base64API, base64Token, hexRun, charArrayBody, charLiteral,
      charNumber, concatChain, concatLiteral;
  // Phase 7
  base::Regex scriptEngine, nashorn, graalvm, groovy, groovyMeta, beanshell, kotlin;
  // Phase 8
  base::Regex xmlDecoder, xmlTransformer, xsltExec, xxeEntity, entityDecl, paramEntity, xinclude;
  // Phase 9
  base::Regex freemarker, velocity, thymeleaf, pebble;
  // Phase 10
  base::Regex runtimeExec, javaPackage, springFramework, dangerousImport, jdbcURL, javaAgent;
};

// Built on first call (see InitJavaTables); never null afterwards.
const Tables& get();

}  // namespace quarn::engine::javatables
