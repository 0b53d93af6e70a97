/*
 * Checks how decoded values reach a caller's destination, at three levels: from raw words through
 * UnpackIntoInterface, from a value list through Arguments::Copy, and one value at a time through
 * Set and ConvertType. Destinations are mostly zero values held by a shared pointer, so a test
 * passes in a reference and then reads the result through its own pointer. Failures are compared
 * by their whole text, so a change of wording in the library breaks these tests too.
 */
#include <gtest/gtest.h>

#include "zelb_chain/evm/abi/abi.h"

namespace zelb_chain::evm::abi {
namespace copy_test {

using V = AbiValue;

// Builds a 32-byte big-endian word with v in the last eight bytes: W(12) is 31 zero bytes followed
// by 0x0c.
std::string W(uint64_t v) {
  std::string w(32, '\0');
  for (int i = 31; i >= 24; --i, v >>= 8) w[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return w;
}

// Gives an empty text on success, so comparing it with an expected message also fails when the
// call unexpectedly succeeds.
template <typename R>
std::string ErrText(const R& r) {
  return r ? "" : r.error().message();
}

// The zero value is dereferenced unchecked, so t must be a type that has one.
std::shared_ptr<AbiValue> Place0(const TypeRef& t) { return std::make_shared<AbiValue>(*AbiValue::Zero(t)); }

// Uses EXPECT because ASSERT needs a function returning void. After a parse failure the empty ABI
// lets the test go on without reading a missing result.
ABI Load(std::string_view json) {
  auto abi = JSON(json);
  EXPECT_TRUE(abi) << abi.error();
  return abi ? std::move(*abi) : ABI();
}

TEST(AbiCopy, ResultsIntoRecordsAndLists) {
  ABI abi = Load(R"([{"type":"function","name":"get","outputs":[{"name":"amount","type":"uint256"},
    {"name":"ok","type":"bool"}]},{"type":"function","name":"one","outputs":[{"name":"v","type":"uint256"}]}])");
  const std::string data = W(12) + W(1);

  // The fields stand in the opposite order to the outputs, so the two checks below prove matching
  // by name: "ok" fills Ok at position 0 and "amount" fills Amount at position 1.
  auto rec = Place0(types::Record("Out", {{"Ok", types::Bool()}, {"Amount", types::Big()}}));
  ASSERT_TRUE(abi.UnpackIntoInterface(V::RefTo(rec), "get", data));
  EXPECT_EQ(rec->elems()[0], V::Bool(true));
  EXPECT_EQ(rec->elems()[1], V::Big(12));

  auto two = Place0(types::Slice(types::Any()));
  // The list must already have an element for each output, because it is not grown here; the
  // one-element list below is refused.
  two->elems().assign(2, V::AnyOf({}));
  ASSERT_TRUE(abi.UnpackIntoInterface(V::RefTo(two), "get", data));
  EXPECT_EQ(*two->elems()[0].target(), V::Big(12));
  EXPECT_EQ(*two->elems()[1].target(), V::Bool(true));

  auto one = Place0(types::Slice(types::Any()));
  one->elems().assign(1, V::AnyOf({}));
  EXPECT_EQ(ErrText(abi.UnpackIntoInterface(V::RefTo(one), "get", data)),
            "abi: insufficient number of arguments for unpack, want 2, got 1");

  auto big = Place0(types::Big());
  // A single output goes straight into the destination, with no record or list around it.
  ASSERT_TRUE(abi.UnpackIntoInterface(V::RefTo(big), "one", W(5)));
  EXPECT_EQ(*big->big(), 5);
  // A big integer given as the destination is filled where it lives.
  auto shared = std::make_shared<BigInt>(0);
  ASSERT_TRUE(abi.UnpackIntoInterface(V::BigShared(shared), "one", W(6)));
  EXPECT_EQ(*shared, 6);

  // For a single output the record's first field takes the value whatever its name, so "v" lands
  // in Whatever.
  auto first = Place0(types::Record("R", {{"Whatever", types::Big()}, {"Other", types::Bool()}}));
  ASSERT_TRUE(abi.UnpackIntoInterface(V::RefTo(first), "one", W(7)));
  EXPECT_EQ(first->elems()[0], V::Big(7));

