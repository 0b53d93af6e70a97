// Test helpers of the schema tests: records with every field set, as JSON
// (schema names) with their encoding made by an independent encoder (reading
// the JSON and encoding must give those bytes, decoding them must give them
// back), tables of decodings, and the records a file registers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One input decoded: the record read back as JSON, or the error text, and
// where it matters the re-encoding.
struct DecodeCase {
  const char* type;
  const char* in;  // hex
  const char* want_json;  // null when decoding fails
  const char* want_err;
  const char* reencode;  // hex; null: not checked
};

inline void CheckDecodings(std::span<const DecodeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = NewRecord(c.type);
    ASSERT_NE(m, nullptr);
    auto in = utils::HexDecode(c.in);
    ASSERT_TRUE(in);
    auto st = m->Unmarshal(*in);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    if (c.want_json != nullptr) {
      EXPECT_EQ(m->ToJson(), c.want_json);
    }
    if (c.reencode != nullptr) {
      EXPECT_EQ(utils::HexEncode(m->Marshal()), c.reencode);
    }
  }
}

// The records a schema file registers are `records`, in this order, each at
// its index in the file with the file's descriptor.
inline void CheckRegisteredInOrder(std::string_view file, std::span<const char* const> records) {
  SCOPED_TRACE(file);
  const auto& reg = protort::GlobalRegistry();
  std::vector<std::string> ours;
  for (const auto& n : reg.TypeNames()) {
    const auto* info = reg.FindMessage(n);
    if (info != nullptr && info->file == file) ours.push_back(n);
  }
  ASSERT_EQ(ours.size(), records.size());
  const protort::FileInfo* info = reg.FindFile(file);
  ASSERT_NE(info, nullptr);
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], "go_protos." + std::string(records[i]));
    auto m = NewRecord(records[i]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->TypeName(), ours[i]);
    EXPECT_EQ(m->Descriptor().first, info->gz_descriptor);
    EXPECT_EQ(m->Descriptor().second, std::vector<int>{static_cast<int>(i)});
  }
}

}  // namespace go_protos::test_support
