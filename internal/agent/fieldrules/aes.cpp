#include "internal/agent/fieldrules/aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cctype>
#include <memory>

#include "internal/base/text.h"

namespace quarn::agent::fieldrules {
namespace {

// Fetched once: an implicit fetch on every initialisation costs a lookup.
const EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One cipher context per thread and direction, made once: creating and
// freeing one per call costs more than sealing a short field. The key last
// set stays in it, so that a call with the same key (the usual case: one
// rule's key, field after field) sets only the nonce; any failure makes the
// next call set the key again. The key and its schedule are wiped when the
// thread ends.
struct ThreadCipher {
  Ctx ctx{EVP_CIPHER_CTX_new()};
  AESKey key;
  bool keyed = false;
};

ThreadCipher& threadCipher(bool encrypt) {
  thread_local ThreadCipher sealer, opener;
  return encrypt ? sealer : opener;
}

// The thread's context for this direction set up with key and nonce; null
// when that fails.
EVP_CIPHER_CTX* setUp(ThreadCipher& tc, bool encrypt, const AESKey& key, const unsigned char* nonce) {
  if (!tc.ctx) return nullptr;
  const int enc = encrypt ? 1 : 0;
  if (tc.keyed && CRYPTO_memcmp(tc.key.data(), key.data(), 32) == 0) {
    if (EVP_CipherInit_ex2(tc.ctx.get(), nullptr, nullptr, nonce, enc, nullptr) == 1) return tc.ctx.get();
  } else {
    tc.keyed = false;
    if (EVP_CipherInit_ex2(tc.ctx.get(), gcmCipher(), key.data(), nonce, enc, nullptr) == 1) {
      tc.key = key;
      tc.keyed = true;
      return tc.ctx.get();
    }
  }
  tc.keyed = false;
  return nullptr;
}

std::string openSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Nonces: bytes of the secure random source drawn in batches per thread (a
// draw costs a system call), every nonce a fresh slice. A fork discards the
// batches so that parent and child never hand out the same bytes.
std::atomic<uint64_t> forkGeneration{0};

bool nextNonce(unsigned char* out) {
  static const bool atfork = [] {
    return pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  if (!atfork) return RAND_bytes(out, static_cast<int>(kNonceSize)) == 1;
  struct Batch {
    unsigned char bytes[kNonceSize * 64];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
    ~Batch() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };
  thread_local Batch batch;
  const uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
  if (batch.generation != gen || batch.used == sizeof batch.bytes) {
    if (RAND_bytes(batch.bytes, static_cast<int>(sizeof batch.bytes)) != 1) return false;
    batch.used = 0;
    batch.generation = gen;
  }
  std::memcpy(out, batch.bytes + batch.used, kNonceSize);
  // A slice handed out is never handed out again.
  OPENSSL_cleanse(batch.bytes + batch.used, kNonceSize);
  batch.used += kNonceSize;
  return true;
}

}  // namespace

AESKey::~AESKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

base::Result<AESKey> aesKeyFromHex(std::string_view hex) {
  // The usual case, 64 digits, straight into the key; anything else (and
  // any digit that is not one) takes the general path for its error.
  if (hex.size() == 64) {
    AESKey key;
    bool good = true;
    for (size_t i = 0; i < 32; ++i) {
      const int hi = base::HexDigitValue(hex[2 * i]), lo = base::HexDigitValue(hex[2 * i + 1]);
      good &= hi >= 0 && lo >= 0;
      key.data()[i] = static_cast<unsigned char>(((hi & 15) << 4) | (lo & 15));
    }
    if (good) return key;
  }
  std::optional<std::string> raw = base::HexDecode(hex);
  if (!raw) {
    for (size_t i = 0; i < hex.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) {
        return base::Error("invalid AES key hex: invalid byte at offset " + std::to_string(i));
      }
    }
    return base::Error("invalid AES key hex: odd length hex string");
  }
  const size_t n = raw->size();
  AESKey key;
  if (n == 32) std::copy(raw->begin(), raw->end(), key.data());
  OPENSSL_cleanse(raw->data(), n);
  if (n != 32) return base::Error("AES-256 key must be 32 bytes, got " + std::to_string(n));
  return key;
}

base::Result<std::string> aesGCMEncrypt(const AESKey& key, std::string_view plaintext) {
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!nextNonce(o)) return base::Error(openSSLError("random source"));
  ThreadCipher& tc = threadCipher(true);
  EVP_CIPHER_CTX* ctx = setUp(tc, true, key, o);
  int n = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptUpdate(ctx, o + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + kNonceSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + kNonceSize + plaintext.size()) !=
          1) {
    tc.keyed = false;
    return base::Error(openSSLError("aes-gcm seal"));
  }
  return out;
}

base::Result<std::string> aesGCMDecrypt(const AESKey& key, std::string_view envelope) {
  if (envelope.size() < kNonceSize) return base::Error("ciphertext too short");
  // No room for the tag: nothing can be authenticated.
  if (envelope.size() < kNonceSize + kTagSize) return base::Error("message authentication failed");
  const auto* in = reinterpret_cast<const unsigned char*>(envelope.data());
  const size_t sealed = envelope.size() - kNonceSize - kTagSize;
  std::string out(sealed, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + sealed, in + envelope.size(), tag);
  ThreadCipher& tc = threadCipher(false);
  EVP_CIPHER_CTX* ctx = setUp(tc, false, key, in);
  int n = 0, tail = 0;
  if (!ctx || EVP_DecryptUpdate(ctx, o, &n, in + kNonceSize, static_cast<int>(sealed)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    tc.keyed = false;
    OPENSSL_cleanse(o, out.size());
    return base::Error(openSSLError("aes-gcm open"));
  }
  if (EVP_DecryptFinal_ex(ctx, o + n, &tail) != 1) {
    ERR_clear_error();
    tc.keyed = false;
    // Unauthenticated plaintext is never handed out.
    OPENSSL_cleanse(o, out.size());
    return base::Error("message authentication failed");
  }
  return out;
}

std::optional<std::string> aesDecryptBase64String(std::string_view text, const AESKey& key) {
  text = base::TrimSpace(text);
  std::optional<std::string> envelope = base::Base64StdDecodePadded(text);
  // The URL-safe alphabet, padded as well.
  if (!envelope && text.size() % 4 == 0) envelope = base::Base64URLDecode(text);
  if (!envelope) return std::nullopt;
  auto plain = aesGCMDecrypt(key, *envelope);
  if (!plain.ok()) return std::nullopt;
  return std::move(*plain);
}

}  // namespace quarn::agent::fieldrules
