/*
 * Checks that a signature made through Sign verifies under the matching public key, and that keys
 * of other lengths give an empty string.
 */
#include "keystore/adapter/sign.h"

#include <gtest/gtest.h>

#include "keystore/v1/crypto/curve25519.h"

namespace keystore::adapter {
namespace {

TEST(Sign, SignsOnlyWith64ByteKeys) {
  auto keys = v1::crypto::Ed25519FromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(keys.has_value());
  std::string sig = Sign(keys->private_key, "block");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(v1::crypto::Ed25519Verify(keys->public_key, "block", sig));
  EXPECT_EQ(Sign("", "block"), "");
  // The bare 32-byte seed is refused too: the public half must follow it.
  EXPECT_EQ(Sign(std::string(32, '\x07'), "block"), "");
  EXPECT_EQ(Sign(std::string(65, '\x07'), "block"), "");
}

}  // namespace
}  // namespace keystore::adapter