  // A plain value is no destination, since a write to it could not reach the caller.
  EXPECT_EQ(ErrText(abi.UnpackIntoInterface(V::U8(0), "one", W(7))), "abi: Unpack(non-pointer uint8)");
  EXPECT_EQ(ErrText(abi.UnpackIntoInterface(V::RefTo(Place0(types::Bool())), "get", data)),
            "abi:[2] cannot unmarshal tuple in to bool");
  // Each output needs a field. The message gives the ABI name "ok", not the field name that was
  // looked for.
  auto lacking = Place0(types::Record("L", {{"Amount", types::Big()}}));
  EXPECT_EQ(ErrText(abi.UnpackIntoInterface(V::RefTo(lacking), "get", data)),
            "abi: field ok can't be found in the given value");
  // With no first field there is nowhere to put the single output.
  auto empty_rec = Place0(types::Record("E", {}));
  EXPECT_EQ(ErrText(abi.UnpackIntoInterface(V::RefTo(empty_rec), "one", W(1))),
            "abi: cannot unmarshal *bigint in to E");
  EXPECT_EQ(ErrText(abi.UnpackIntoInterface(V::RefTo(Place0(types::Bool())), "one", W(1))),
            "abi: cannot unmarshal *bigint in to bool");
}

TEST(AbiCopy, CopyRules) {
  Arguments args(2);
  args[0] = Argument{"who", *NewType("address", "", {}), true};
  args[1] = Argument{"n", *NewType("uint8", "", {}), false};
  auto rec = Place0(types::Record("Ev", {{"N", types::Uint(8)}}));
  // An empty value list is an error as long as a plain argument is declared; with just the indexed
  // one, at the end of this test, it succeeds and copies nothing.
  EXPECT_TRUE(args.Copy(V::RefTo(rec), {}).error() == kErrNoValues);
  // One indexed and one plain argument are copied as a tuple of the plain one.
  ASSERT_TRUE(args.Copy(V::RefTo(rec), {V::U8(3)}));
  EXPECT_EQ(rec->elems()[0], V::U8(3));
  Arguments indexed_only(args.begin(), args.begin() + 1);
  EXPECT_TRUE(indexed_only.Copy(V::RefTo(rec), {}));
}

TEST(AbiCopy, Assignment) {
  // Fixed arrays: the shorter side decides; missing elements stay zero.
  auto u8x3 = *NewType("uint8[3]", "", {});
  auto decoded = toNativeValue(0, u8x3, W(1) + W(2) + W(3));
  ASSERT_TRUE(decoded);
  V five = *V::Zero(types::Array(types::Uint(8), 5));
  ASSERT_TRUE(Set(Place{&five, true}, *decoded));
  // The length is given because the text contains zero bytes, at which a plain literal would end.
  EXPECT_EQ(five.str(), std::string("\x01\x02\x03\x00\x00", 5));
  // The array of two takes 1 and 2 and drops the 3.
  V two = *V::Zero(types::Array(types::Uint(8), 2));
  ASSERT_TRUE(Set(Place{&two, true}, *decoded));
  EXPECT_EQ(two.str(), "\x01\x02");
  V fixed = *V::Zero(types::Array(types::Uint(8), 2));
  // The flag in Place says whether the destination itself may be written; without it the array is
  // refused.
  EXPECT_EQ(Set(Place{&fixed, false}, *decoded).error(), kErrArrayNotSettable);
  V arr_of_big = *V::Zero(types::Array(types::Big(), 2));
  EXPECT_EQ(ErrText(Set(Place{&arr_of_big, true}, V::Big(1))), "abi: cannot unmarshal *bigint in to [2]*bigint");

  // Records go by position, not by name.
  auto tuple = NewType("tuple", "", {{"a", "uint8", "", {}, false}, {"b", "string", "", {}, false}});
  V src = V::Seq(tuple->TupleType, {V::U8(4), V::String("s")});
  // X and Y share no name with a and b, so this passes only if position decides.
  V mine = *V::Zero(types::Record("Mine", {{"X", types::Uint(8)}, {"Y", types::String()}}));
  ASSERT_TRUE(Set(Place{&mine, true}, src));
  EXPECT_EQ(mine.elems()[1], V::String("s"));
  V small = *V::Zero(types::Record("Small", {{"X", types::Uint(8)}}));
  // The second source field has no counterpart, which is an error; arrays, by contrast, drop their
  // surplus.
  EXPECT_EQ(ErrText(Set(Place{&small, true}, src)), "Could not find src field: string value: s in destination");
  // Set does not put a lone value into a record's first field, unlike the single-output case of
  // UnpackIntoInterface.
  EXPECT_EQ(ErrText(Set(Place{&small, true}, V::U8(1))), "abi: cannot unmarshal uint8 in to Small");

  // Lists are rebuilt at the source's length; unnamed and named arrays meet.
  V list = *V::Zero(types::Slice(types::Big()));
  // The list starts as a zero value and ends with two elements, so here the destination's own
  // length does not matter.
  ASSERT_TRUE(Set(Place{&list, true}, V::Seq(types::Slice(types::Big()), {V::Big(1), V::Big(2)})));
  EXPECT_EQ(list.Len(), 2u);
  V addr = *V::Zero(types::Address());
  ASSERT_TRUE(Set(Place{&addr, true}, V::ByteSeq(types::ByteArray(20), std::string(20, '\x09'))));
  // The destination keeps its own named type although the source was an unnamed array of 20 bytes.
  EXPECT_EQ(addr.type()->name, "Address");
  EXPECT_EQ(addr.str(), std::string(20, '\x09'));

  // An "any" holding a reference fills what it refers to.
  auto target = Place0(types::Uint(8));
  V any = V::AnyOf(V::RefTo(target));
  // The "any" is marked as not writable, yet the call succeeds because the write goes to the
  // referenced value.
  ASSERT_TRUE(Set(Place{&any, false}, V::U8(8)));
  EXPECT_EQ(*target, V::U8(8));
  // A null reference has nothing to fill, and Set fails instead of creating a target.
  V null_ref = V::NullRef(types::Uint(8));
  EXPECT_FALSE(Set(Place{&null_ref, true}, V::U8(1)));
}

