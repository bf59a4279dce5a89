// Fuzzes the request rewriters over the three body classes, the preview
// masking and the response decryption (whole body and JSON fields), with a
// fixed key. The first byte picks the class; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/base/log.h"

namespace {

namespace fr = quarn::agent::fieldrules;
using quarn::engine::PathFieldRule;
using quarn::engine::ResponseFieldRule;

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

PathFieldRule rule(std::string field, std::string action, std::string source = "") {
  PathFieldRule r;
  r.Field = std::move(field);
  r.Action = std::move(action);
  r.Source = std::move(source);
  r.AESKey = kKey;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<PathFieldRule> rules = [] {
    quarn::base::SetLogSinkForTest([](std::string_view) {});
    return std::vector<PathFieldRule>{rule("a", "decrypt_aes"), rule("b", "encrypt_aes"), rule("a", "encrypt_aes", "json"),
                                      rule("c", "mask"), rule("tok", "decrypt_aes", "multipart"), rule("", "mask")};
  }();
  static const std::vector<ResponseFieldRule> response = {
      {"data.token", "decrypt_aes", kKey}, {"a", "", kKey}, {"", "", kKey}, {"x.y.z", "", kKey}};
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string b = body;
  switch (data[0] % 4) {
    case 0: {
      std::string t = "application/x-www-form-urlencoded";
      fr::applyBodyFieldRules(b, t, "form", rules);
      (void)fr::applyMaskToBodyPreview(body, "form", rules);
      break;
    }
    case 1: {
      std::string t = "application/json";
      fr::applyBodyFieldRules(b, t, "json", rules);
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
      (void)fr::decryptResponseBody(body, kKey);
      break;
  }
  return 0;
}
