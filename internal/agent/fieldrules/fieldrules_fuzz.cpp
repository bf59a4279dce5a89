// Fuzzes the request rewriters over the three body classes, the preview
// masking and the response decryption (whole body and JSON fields), with a
// fixed key, and holds the in-place form and JSON rewriters to the plain
// reference ones: the same bytes for every body (rules whose results do not
// depend on random nonces). The first byte picks the class; the rest is the
// body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/agent/fieldrules/fieldrules_test_support.h"
#include "internal/base/log.h"

namespace {

namespace fr = quarn::agent::fieldrules;
using fr::testkit::kKeyHex;
using fr::testkit::rule;
using quarn::engine::PathFieldRule;
using quarn::engine::ResponseFieldRule;

using Rewriter = void (*)(std::string&, const std::vector<PathFieldRule>&);

void expectSame(const std::string& body, Rewriter fast, Rewriter slow) {
  static const std::vector<std::vector<PathFieldRule>> sets = {
      {rule("a", "mask"), rule("b", "keep"), rule("c", "decrypt_aes")},
      {rule("a", "keep"), rule("a", "mask", "json"), rule("", "mask"), rule("a b", "keep", "form")},
  };
  for (const auto& rules : sets) {
    std::string got = body, want = body;
    fast(got, rules);
    slow(want, rules);
    if (got != want) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<PathFieldRule> rules = [] {
    quarn::base::SetLogSinkForTest([](std::string_view) {});
    return std::vector<PathFieldRule>{rule("a", "decrypt_aes"), rule("b", "encrypt_aes"), rule("a", "encrypt_aes", "json"),
                                      rule("c", "mask"), rule("tok", "decrypt_aes", "multipart"), rule("", "mask")};
  }();
  static const std::vector<ResponseFieldRule> response = {
      {"data.token", "decrypt_aes", kKeyHex}, {"a", "", kKeyHex}, {"", "", kKeyHex}, {"x.y.z", "", kKeyHex}};
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string b = body;
  switch (data[0] % 4) {
    case 0: {
      std::string t = "application/x-www-form-urlencoded";
      fr::applyBodyFieldRules(b, t, "form", rules);
      (void)fr::applyMaskToBodyPreview(body, "form", rules);
      expectSame(body, fr::applyFieldRulesURLEncoded, fr::reference::applyFieldRulesURLEncoded);
      break;
    }
    case 1: {
      std::string t = "application/json";
      fr::applyBodyFieldRules(b, t, "json", rules);
      expectSame(body, fr::applyFieldRulesJSON, fr::reference::applyFieldRulesJSON);
      break;
    }
    case 2: {
      std::string t = "multipart/form-data; boundary=B";
      fr::applyBodyFieldRules(b, t, "multipart", rules);
      (void)fr::applyMaskToBodyPreview(body, "multipart", rules);
      break;
    }
    default:
      (void)fr::decryptResponseJSONFields(body, response);
      (void)fr::decryptResponseBody(body, kKeyHex);
      break;
  }
  return 0;
}
