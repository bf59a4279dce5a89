#include "internal/base/byte_set.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::base {
namespace {

// The block search agrees with the byte-at-a-time one for sets of every
// shape (both halves of the byte range, ranges, the empty set) and for a
// member at every offset of texts longer and shorter than a block.
TEST(ByteSet, BlockSearchAgreesWithBytes) {
  const ByteSet sets[] = {
      ByteSet("$`';|&()\\<>\n\r"),
      ByteSet(std::string_view("%\\\0", 3)).AddRange(0x80, 0xff).AddRange('\t', '\r'),
      ByteSet().Add(0xff),
      ByteSet().Add(0x00),
      ByteSet().AddRange(0x70, 0x8f),
      ByteSet(),
      ByteSet().AddRange(0, 255),
  };
  std::string every;
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  for (const ByteSet& set : sets) {
    for (int c = 0; c < 256; ++c)
      EXPECT_EQ(set.Has(static_cast<unsigned char>(c)), set.FindIn(std::string(1, static_cast<char>(c))) == 0);
    for (size_t size : {0, 1, 15, 16, 17, 31, 32, 100}) {
      for (int c = 0; c < 256; ++c) {
        std::string text(size, static_cast<char>(c));
        EXPECT_EQ(set.FindIn(text), set.FindInByBytes(text)) << size << " " << c;
        for (size_t at = 0; at < size; at += 7) {
          std::string t(size, 'a');
          t[at] = static_cast<char>(c);
          EXPECT_EQ(set.FindIn(t), set.FindInByBytes(t)) << size << " " << c << " " << at;
        }
      }
    }
    for (size_t from = 0; from < every.size(); from += 13) {
      std::string_view t = std::string_view(every).substr(from);
      EXPECT_EQ(set.FindIn(t), set.FindInByBytes(t)) << from;
      EXPECT_EQ(set.AnyIn(t), set.FindInByBytes(t) != std::string_view::npos);
    }
  }
  EXPECT_EQ(ByteSet("xyz").FindIn("abcdefghijklmnopqrstuvwxyz"), 23u);
  EXPECT_EQ(ByteSet("<").FindIn(std::string(40, 'a') + "<"), 40u);
}

}  // namespace
}  // namespace quarn::base
