// Test helpers of the schema tests: the shared record tables for this
// package, and the records a file registers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protort/registry.h"
#include "protort/testing/record_tables.h"

namespace go_protos::test_support {

// The shared table checks, bound to this package.
using protort::testing::AllFieldsCase;
using protort::testing::DecodeCase;

inline std::unique_ptr<protort::Message> NewRecord(std::string_view name) {
  return protort::testing::NewRecord("go_protos", name);
}

inline void CheckAllFieldsRoundTrip(std::span<const AllFieldsCase> cases) {
  protort::testing::CheckAllFieldsRoundTrip("go_protos", cases);
}

inline void CheckDecodings(std::span<const DecodeCase> cases) {
  protort::testing::CheckDecodings("go_protos", cases);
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
