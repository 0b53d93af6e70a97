// Test helper: records with every field set, as JSON (schema names) with
// their encoding made by an independent encoder. Reading the JSON and
// encoding must give those bytes, and decoding them must give them back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protort/registry.h"
#include "utils/hex.h"

namespace go_protos::test_support {

struct AllFieldsCase {
  const char* type;
  const char* json;
  const char* hex;
};

inline std::unique_ptr<protort::Message> NewRecord(std::string_view name) {
  return protort::GlobalRegistry().New("go_protos." + std::string(name));
}

inline void CheckAllFieldsRoundTrip(std::span<const AllFieldsCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto m = NewRecord(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->FromJson(c.json));
    EXPECT_EQ(utils::HexEncode(m->Marshal()), c.hex);
    EXPECT_EQ(m->Size(), std::string_view(c.hex).size() / 2);
    auto back = NewRecord(c.type);
    auto bytes = utils::HexDecode(c.hex);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(back->Unmarshal(*bytes));
    EXPECT_EQ(utils::HexEncode(back->Marshal()), c.hex);
    EXPECT_EQ(back->ToJson(), m->ToJson());
  }
}

}  // namespace go_protos::test_support
