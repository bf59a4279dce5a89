// AES-256-GCM envelopes of field rules: nonce (12 bytes) ‖ ciphertext ‖ tag
// (16 bytes), no additional data, carried as base64 text.
//
// Key material never appears in an error or log line: the hexadecimal
// decoder names an offset, never the byte, and decoded keys are wiped when
// they go out of scope. Thread-safe; nonces come from the system's secure
// random source.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::agent::fieldrules {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// 32 key bytes, wiped on destruction (copies included).
class AESKey {
 public:
  AESKey() = default;
  AESKey(const AESKey& o) : bytes_(o.bytes_) {}
  AESKey& operator=(const AESKey& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~AESKey();

  const unsigned char* data() const { return bytes_.data(); }
  unsigned char* data() { return bytes_.data(); }

 private:
  std::array<unsigned char, 32> bytes_{};
};

// The whole text as hexadecimal digits (either case, nothing around them).
// Errors: "invalid AES key hex: %w" (odd length, or the offset of the first
// byte that is not a hexadecimal digit) and "AES-256 key must be 32 bytes,
// got %d".
base::Result<AESKey> aesKeyFromHex(std::string_view hex);

// A fresh 12-byte nonce, then the sealed plaintext. Fails only when the
// random source or the cipher fails.
base::Result<std::string> aesGCMEncrypt(const AESKey& key, std::string_view plaintext);

// Opens an envelope. Errors: "ciphertext too short" (under 12 bytes) and
// "message authentication failed" (a wrong key, altered bytes, or no room
// for the tag). A failed opening releases no plaintext.
base::Result<std::string> aesGCMDecrypt(const AESKey& key, std::string_view envelope);

// Lenient opening of a response JSON value: the text trimmed of white space,
// read as standard padded base64, else URL-safe padded base64, then opened.
std::optional<std::string> aesDecryptBase64String(std::string_view text, const AESKey& key);

}  // namespace quarn::agent::fieldrules
