// Test helper: the Ed25519 pair the signing tests share, made from a fixed
// seed so signatures repeat from run to run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "keystore/v1/crypto/curve25519.h"

namespace go_protos::test_support {

inline keystore::v1::crypto::Ed25519Keys SeedKeys() {
  auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x2a'));
  EXPECT_TRUE(k);
  return *k;
}

}  // namespace go_protos::test_support