TEST(AbiCopy, ConvertType) {
  auto bytes_var = Place0(types::Bytes());
  auto r = ConvertType(V::Bytes("xyz"), V::RefTo(bytes_var));
  ASSERT_TRUE(r) << r.error();
  // Given a reference as prototype, the call returns a reference and also fills the variable
  // behind it.
  EXPECT_EQ(r->cat(), Cat::Ref);
  EXPECT_EQ(bytes_var->str(), "xyz");

  EXPECT_EQ(*ConvertType(V::Big(5), *V::Zero(types::Big())), V::Big(5));
  // Narrowing keeps the low bits: 300 - 256 = 44. In the next check -1 is sign-extended first and
  // becomes 0xffff.
  EXPECT_EQ(*ConvertType(V::U64(300), V::U8(0)), V::U8(44));
  EXPECT_EQ(*ConvertType(V::I8(-1), V::U16(0)), V::U16(0xffff));
  EXPECT_EQ(*ConvertType(V::String("ab"), V::Bytes("")), V::Bytes("ab"));
  // A longer list is cut to the array's length, but a shorter one is refused below, whereas Set
  // leaves missing elements zero.
  auto arr = ConvertType(V::Bytes("abcd"), *V::Zero(types::ByteArray(3)));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->str(), "abc");
  EXPECT_EQ(ErrText(ConvertType(V::Bytes("ab"), *V::Zero(types::ByteArray(3)))),
            "abi: cannot convert []uint8 of length 2 to [3]uint8");
  auto addr = ConvertType(V::ByteSeq(types::ByteArray(20), std::string(20, '\x01')), *V::Zero(types::Address()));
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->type()->name, "Address");
  // Records with the same field names and types convert; others are set.
  auto t = NewType("tuple", "", {{"a", "uint8", "", {}, false}});
  auto out = ConvertType(V::Seq(t->TupleType, {V::U8(1)}), *V::Zero(types::Record("Named", {{"A", types::Uint(8)}})));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type()->name, "Named");
  EXPECT_EQ(ErrText(ConvertType(V::Bool(true), V::RefTo(Place0(types::String())))),
            "abi: cannot unmarshal bool in to string");
}

}  // namespace copy_test
}  // namespace zelb_chain::evm::abi
