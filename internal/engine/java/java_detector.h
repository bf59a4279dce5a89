// Java-injection detector: Java code, expression-language code and serialized
// Java objects in request text. Pure; reads only tables built once at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/engine/java/java_normalize.h"
#include "internal/engine/scoring/scoring.h"

namespace quarn::engine {

// Builds the detector's tables and patterns once; the first faulty built-in
// pattern is returned as an error. Safe to call from any thread, any number of times.
base::Error InitJavaTables();

// `location` is accepted and not used: records carry their phase's label.
JavaSemanticResult AnalyzeJavaSemantic(std::string_view input, std::string_view method, std::string_view route,
                                       std::string_view location, const JavaSemanticPolicy* policy);

// AnalyzeJavaSemantic as the semantic scan calls it, with its gate's answer
// on `input` (at most 64 KB, the detector's cut); see ScanGate.
JavaSemanticResult scanJavaSemantic(std::string_view input, std::string_view method, std::string_view route,
                                    std::string_view location, const JavaSemanticPolicy* policy, ScanGate gate);

// The detail the scan reports: the first of "java_class_", "java_method_",
// "java_fqcn_", "java_chain_" that begins the signal becomes "java_".
std::string javaSignalToMatchDetail(std::string_view topSignal);

// Phase 1 and its helpers (exposed for tests).
std::vector<JavaSemanticEvidence> javaPhase1TokenEvidence(const std::vector<javaToken>& tokens);
std::string extractDottedClassName(const std::vector<javaToken>& tokens, size_t start);
std::vector<std::string> collectChainMethods(const std::vector<javaToken>& tokens, size_t dot);
std::string detectMethodChain(const std::vector<javaToken>& tokens, size_t dot);
std::string sanitizeSignal(std::string_view s);

// Phases 2 to 10.
std::vector<JavaSemanticEvidence> javaPhase2JNDI(const std::string& norm, const std::string& lower);
std::vector<JavaSemanticEvidence> javaPhase3ExpressionLanguage(const std::string& norm);
std::vector<JavaSemanticEvidence> javaPhase4Deserialization(const std::string& norm, const std::string& lower);
void javaCheckBase64Payload(const std::string& norm, std::vector<JavaSemanticEvidence>& out);
std::vector<JavaSemanticEvidence> javaPhase5Reflection(const std::string& norm);
std::vector<JavaSemanticEvidence> javaPhase6Obfuscation(std::string_view raw, const std::string& norm,
                                                        const std::string& lower);
std::string resolveJavaCharArray(const std::string& norm);
std::string resolveJavaStringConcat(const std::string& norm);
std::vector<JavaSemanticEvidence> javaPhase7Scripting(const std::string& norm);
std::vector<JavaSemanticEvidence> javaPhase8XML(const std::string& norm, const std::string& lower);
std::vector<JavaSemanticEvidence> javaPhase9Templates(const std::string& norm);
std::vector<JavaSemanticEvidence> javaPhase10Regex(const std::string& norm, const std::string& lower);

}  // namespace quarn::engine
