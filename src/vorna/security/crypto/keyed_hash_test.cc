/*
 * Compares PreparedHmacSha256 with fixed digests and with OpenSSL's one-shot HMAC. The first test
 * runs keys of several lengths twice through one object, and the second shares one object between
 * threads and checks every result against the reference.
 */
#include "vorna/security/crypto/keyed_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

#include "vorna/base/encoding.h"

namespace vorna::crypto {
namespace {

std::string hex_of(const PreparedHmacSha256::Digest& digest) {
  return hex_encode(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The one-shot HMAC-SHA256 of the crypto library, as the reference.
std::string one_shot_hex(const std::string& key, const std::string& message) {
  // Sized for the largest digest OpenSSL has; HMAC sets len to 32 for SHA-256, and only those
  // bytes are encoded.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return hex_encode(std::string(reinterpret_cast<const char*>(out), len));
}

TEST(PreparedHmacSha256Test, GivesTheKnownDigests) {
  struct Case {
    std::string name, key, message, expected;
  };
  const Case cases[] = {
      {"short key", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"key shorter than the digest", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than SHA-256's block is hashed first.
      {"key longer than a block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key", "", "a message under no key", one_shot_hex("", "a message under no key")},
      {"empty message", std::string(32, 'k'), "", one_shot_hex(std::string(32, 'k'), "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object has no spare context, so the first round copies the keyed one and the second
    // reuses the copy given back.
    const PreparedHmacSha256 mac(c.key);
    // Each digest starts again from the prepared key: the second is the first.
    for (int round = 0; round < 2; ++round) {
      const auto digest = mac.digest(c.message);
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(hex_of(*digest), c.expected);
    }
  }
}

TEST(PreparedHmacSha256Test, ThreadsSharingOneKeyEachGetTheirMessagesDigest) {
  const std::string key(32, '\x5c');
  const PreparedHmacSha256 mac(key);
  constexpr int THREADS = 4;
  constexpr int MESSAGES = 500;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own inner one.
  std::vector<std::vector<std::string>> got(THREADS);
  {
    // The inner scope ends by joining the jthreads, so the checks below read finished results.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < MESSAGES; ++i) {
          const auto digest = mac.digest("thread " + std::to_string(t) + " message " + std::to_string(i));
          // A missing digest still takes its place, which keeps index i matched to message i.
          got[t].push_back(digest ? hex_of(*digest) : "<none>");
        }
      });
    }
  }
  for (int t = 0; t < THREADS; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(MESSAGES));
    for (int i = 0; i < MESSAGES; ++i) {
      // The message text is rebuilt from t and i, so a digest computed from another thread's
      // message would not match.
      ASSERT_EQ(got[t][i], one_shot_hex(key, "thread " + std::to_string(t) + " message " + std::to_string(i))) << i;
    }
  }
}

}  // namespace
}  // namespace vorna::crypto
