/*
 * Checks the ABI type parser and its helpers through their public functions. Most tests are
 * tables: each row is parsed with NewType or passed to a name helper, and the result is compared
 * with the expected kind, size, text, value type or error. Nested arrays and tuples are built one
 * at a time, so that their elements, head sizes and field names can be examined. The tests share
 * no state and can run in any order.
 */
#include "zelb_chain/evm/abi/type.h"

#include <gtest/gtest.h>

#include "utils/testing/want_error.h"

namespace zelb_chain::evm::abi {
namespace type_test {

TEST(AbiType, Grammar) {
  struct Case {
    std::string text;
    utils::testutil::WantError err;  // empty: accepted
    // The defaults let a row that expects an error stop after its first two values.
    uint8_t kind = 0;
    int64_t size = 0;
    std::string kind_text = {};
  };
  // Accepted rows keep their text exactly as given, spaces and trailing letters included. Odd
  // widths such as "uint7" and "bytes33" are accepted as well, so a change that tightens the
  // grammar will show up here.
  const Case cases[] = {
      {"uint", "unsupported arg type: uint"},
      {"int", "unsupported arg type: int"},
      {"int[]", "unsupported arg type: int"},
      {"UINT256", "unsupported arg type: UINT256"},
      {"uint256", "", UintTy, 256, "uint256"},
      {"int8", "", IntTy, 8, "int8"},
      {"uint7", "", UintTy, 7, "uint7"},
      {"int512", "", IntTy, 512, "int512"},
      {"uint256abc", "", UintTy, 256, "uint256abc"},
      {"  uint64 ", "", UintTy, 64, "  uint64 "},
      {"123", "invalid type '123'"},
      {"", "invalid type ''"},
      {"bool", "", BoolTy, 0, "bool"},
      {"bool8", "", BoolTy, 0, "bool8"},
      {"string", "", StringTy, 0, "string"},
      {"address", "", AddressTy, 20, "address"},
      {"function", "", FunctionTy, 24, "function"},
      {"bytes", "", BytesTy, 0, "bytes"},
      {"bytes0", "", BytesTy, 0, "bytes0"},
      {"bytes32", "", FixedBytesTy, 32, "bytes32"},
      {"bytes33", "", FixedBytesTy, 33, "bytes33"},
      {"fixed128x18", "abi: error parsing variable size: invalid number \"128x18\""},
      {"ufixed", "unsupported arg type: ufixed"},
      {"byte", "unsupported arg type: byte"},
      {"uint99999999999999999999", "abi: error parsing variable size: number \"99999999999999999999\" out of range"},
      {"uint256[", kErrArgType},
      {"uint256]]", kErrArgType},
      {"uint256[]", "", SliceTy, 0, "uint256[]"},
      {"uint256[x]", "", SliceTy, 0, "uint256[x]"},
      {"uint256[ 3 ]", "", ArrayTy, 3, "uint256[ 3 ]"},
      {"uint256[2x3]", kErrArrayFormat},
      {"uint256[2][3]", "", ArrayTy, 3, "uint256[2][3]"},
      {"uint8[2][]", "", SliceTy, 0, "uint8[2][]"},
      {"string[2]", "", ArrayTy, 2, "string[2]"},
      {"uint8[4611686018427387904]", "", ArrayTy, int64_t{1} << 62, "uint8[4611686018427387904]"},
      {"uint8[9223372036854775808]", "abi: error parsing variable size: number \"9223372036854775808\" out of range"},
  };
  for (const Case& c : cases) {
    // Adds the type text to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto t = NewType(c.text, "", {});
    if (!c.err.none()) {
      // ASSERT leaves the test at once, so error() is never read from a successful result.
      ASSERT_FALSE(t.has_value());
      EXPECT_TRUE(c.err.Matches(t.error())) << t.error() << " want " << c.err;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->T, c.kind);
    EXPECT_EQ(t->Size, c.size);
    EXPECT_EQ(t->String(), c.kind_text);
    EXPECT_TRUE(t->GetType().has_value());
  }
}

TEST(AbiType, NestedArraysAndSizes) {
  auto t = NewType("uint256[2][3]", "", {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Elem->T, ArrayTy);
  EXPECT_EQ(t->Elem->Size, 2);
  EXPECT_EQ(t->Elem->Elem->T, UintTy);
  EXPECT_FALSE(isDynamicType(*t));
  // The inner array takes 2 * 32 = 64 bytes and the outer one 3 * 64 = 192.
  EXPECT_EQ(getTypeSize(*t), 192);

  auto s = NewType("string[2]", "", {});
  ASSERT_TRUE(s);
  EXPECT_TRUE(isDynamicType(*s));
  // The element is dynamic, so the head holds one 32-byte word whatever the count of 2.
  EXPECT_EQ(getTypeSize(*s), 32);
  EXPECT_FALSE(requiresLengthPrefix(*s));

  auto l = NewType("uint8[2][]", "", {});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Elem->T, ArrayTy);
  EXPECT_EQ(l->Elem->Size, 2);
  // A slice is dynamic even though its element, "uint8[2]", is static.
  EXPECT_TRUE(isDynamicType(*l));
  EXPECT_TRUE(requiresLengthPrefix(*l));

  // A head size past 64 bits saturates instead of wrapping.
  auto huge = NewType("uint8[4611686018427387904][4611686018427387904]", "", {});
  ASSERT_TRUE(huge);
  // The length is 2^62. The inner size, 2^62 * 32 = 2^67, is already capped at INT64_MAX, and the
  // outer product is capped again.
  EXPECT_EQ(getTypeSize(*huge), INT64_MAX);
}

TEST(AbiType, HostTypes) {
  struct Case {
    std::string text;
    std::string host;
  };
  // Only widths 8, 16, 32 and 64 map to native integers; "int24" and "uint128" become big
  // integers. "address[2][]" shows the suffix order turning round, from last in the ABI text to
  // first in the value type name.
  const Case cases[] = {
      {"uint8", "uint8"},        {"int16", "int16"},       {"uint32", "uint32"},   {"int64", "int64"},
      {"int24", "*bigint"},      {"uint128", "*bigint"},   {"int256", "*bigint"},  {"bool", "bool"},
      {"string", "string"},      {"bytes", "[]uint8"},     {"bytes4", "[4]uint8"}, {"address", "Address"},
      {"function", "[24]uint8"}, {"uint8[3]", "[3]uint8"}, {"int64[]", "[]int64"}, {"address[2][]", "[][2]Address"},
  };
  for (const Case& c : cases) {
    auto t = NewType(c.text, "", {});
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(TypeName(**t->GetType()), c.host) << c.text;
  }
  // MakeType accepts a kind outside TypeKind and leaves the value type null; the error appears
  // only when GetType is called.
  Type bad = MakeType(99, 0, "x");
  EXPECT_EQ(bad.GetType().error(), kErrInvalidType);
}

// Builds flat components with no internal type and no children. A nested tuple has to be written
// out as an ArgumentMarshaling.
std::vector<ArgumentMarshaling> Comps(std::initializer_list<std::pair<const char*, const char*>> named) {
  std::vector<ArgumentMarshaling> out;
  for (const auto& [name, type] : named) out.push_back(ArgumentMarshaling{name, type, "", {}, false});
  return out;
}

TEST(AbiType, Tuples) {
  // Both names camel-case to "AB", so the second field must take the suffix 0 while the raw names
  // stay distinct.
  auto t = NewType("tuple", "struct Pool.Entry", Comps({{"a_b", "uint256"}, {"aB", "address"}}));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->T, TupleTy);
  EXPECT_EQ(t->String(), "(uint256,address)");
  EXPECT_EQ(t->TupleRawName, "PoolEntry");
  EXPECT_EQ(t->TupleRawNames, (std::vector<std::string>{"a_b", "aB"}));
  ASSERT_EQ(t->TupleType->fields.size(), 2u);
  EXPECT_EQ(t->TupleType->fields[0].name, "AB");
  EXPECT_EQ(t->TupleType->fields[1].name, "AB0");
  EXPECT_EQ(t->TupleType->fields[0].json_tag, "a_b");
  EXPECT_EQ(TypeName(*t->TupleType->fields[0].type), "*bigint");
  EXPECT_FALSE(isDynamicType(*t));
  // Two static components of 32 bytes each.
  EXPECT_EQ(getTypeSize(*t), 64);

