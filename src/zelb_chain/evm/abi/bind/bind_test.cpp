/*
 * Checks the binding tables through their public maps, first for plain types, arrays and slices,
 * then for a tuple that has to be registered before it can be looked up.
 */
#include "zelb_chain/evm/abi/bind/bind.h"

#include <gtest/gtest.h>

namespace zelb_chain::evm::abi::bind {
namespace {

TEST(AbiBind, TypeNames) {
  struct Case {
    std::string type, value, topic;
  };
  const Case cases[] = {
      {"address", "common.Address", "common.Address"},
      {"uint8", "uint8", "uint8"},
      {"int64", "int64", "int64"},
      {"uint24", "*big.Int", "*big.Int"},
      {"int256", "*big.Int", "*big.Int"},
      {"bytes4", "[4]byte", "[4]byte"},
      {"bytes", "[]byte", "common.Hash"},
      {"string", "string", "common.Hash"},
      {"function", "[24]byte", "[24]byte"},
      {"bool", "bool", "bool"},
      {"uint16[3][]", "[][3]uint16", "[][3]uint16"},
  };
  StructMap structs;
  for (const Case& c : cases) {
    auto t = NewType(c.type, "", {});
    ASSERT_TRUE(t) << c.type;
    EXPECT_EQ(bindType.at(Lang::kDefault)(*t, structs), c.value) << c.type;
    EXPECT_EQ(bindTopicType.at(Lang::kDefault)(*t, structs), c.topic) << c.type;
    // No row holds a tuple, so the record binder has to agree with the value binder here.
    EXPECT_EQ(bindStructType.at(Lang::kDefault)(*t, structs), c.value) << c.type;
  }
  EXPECT_EQ(methodNormalizer.at(Lang::kDefault)("get_reward"), "GetReward");
  EXPECT_EQ(namedType.at(Lang::kDefault)("x", *NewType("bool", "", {})).error(), kErrNotNeeded);
}

TEST(AbiBind, Records) {
  std::vector<ArgumentMarshaling> inner = {{"k", "uint8", "", {}, false}};
  auto t =
      NewType("tuple[]", "struct Pool.Entry[]",
              {{"a_b", "uint256", "", {}, false}, {"aB", "bool", "", {}, false}, {"sub", "tuple", "", inner, false}});
  ASSERT_TRUE(t) << t.error();
  StructMap structs;
  EXPECT_EQ(bindStructType.at(Lang::kDefault)(*t, structs), "[]PoolEntry");
  ASSERT_EQ(structs.size(), 2u);
  // The key joins the raw name PoolEntry, taken from "struct Pool.Entry[]", to the element's type
  // text. The slice itself is not registered.
  const auto& entry = structs.at("PoolEntry(uint256,bool,(uint8))");
  ASSERT_EQ(entry->Fields.size(), 3u);
  EXPECT_EQ(entry->Fields[0].Name, "AB");
  // a_b and aB both capitalise to AB, so the later one gets a number.
  EXPECT_EQ(entry->Fields[1].Name, "AB0");
  EXPECT_EQ(entry->Fields[0].Type, "*big.Int");
  // The nested record without a name is numbered by the records seen so far.
  EXPECT_EQ(entry->Fields[2].Type, "Struct0");
  // This lookup works because the BindStructType call above filled the map; the repeated call
  // below finds the same record.
  EXPECT_EQ(bindType.at(Lang::kDefault)(*t, structs), "[]PoolEntry");
  EXPECT_EQ(bindStructType.at(Lang::kDefault)(*t, structs), "[]PoolEntry");
}

}  // namespace
}  // namespace zelb_chain::evm::abi::bind
