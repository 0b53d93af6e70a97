// Table checks for schema tests of any package: records with every field
// set, as JSON (schema names) with the encoding an independent encoder made
// (reading the JSON and encoding must give those bytes, decoding them must
// give them back), and tables of decodings with their result or error text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protort/registry.h"
#include "utils/hex.h"

namespace protort::testing {

struct AllFieldsCase {
  const char* type;  // schema name, without the package
  const char* json;
  const char* hex;
};

// Hex of a table, with the spaces that keep long examples readable removed.
inline std::string Hex(std::string_view spaced) {
  std::string out;
  for (char c : spaced) {
    if (c != ' ') out += c;
  }
  return out;
}

inline std::unique_ptr<Message> NewRecord(std::string_view package, std::string_view name) {
  // Records of a schema without a package register under their bare names.
  if (package.empty()) return GlobalRegistry().New(name);
  return GlobalRegistry().New(std::string(package) + "." + std::string(name));
}

inline void CheckAllFieldsRoundTrip(std::string_view package, std::span<const AllFieldsCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto m = NewRecord(package, c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->FromJson(c.json));
    const std::string hex = Hex(c.hex);
    EXPECT_EQ(utils::HexEncode(m->Marshal()), hex);
    EXPECT_EQ(m->Size(), hex.size() / 2);
    auto back = NewRecord(package, c.type);
    auto bytes = utils::HexDecode(hex);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(back->Unmarshal(*bytes));
    EXPECT_EQ(utils::HexEncode(back->Marshal()), hex);
    EXPECT_EQ(back->ToJson(), m->ToJson());
  }
}

// One input decoded (hex may hold spaces): the record read back as JSON, or the error text, and
// where it matters the re-encoding.
struct DecodeCase {
  const char* type;
  const char* in;         // hex
  const char* want_json;  // null: not checked
  const char* want_err;   // null when decoding succeeds
  const char* reencode;   // hex; null: not checked
};

inline void CheckDecodings(std::string_view package, std::span<const DecodeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = NewRecord(package, c.type);
    ASSERT_NE(m, nullptr);
    auto in = utils::HexDecode(Hex(c.in));
    ASSERT_TRUE(in);
    auto st = m->Unmarshal(*in);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_err);
    } else {
      ASSERT_TRUE(st) << st.error().message();
    }
    if (c.want_json != nullptr) {
      EXPECT_EQ(m->ToJson(), c.want_json);
    }
    if (c.reencode != nullptr) {
      EXPECT_EQ(utils::HexEncode(m->Marshal()), Hex(c.reencode));
    }
  }
}

}  // namespace protort::testing
