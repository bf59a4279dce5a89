// Field rules: the cost a request pays on a path without field rules (beyond
// the path-exception lookup itself), the request rewriters with one
// decrypting and one encrypting rule over 2 KB forms, 4 KB JSON and 64 KB
// multipart bodies, and 1 KB AES-256-GCM seal and open (compare with
// `openssl speed -evp aes-256-gcm`, 1024-byte blocks).
#include <benchmark/benchmark.h>

#include "internal/agent/fieldrules/fieldrules.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace {

namespace fr = quarn::agent::fieldrules;
using quarn::engine::PathExceptionConfig;
using quarn::engine::PathFieldRule;

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string seal(std::string_view plain) {
  return quarn::base::Base64StdEncode(*fr::aesGCMEncrypt(*fr::aesKeyFromHex(kKey), plain));
}

std::vector<PathExceptionConfig> pathExceptions(const std::string& json) {
  return *quarn::engine::decodePathExceptions(*quarn::base::ParseJSON(json));
}

// Entries like a typical application's: none of them with field rules.
const std::vector<PathExceptionConfig>& noRuleList() {
  static const auto list = pathExceptions(R"([
    {"path":"/static","disable_semantic":true},{"path":"/api/upload","body_size_limit":1048576},
    {"path":"/health","match":"exact","disable_rule_based":true},{"path":"^/v[0-9]+/feed","match":"regex"},
    {"path":"/admin","ip_rules":{"mode":"allowlist","ips":["10.0.0.0/8"]}}])");
  return list;
}

void BM_PathExceptionLookup(benchmark::State& state) {
  const auto& list = noRuleList();
  for (auto _ : state) benchmark::DoNotOptimize(quarn::engine::MatchPathException("/shop/cart?item=42", list));
}
BENCHMARK(BM_PathExceptionLookup);

// The same entries and two more that have request and response rules, on
// other paths.
const std::vector<PathExceptionConfig>& otherPathsList() {
  static const auto list = [] {
    auto l = noRuleList();
    auto more = pathExceptions(R"([{"path":"/pay","field_rules":[{"field":"card","action":"mask"}]},
      {"path":"/vault","response_decrypt_aes":")" + kKey + R"("}])");
    l.insert(l.end(), more.begin(), more.end());
    quarn::engine::sortPathExceptions(l);
    return l;
  }();
  return list;
}

// Everything the pipeline asks of field rules on a path without them: the
// request rules and the one response lookup; arg 0: no entry has rules, arg 1:
// other paths have them.
void BM_NoFieldRulesOnThePath(benchmark::State& state) {
  const auto& list = state.range(0) ? otherPathsList() : noRuleList();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fr::fieldRulesForRequest(&list, "/shop/cart?item=42", "POST"));
    benchmark::DoNotOptimize(fr::responseRulesEntryForURI(&list, "/shop/cart?item=42"));
  }
}
BENCHMARK(BM_NoFieldRulesOnThePath)->Arg(0)->Arg(1);

PathFieldRule rule(std::string field, std::string action) {
  PathFieldRule r;
  r.Field = std::move(field);
  r.Action = std::move(action);
  r.AESKey = kKey;
  return r;
}

// The pipeline's two body steps: decrypt before the analysis, encrypt after.
void bothSteps(benchmark::State& state, const std::string& body, const std::string& type, const std::string& cls,
               const std::string& decryptField, const std::string& encryptField) {
  const std::vector<PathFieldRule> dec = {rule(decryptField, "decrypt_aes")};
  const std::vector<PathFieldRule> enc = {rule(encryptField, "encrypt_aes")};
  for (auto _ : state) {
    std::string b = body, t = type;
    fr::applyBodyFieldRules(b, t, cls, dec);
    fr::applyBodyFieldRules(b, t, cls, enc);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_Form2KB(benchmark::State& state) {
  std::string body = "token=" + quarn::base::QueryEscape(seal("card 4111 1111 1111 1111")) + "&email=a%40b.example";
  for (int i = 0; body.size() < 2048; ++i) body += "&field" + std::to_string(i) + "=value+" + std::to_string(i * 7919);
  bothSteps(state, body, "application/x-www-form-urlencoded", "form", "token", "email");
}
BENCHMARK(BM_Form2KB);

void BM_JSON4KB(benchmark::State& state) {
  std::string body = R"({"token":")" + seal("card 4111 1111 1111 1111") + R"(","email":"a@b.example","items":[)";
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ",";
    body += R"({"id":)" + std::to_string(900719925474099 + i) + R"(,"name":"item )" + std::to_string(i) +
            R"(","price":)" + std::to_string(i) + R"(.25,"tags":["a","b"]})";
  }
  body += "]}";
  bothSteps(state, body, "application/json", "json", "token", "email");
}
BENCHMARK(BM_JSON4KB);

void BM_Multipart64KB(benchmark::State& state) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + seal("secret") +
                     "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.example"
                     "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  while (body.size() < 65536 - 64) body += "0123456789abcdef\r\n-0123456789abcdef";
  body += "\r\n--XyZ--\r\n";
  bothSteps(state, body, "multipart/form-data; boundary=XyZ", "multipart", "token", "email");
}
BENCHMARK(BM_Multipart64KB);

void BM_Seal1KB(benchmark::State& state) {
  const auto key = *fr::aesKeyFromHex(kKey);
  const std::string plain(1024, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(fr::aesGCMEncrypt(key, plain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_Seal1KB);

void BM_Open1KB(benchmark::State& state) {
  const auto key = *fr::aesKeyFromHex(kKey);
  const std::string envelope = *fr::aesGCMEncrypt(key, std::string(1024, 'p'));
  for (auto _ : state) benchmark::DoNotOptimize(fr::aesGCMDecrypt(key, envelope));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024));
}
BENCHMARK(BM_Open1KB);

}  // namespace

int main(int argc, char** argv) {
  quarn::base::SetLogSinkForTest([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