  auto v = NewType("tuple", "", Comps({{"value", "uint8"}, {"_value", "string"}}));
  ASSERT_TRUE(v);
  // The empty piece before the underscore is dropped, so "_value" also becomes "Value" and clashes
  // with the first field.
  EXPECT_EQ(v->TupleType->fields[1].name, "Value0");
  EXPECT_TRUE(isDynamicType(*v));
  EXPECT_EQ(getTypeSize(*v), 32);

  // The type text and the internal type each lose their "[]" on the way down, so the struct name
  // ends up on the element and not on the slice.
  auto arr = NewType("tuple[]", "struct Pool.Entry[]", Comps({{"x", "uint8"}}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->String(), "(uint8)[]");
  EXPECT_EQ(arr->Elem->TupleRawName, "PoolEntry");

  // A tuple without components is valid and gives an empty record.
  auto empty = NewType("tuple", "", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->String(), "()");
  EXPECT_TRUE(empty->TupleType->fields.empty());

  auto nested = NewType("tuple", "", {ArgumentMarshaling{"inner", "tuple[2]", "", Comps({{"k", "bytes32"}}), false}});
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->String(), "((bytes32)[2])");
  // The inner tuple is 32 bytes, the array of 2 makes it 64, and the outer tuple adds nothing of
  // its own.
  EXPECT_EQ(getTypeSize(*nested), 64);

