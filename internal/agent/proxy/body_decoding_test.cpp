#include "internal/agent/proxy/body_decoding.h"

#include <gtest/gtest.h>

#include "internal/agent/proxy/test_codings.h"

namespace quarn::agent::proxy {
namespace {

using Outcome = DecodedBody::Outcome;
using namespace testing;

const std::string kText = R"({"q":"1' OR '1'='1 union select 1,2--","note":"a&b=c%d"})";

TEST(DecodeRequestBody, CodingsAndTheirLists) {
  struct Case {
    std::string codings, body, codingsSeen;
  } cases[] = {
      {"gzip", gzipped(kText), "gzip"},
      {"X-GZIP", gzipped(kText), "gzip"},
      {"deflate", zlibbed(kText), "deflate"},
      {"deflate", rawDeflated(kText), "deflate"},  // as some clients send it
      {"br", brotlied(kText), "br"},
      {" identity , gzip,", gzipped(kText), "gzip"},
      {"deflate, br", brotlied(zlibbed(kText)), "deflate, br"},  // undone from the last
      {"gzip, gzip, br", brotlied(gzipped(gzipped(kText))), "gzip, gzip, br"},
      // Concatenated gzip members are one stream.
      {"gzip", gzipped(kText.substr(0, 10)) + gzipped(kText.substr(10)), "gzip"},
  };
  for (const auto& c : cases) {
    DecodedBody d = decodeRequestBody(c.codings, c.body, 0);
    EXPECT_EQ(d.outcome, Outcome::decoded) << c.codings << ": " << d.error;
    EXPECT_EQ(d.body, kText) << c.codings;
    EXPECT_EQ(d.codings, c.codingsSeen);
  }
  EXPECT_EQ(decodeRequestBody("", kText, 0).outcome, Outcome::none);
  EXPECT_EQ(decodeRequestBody("identity", kText, 0).outcome, Outcome::none);
}

TEST(DecodeRequestBody, WhatDoesNotDecodeSaysWhy) {
  const std::string gz = gzipped(kText);
  struct Case {
    std::string codings, body;
    Outcome outcome;
    std::string error;
  } cases[] = {
      {"zstd", gz, Outcome::unsupported, "coding zstd is not decoded"},
      {"gzip, compress", gz, Outcome::unsupported, "coding compress is not decoded"},
      {"gzip, gzip, gzip, gzip", gz, Outcome::unsupported, "more than 3 codings"},
      {"gzip", kText, Outcome::failed, "gzip: incorrect header check"},
      {"gzip", gz.substr(0, gz.size() - 6), Outcome::failed, "gzip: unexpected end of stream"},
      {"gzip", gz + "trailing", Outcome::failed, "gzip: incorrect header check"},
      {"deflate", zlibbed(kText) + "x", Outcome::failed, "deflate: data after the end of the stream"},
      {"br", kText, Outcome::failed, ""},
      {"br", brotlied(kText) + "x", Outcome::failed, "br: data after the end of the stream"},
      {"gzip", "", Outcome::failed, "gzip: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    DecodedBody d = decodeRequestBody(c.codings, c.body, 0);
    EXPECT_EQ(d.outcome, c.outcome) << c.codings << " " << d.error;
    if (!c.error.empty()) {
      EXPECT_EQ(d.error, c.error) << c.codings;
    }
    EXPECT_TRUE(d.body.empty());
  }
  EXPECT_EQ(decodeRequestBody("br", kText, 0).error.rfind("br: invalid data (", 0), 0u);
}

TEST(DecodeRequestBody, BoundedByTheLimitAndTheRatio) {
  const std::string zeros(10'000'000, '\0');
  const std::string bomb = gzipped(zeros);
  ASSERT_LT(bomb.size(), 11'000u);
  // The ratio bound (1 MiB here) is below the limit: decoding stops there.
  DecodedBody d = decodeRequestBody("gzip", bomb, 5 << 20);
  EXPECT_EQ(d.outcome, Outcome::overRatio);
  EXPECT_EQ(d.bound, kDecodeRatioFloor);
  EXPECT_TRUE(d.body.empty());
  // A limit below the ratio bound stops it first.
  d = decodeRequestBody("gzip", bomb, 100'000);
  EXPECT_EQ(d.outcome, Outcome::overLimit);
  EXPECT_EQ(d.bound, 100'000);
  // Each stage of a list is bounded, not only the last.
  d = decodeRequestBody("br, gzip", gzipped(brotlied(zeros)), 5 << 20);
  EXPECT_EQ(d.outcome, Outcome::overRatio);
  // Without a body limit the ratio still holds.
  d = decodeRequestBody("gzip", bomb, 0);
  EXPECT_EQ(d.outcome, Outcome::overRatio);
  EXPECT_EQ(d.bound, kDecodeRatioFloor);
  // Exactly at the bound is allowed; one byte more is not.
  const std::string atLimit(4096, 'x');
  EXPECT_EQ(decodeRequestBody("gzip", gzipped(atLimit), 4096).outcome, Outcome::decoded);
  EXPECT_EQ(decodeRequestBody("gzip", gzipped(atLimit + "x"), 4096).outcome, Outcome::overLimit);
  // Small bodies are never refused for their ratio alone.
  const std::string spaces(500'000, ' ');
  EXPECT_EQ(decodeRequestBody("gzip", gzipped(spaces), 0).body, spaces);
}

}  // namespace
}  // namespace quarn::agent::proxy
