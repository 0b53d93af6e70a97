// The rows of chain_vectors.py that carry no JSON form: records whose texts
// hold bytes that are no UTF-8, encoded by python3-protobuf. Each decodes,
// encodes again to the same bytes, and its Size is their length.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "protort/registry.h"
#include "utils/hex.h"

namespace go_protos::vector_rows {

struct RawRow {
  const char* type;  // record name without the package
  const char* hex;
};

inline void CheckRawRows(std::span<const RawRow> rows) {
  for (const RawRow& c : rows) {
    SCOPED_TRACE(c.type);
    auto m = protort::GlobalRegistry().New("go_protos." + std::string(c.type));
    ASSERT_NE(m, nullptr);
    const auto bytes = utils::HexDecode(c.hex);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(m->Unmarshal(*bytes));
    EXPECT_EQ(utils::HexEncode(m->Marshal()), c.hex);
    EXPECT_EQ(m->Size() * 2, std::string_view(c.hex).size());
  }
}

}  // namespace go_protos::vector_rows