  struct Bad {
    std::vector<ArgumentMarshaling> comps;
    utils::testutil::WantError err;
  };
  // Names are judged after camel-casing: "_" and "__" leave nothing, "1x" still starts with a
  // digit, and "a-b" keeps its hyphen. The accented name fails because its first byte was replaced
  // by U+FFFD. The index in the message is the component's position, counted from 0. The last row
  // shows a component's own type error passed up unchanged.
  const Bad bad[] = {
      {Comps({{"_", "uint8"}}), kErrAnonymousField},
      {Comps({{"__", "uint8"}}), kErrAnonymousField},
      {Comps({{"", "uint8"}}), kErrAnonymousField},
      {Comps({{"1x", "uint8"}}), "field 0 has invalid name"},
      {Comps({{"ok", "uint8"}, {"a-b", "uint8"}}), "field 1 has invalid name"},
      {Comps({{"\xc3\xa9t\xc3\xa9", "uint8"}}), "field 0 has invalid name"},
      {Comps({{"ok", "uint"}}), "unsupported arg type: uint"},
  };
  for (const Bad& b : bad) {
    auto r = NewType("tuple", "", b.comps);
    ASSERT_FALSE(r) << b.err;
    EXPECT_TRUE(b.err.Matches(r.error())) << r.error() << " want " << b.err;
  }
  // A letter above 127 after the first byte passes the identifier test.
  auto uni = NewType("tuple", "", Comps({{"caf\xc3\xa9\xd9\xa3", "uint8"}}));
  ASSERT_TRUE(uni) << uni.error();
  // D9 A3 decodes to U+0663, a digit outside ASCII, which is allowed after the first character.
  EXPECT_EQ(uni->TupleType->fields[0].name, "Caf\xc3\xa9\xd9\xa3");
}

TEST(AbiType, Names) {
  struct Case {
    std::string in, want;
  };
  // In "x1_2y" the second piece starts with a digit, which has no upper case and is copied as it
  // is. In the last row only the first byte of the two-byte letter is replaced, so its second
  // byte, A9, is left behind.
  const Case camel[] = {{"reward_pool", "RewardPool"},
                        {"_value", "Value"},
                        {"__", ""},
                        {"token_id", "TokenId"},
                        {"a__b", "AB"},
                        {"x1_2y", "X12y"},
                        {"\xc3\xa9t\xc3\xa9", "\xEF\xBF\xBD\xa9t\xc3\xa9"}};
  for (const Case& c : camel) EXPECT_EQ(ToCamelCase(c.in), c.want) << c.in;

  std::set<std::string, std::less<>> taken = {"send", "send0"};
  // "send" and "send0" are taken, so the counter reaches 1.
  EXPECT_EQ(ResolveNameConflict("send", [&](std::string_view n) { return taken.contains(n); }), "send1");
  EXPECT_EQ(ResolveNameConflict("free", [&](std::string_view n) { return taken.contains(n); }), "free");

  EXPECT_TRUE(isLetter(U'_'));
  EXPECT_TRUE(isLetter(U'\u00e9'));
  EXPECT_TRUE(isLetter(U'\u4e2d'));
  // isValidFieldName relies on this: undecodable bytes become U+FFFD and must not count as
  // letters.
  EXPECT_FALSE(isLetter(U'\uFFFD'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_TRUE(isDigit(U'\u0663'));   // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(isDigit(U'\u00b2'));  // superscript two is No, not Nd
  EXPECT_TRUE(isValidFieldName("A1_b"));
  EXPECT_FALSE(isValidFieldName("1A"));
  EXPECT_FALSE(isValidFieldName(""));
  // The lone byte FF at the end can't be decoded, so the name fails although its first character
  // is valid.
  EXPECT_FALSE(isValidFieldName("A\xff"));
}

}  // namespace type_test
}  // namespace zelb_chain::evm::abi
