/*
 * Tests the ABI codec in both directions: packing host values into 32-byte words, reading words,
 * topics and revert data back, and the error texts for input that does not fit. The helpers at the
 * top build expected bytes word by word, parse type texts and load JSON ABIs, and most tests run
 * them over a table of cases. The AbiCodec tests pack whole calls, compare them with vectors read
 * from a text file and decode them again, so a mistake shared by packer and unpacker still shows.
 */
#include <fstream>
#include <map>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "utils/testing/want_error.h"

#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/common/bytes.h"

namespace zelb_chain::evm::abi {
namespace codec_test {

using V = AbiValue;

std::string Hex(std::string_view b) { return common::Bytes2Hex(b); }
std::string Unhex(std::string_view h) { return common::Hex2Bytes(h); }
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
std::string W(uint64_t v) {  // one big-endian word
  std::string w(32, '\0');
  // Fills the low eight bytes from the end, index 31 down to 24, and leaves the other 24 zero.
  // W(0x102) therefore ends in the bytes 01 02.
  for (int i = 31; i >= 24; --i, v >>= 8) w[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return w;
}

// Dereferences the result unchecked, so the text must be a type that parses. Tuples take their
// components as a separate argument and are built with NewType directly.
Type T(std::string_view text) { return *NewType(text, "", {}); }

Arguments Args(std::initializer_list<std::string_view> types) {
  Arguments a;
  // The arguments are unnamed and not indexed; tests that need names set them afterwards.
  for (std::string_view t : types) a.push_back(Argument{"", T(t), false});
  return a;
}

ABI Load(std::string_view json) {
  auto abi = JSON(json);
  // Bad JSON is recorded as a failure, and the caller then gets an empty ABI instead of a
  // dereferenced error.
  EXPECT_TRUE(abi) << abi.error();
  return abi ? std::move(*abi) : ABI();
}

// Success gives an empty text, so one comparison checks both that a call failed and how.
std::string ErrText(const utils::Status& st) { return st ? "" : st.error().message(); }
template <typename R>
std::string ErrText(const utils::Result<R>& r) {
  return r ? "" : r.error().message();
}

Address Addr() {
  Address a;
  // The bytes run from 1 to 20, all different, so a shifted or reversed address cannot compare
  // equal.
  for (size_t i = 0; i < 20; ++i) a.raw()[i] = static_cast<uint8_t>(i + 1);
  return a;
}

TEST(AbiPack, Layouts) {
  ABI abi = Load(R"([
    {"type":"function","name":"owner","inputs":[{"name":"a","type":"address"}]},
    {"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"v","type":"uint256"}]},
    {"type":"function","name":"say","inputs":[{"name":"s","type":"string"}]}
  ])");
  auto owner = abi.Pack("owner", {V::FromAddress(Addr())});
  ASSERT_TRUE(owner) << owner.error();
  // Four selector bytes and one 32-byte word. The address sits at the right end of its word behind
  // 12 zero bytes.
  EXPECT_EQ(owner->size(), 36u);
  EXPECT_EQ(owner->substr(4), std::string(12, '\0') + Addr().Bytes());

  auto transfer = abi.Pack("transfer", {V::FromAddress(Addr()), V::Big(1)});
  ASSERT_TRUE(transfer);
  EXPECT_EQ(*transfer, Unhex("a9059cbb") + std::string(12, '\0') + Addr().Bytes() + W(1));

  auto say = abi.Pack("say", {V::String("abc")});
  ASSERT_TRUE(say);
  // 4 + 32 + 32 + 32: the selector, the offset, the length, and the three characters padded to a
  // full word.
  EXPECT_EQ(say->size(), 100u);
  // Offsets count from the first byte after the selector, so with one head word the string starts
  // at 32.
  EXPECT_EQ(say->substr(4), W(32) + W(3) + "abc" + std::string(29, '\0'));

  auto two = Args({"uint256", "string"}).Pack({V::Big(1), V::String("abc")});
  ASSERT_TRUE(two);
  // Without a method there is no selector. Two head words put the string at 64, and the number
  // stays in its place in the head.
  EXPECT_EQ(*two, W(1) + W(64) + W(3) + "abc" + std::string(29, '\0'));

  EXPECT_EQ(ErrText(abi.Pack("nope", {})), "method 'nope' not found");
  // The constructor of an ABI without one takes no arguments.
  auto ctor = abi.Pack("", {});
  ASSERT_TRUE(ctor);
  EXPECT_TRUE(ctor->empty());
}

TEST(AbiPack, CountsAndPackV0) {
  const Arguments args = Args({"string", "uint256"});
  EXPECT_EQ(ErrText(args.Pack({V::String("abc")})), "argument count mismatch: got 1 for 2");
  auto v0 = args.PackV0({V::String("abc")});
  ASSERT_TRUE(v0) << v0.error();
  // The offset counts the head word of the missing argument too.
  EXPECT_EQ(*v0, W(64) + W(3) + "abc" + std::string(29, '\0'));
  // PackV0 tolerates missing trailing arguments, but not more arguments than are declared.
  EXPECT_EQ(ErrText(args.PackV0({V::String("a"), V::Big(1), V::Big(2)})), "argument count mismatch: got 3 for 2");

  // A fixed byte array wider than a word is written as it is, and the
  // offsets still count one word for its head.
  auto wide = Args({"bytes33", "string"}).Pack({V::ByteSeq(types::ByteArray(33), std::string(33, '\x07')), V::String("a")});
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(*wide, std::string(33, '\x07') + W(64) + W(1) + "a" + std::string(31, '\0'));

  ABI abi = Load(R"([{"type":"function","name":"f","inputs":[{"type":"string"},{"type":"uint256"}]}])");
  auto call = abi.PackV0("f", {V::String("abc")});
  ASSERT_TRUE(call);
  // The first word after the selector is the string's offset, which is 64 here too although one
  // value was passed for two inputs.
  EXPECT_EQ(call->substr(4, 32), W(64));
}

TEST(AbiPack, NumbersAndElements) {
  // A row gives either the packed bytes in hex or the error expected from pack.
  struct Case {
    std::string type;
    AbiValue value;
    std::string want_hex;  // empty: compare `err`
    utils::testutil::WantError err = {};
  };
  // 64 hex digits are one word of 0xff bytes, which is -1 in two's complement.
  const std::string ff(64, 'f');
  // Values are packed here without the argument list around them, so strings and bytes start with
  // their length and have no offset. Big integers are taken modulo 2^256: -2 ends in fe even as
  // uint256, and 2^256 + 5 becomes 5. The declared width is not enforced on them, so uint24 writes
  // 2^40 whole. The host type, in contrast, has to match exactly: uint8 refuses both a uint64 and
  // a big integer holding 1, and an array of three does not pass for one of two.
  const Case cases[] = {
      {"int256", V::Big(-1), ff},
      {"int8", V::I8(-1), ff},
      {"int64", V::I64(-2), std::string(62, 'f') + "fe"},
      {"uint256", V::Big(-2), std::string(62, 'f') + "fe"},
      {"uint256", V::Big((BigInt(1) << 256) + 5), Hex(W(5))},
      {"uint24", V::Big(BigInt(1) << 40), Hex(W(uint64_t{1} << 40))},
      {"uint64", V::U64(UINT64_MAX), std::string(48, '0') + std::string(16, 'f')},
      {"bool", V::Bool(true), Hex(W(1))},
      {"string", V::String(""), Hex(W(0))},
      {"bytes", V::Bytes(std::string(33, 'x')), Hex(W(33) + std::string(33, 'x') + std::string(31, '\0'))},
      {"bytes4", V::ByteSeq(types::ByteArray(4), "abcd"), Hex(std::string("abcd") + std::string(28, '\0'))},
      {"bytes33", V::ByteSeq(types::ByteArray(33), std::string(33, '\x07')), Hex(std::string(33, '\x07'))},
      {"function", V::ByteSeq(types::ByteArray(24), std::string(24, '\x01')),
       Hex(std::string(24, '\x01') + std::string(8, '\0'))},
      {"address", V::ByteSeq(types::ByteArray(20), Addr().Bytes()), Hex(std::string(12, '\0') + Addr().Bytes())},
      {"uint8", V::U64(1), "", "abi: cannot use uint64 as type uint8 as argument"},
      {"uint8", V::Big(1), "", "abi: cannot use bigint as type uint8 as argument"},
      {"uint256", V::U64(1), "", "abi: cannot use uint64 as type bigint as argument"},
      {"bytes4", V::ByteSeq(types::ByteArray(3), "abc"), "", "abi: cannot use [3]uint8 as type [4]uint8 as argument"},
      {"bool", AbiValue(), "", "abi: cannot use <nil> as type bool as argument"},
      {"bytes", V::Seq(types::Slice(types::Int(8)), {V::I8(1)}), "", kErrBytesNotSeq},
      {"uint8[2]", V::ByteSeq(types::Array(types::Uint(8), 3), "abc"), "",
       "abi: cannot use [3]uint8 as type [2]uint8 as argument"},
      {"int64[]", V::U8(1), "", "abi: cannot use uint8 as type [0]slice as argument"},
      {"int64[]", V::Seq(types::Slice(types::Int(32)), {V::I32(1)}), "",
       "abi: cannot use []int32 as type [0]int64 as argument"},
      {"uint8[2][]",
       V::Seq(types::Slice(types::Array(types::Uint(8), 3)), {V::ByteSeq(types::Array(types::Uint(8), 3), "abc")}), "",
       "abi: cannot use [3]uint8 as type [2]uint8 as argument"},
  };
  for (const Case& c : cases) {
    // Many rows share a type, so the value's text is added to tell them apart in a failure.
    SCOPED_TRACE(c.type + " " + c.value.Text());
    auto got = pack(T(c.type), c.value);
    // An empty hex text marks an error row. The empty string value is not one, as it still packs
    // to a length word of zero.
    if (c.want_hex.empty()) {
      EXPECT_TRUE(c.err.none() ? got.has_value() : !got && c.err.Matches(got.error()))
          << ErrText(got) << " want " << c.err;
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(Hex(*got), c.want_hex);
  }
  // A reference is followed before packing.
  auto ref = V::RefTo(std::make_shared<AbiValue>(V::U8(9)));
  EXPECT_EQ(*pack(T("uint8"), ref), W(9));
}

TEST(AbiPack, TupleFields) {
  auto t = NewType("tuple", "", {{"amount", "uint256", "", {}, false}, {"memo", "string", "", {}, false}});
  ASSERT_TRUE(t);
  // The record lists its fields in the other order. They are paired with the components by name,
  // and the output follows the ABI order: amount, then the offset 64 of memo, then its length and
  // text.
  const TypeRef rec = types::Record("Mine", {{"Memo", types::String()}, {"Amount", types::Big()}});
  auto packed = pack(*t, V::Seq(rec, {V::String("hi"), V::Big(7)}));
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(*packed, W(7) + W(64) + W(2) + "hi" + std::string(30, '\0'));

  // A component without a matching field makes packing fail; it is not filled with zero.
  const TypeRef missing = types::Record("Other", {{"Amount", types::Big()}});
  EXPECT_EQ(ErrText(pack(*t, V::Seq(missing, {V::Big(7)}))), "field memo for tuple not found in the given struct");

  // The field name Note does not match memo, so the pairing has to come from the tag. The bytes
  // must equal those of the record paired by name.
  Field tagged{"Note", types::String(), true, "memo", ""};
  const TypeRef with_tag = types::Record("Tagged", {{"Amount", types::Big()}, tagged});
  auto by_tag = pack(*t, V::Seq(with_tag, {V::Big(7), V::String("hi")}));
  ASSERT_TRUE(by_tag) << by_tag.error();
  EXPECT_EQ(*by_tag, *packed);
}

TEST(AbiPack, FieldPairing) {
  struct Case {
    std::vector<std::string> names;
    std::vector<Field> fields;
    utils::testutil::WantError err;
    // The expected pairs from ABI name to field name, compared in the rows that expect no error.
    std::map<std::string, std::string> want = {};
  };
  const TypeRef u = types::Big();
  // A name is paired through a field's tag or through its camel-case form, so pool_id finds
  // PoolId. Clashes are errors: value and _value both lead to Value, and two fields may not claim
  // one name. A name of underscores alone leaves nothing to match. An empty tag is refused on A
  // but ignored on x, which starts with a lower-case letter. A name that no field matches is
  // simply left out of the map, as in the last row; it is pack that turns this into an error.
  const Case cases[] = {
      {{"value"},
       {{"Value", u}, {"Value1", u, true, "value", ""}},
       "abi: multiple variables maps to the same abi field 'value'"},
      {{"value", "_value"}, {{"Value", u}}, "abi: multiple outputs mapping to the same struct field 'Value'"},
      {{"__"}, {{"Value", u}}, kErrUnderscoredOutput},
      {{"a"}, {{"A", u, true, "", ""}}, "struct: abi tag in 'A' is empty"},
      {{"a"}, {{"A", u, true, "zz", ""}}, "struct: abi tag 'zz' defined but not found in abi"},
      {{"a", "a"}, {{"X", u, true, "a", ""}}, "struct: abi tag in 'X' already mapped"},
      {{"a"}, {{"x", u, true, "", ""}, {"A", u}}, "", {{"a", "A"}}},
      {{"pool_id", "other"}, {{"PoolId", u}, {"Q", u, true, "other", ""}}, "", {{"pool_id", "PoolId"}, {"other", "Q"}}},
      {{"gone"}, {{"Value", u}}, "", {}},
  };
  for (const Case& c : cases) {
    auto r = mapArgNamesToStructFields(c.names, *types::Record("R", c.fields));
    if (c.err.none()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_TRUE(!r && c.err.Matches(r.error())) << ErrText(r) << " want " << c.err;
    }
    if (c.err.none() && r) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(AbiUnpack, Words) {
  struct Case {
    std::string type;
    std::string word;
    AbiValue want;
    utils::testutil::WantError err = {};
  };
  // The last two bytes are 01 ff. Read as uint8 they give 255, so the higher byte is dropped and
  // not reported.
  std::string u8 = std::string(30, '\0') + "\x01\xff";
  std::string i16 = std::string(30, '\0') + "\xff\xfe";
  // The length is passed because the literal holds zero bytes; without it the string would end
  // after the first byte.
  std::string i24 = std::string(29, '\0') + std::string("\x80\x00\x00", 3);
  std::string dirty_addr = std::string(12, '\x55') + Addr().Bytes();
  // Native integers take their low bytes: uint32 reads 0x1234567890 as 0x34567890. Wider integers
  // are read from the whole word and take their sign from its top bit, so int24 with bit 23 set
  // stays positive at 0x800000, and int128 with bit 127 set gives 2^127. A boolean has to be 0 or
  // 1 over all 32 bytes, so a stray byte near the front is an error. The bytes before an address
  // and after a bytes2 are ignored, but the eight after a function value must be zero.
  const Case cases[] = {
      {"uint8", u8, V::U8(255)},
      {"int16", i16, V::I16(-2)},
      {"int24", i24, V::Big(0x800000)},
      {"int256", std::string(32, '\xff'), V::Big(-1)},
      {"uint256", std::string(32, '\xff'), V::Big(MaxUint256)},
      {"int128", W(0).replace(16, 1, "\x80"), V::Big(BigInt(1) << 127)},
      {"int64", std::string(32, '\xff'), V::I64(-1)},
      {"uint32", W(0x1234567890), V::U32(0x34567890)},
      {"bool", W(1), V::Bool(true)},
      {"bool", W(0), V::Bool(false)},
      {"bool", W(2), {}, "abi: improperly encoded boolean value"},
      {"bool", W(1).replace(3, 1, "\x01"), {}, "abi: improperly encoded boolean value"},
      {"address", dirty_addr, V::FromAddress(Addr())},
      {"bytes2", "ab" + std::string(28, '\0') + "zz", V::ByteSeq(types::ByteArray(2), "ab")},
      {"bytes40", std::string(32, 'a'), {}, kErrNotFixedBytesType},
      {"function", std::string(24, '\x02') + std::string(8, '\0'),
       V::ByteSeq(types::ByteArray(24), std::string(24, '\x02'))},
      {"function",
       std::string(31, '\0') + "\x05",
       {},
       "abi: got improperly encoded function type, got [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
       "5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = toNativeValue(0, T(c.type), c.word);
    if (!c.err.none()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(c.err.Matches(got.error())) << got.error() << " want " << c.err;
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << got->Text();
  }
  // Besides the text, the error must compare equal to the shared constant, which callers can test
  // for.
  EXPECT_TRUE(toNativeValue(0, T("bool"), W(2)).error() == errBadBool);
  // MakeType builds the type directly from its kind. A kind the decoder does not handle is
  // reported by its number.
  EXPECT_EQ(ErrText(toNativeValue(0, MakeType(FixedPointTy, 0, "fixed"), W(0))), "abi: unknown type 11");
  EXPECT_EQ(ReadFixedBytes(T("uint8"), W(0)).error(), kErrNotFixedBytesType);
  // The input need not be exactly one word: two bytes are enough for a uint16, and 40 bytes of
  // 0xff still read as -1.
  EXPECT_EQ(ReadInteger(T("uint16"), "\x01\x02"), V::U16(0x102));
  EXPECT_EQ(ReadInteger(T("int256"), std::string(40, '\xff')), V::Big(-1));
  // A hash comes back as its 32 raw bytes, with no number made of them.
  Type hash = MakeType(HashTy, 0, "hash");
  EXPECT_EQ(toNativeValue(0, hash, W(3))->str(), W(3));
}

TEST(AbiUnpack, Bounds) {
  // The types are split at commas, and a text that starts with a parenthesis stands for a tuple of
  // one string.
  struct Case {
    std::string types;
    std::string data;
    std::string err;
  };
  // This is 2^255, far beyond 64 bits. The expected text shows it increased by 32, the end of the
  // length word it would point at, so the sum has to be made without wrapping.
  const std::string big_offset = std::string(1, '\x80') + std::string(31, '\0');
  // The numbers in the texts follow from the layout. W(32) + W(100) has 64 bytes before the
  // content and so requires 64 + 100 = 164. The array of 2^62 elements needs 2^62 * 32 = 2^67
  // bytes, which a 64-bit product would wrap to zero. A tuple offset of 32 in 32 bytes of data is
  // allowed as an offset and leaves nothing to read, while 33 is already past the end. In the last
  // row the static array takes two head words, so four words, 128 bytes, are required.
  const Case cases[] = {
      {"uint256", std::string(16, '\0'), "abi: cannot marshal in to go type: length insufficient 16 require 32"},
      {"string", W(32), "abi: cannot marshal in to go slice: offset 64 would go over slice boundary (len=32)"},
      {"string", W(32) + W(100), "abi: cannot marshal in to go type: length insufficient 64 require 164"},
      {"string", big_offset,
       "abi: cannot marshal in to go slice: offset "
       "57896044618658097711785492504343953926634992332820282019728792003956564820000 would go over slice boundary "
       "(len=32)"},
      {"bytes", W(32) + std::string(1, '\x01') + std::string(31, '\0'),
       "abi: length larger than int64: "
       "452312848583266388373324160190187140051835877600158453279131187530910662720"},
      {"uint256[]", W(32) + W(2) + W(1),
       "abi: cannot marshal in to go array: offset 64 would go over slice boundary (len=32)"},
      {"uint256[]", W(32) + W(100), "abi: cannot marshal in to go type: length insufficient 64 require 164"},
      {"string[2]", W(uint64_t{1} << 40),
       "abi: toGoType offset greater than output length: offset: 1099511627776, len(output): 32"},
      {"uint8[4611686018427387904]", W(0) + W(0),
       "abi: cannot marshal in to go array: offset 147573952589676412928 would go over slice boundary (len=64)"},
      {"(string)", W(32), "abi: cannot marshal in to go type: length insufficient 0 require 32"},
      {"(string)", W(33), "abi: cannot marshal in to go slice: offset 33 would go over slice boundary (len=32)"},
      {"uint256,uint256[2],uint256", W(1) + W(2) + W(3),
       "abi: cannot marshal in to go type: length insufficient 96 require 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    Arguments args;
    // NewType takes tuple components as a list and not from the text, so this case is built by
    // hand.
    if (c.types.starts_with("(")) {
      auto t = NewType("tuple", "", {{"s", "string", "", {}, false}});
      args.push_back(Argument{"", *t, false});
    } else {
      std::stringstream ss(c.types);
      for (std::string part; std::getline(ss, part, ',');) args.push_back(Argument{"", T(part), false});
    }
    EXPECT_EQ(ErrText(args.Unpack(c.data)), c.err);
  }
}

TEST(AbiUnpack, HeadsAfterStaticArraysAndTuples) {
  Arguments args = Args({"uint256[2]", "uint8", "bytes32[0]", "uint16"});
  auto empty = NewType("tuple", "", {});
  // The empty tuple goes in at index 2, after the uint8, which moves bytes32[0] to index 3 and the
  // uint16 to index 4.
  args.insert(args.begin() + 2, Argument{"", *empty, false});
  // The array takes words 1 and 2, the uint8 word 3 and the uint16 word 4. A decoder that counted
  // one word per argument would read the uint8 from word 2.
  auto v = args.Unpack(W(1) + W(2) + W(3) + W(4));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[1], V::U8(3));
  // Values of no head words leave the next value at the same word.
  EXPECT_EQ((*v)[2].Len(), 0u);
  EXPECT_EQ((*v)[3].Len(), 0u);
  EXPECT_EQ((*v)[4], V::U16(4));
}

TEST(AbiUnpack, SharedBlocksCannotOutgrowTheData) {
  // 200 list heads all point at one list of 200 words.
  const uint64_t c = 200, d = 200;
  std::string data = W(32) + W(c);
  // Offsets inside a list count from after its length word, so 32 * 200 = 6400 is the first byte
  // behind the heads. The data is 403 words long, but following all the heads would produce 200 *
  // 200 = 40000 numbers.
  for (uint64_t i = 0; i < c; ++i) data += W(32 * c);
  data += W(d);
  for (uint64_t i = 0; i < d; ++i) data += W(i);
  auto r = Args({"uint256[][]"}).Unpack(data);
  ASSERT_FALSE(r);
  // The decoder has to stop with its own error, since each offset and length taken alone is within
  // bounds.
  EXPECT_TRUE(r.error() == kErrTooManyValues);
  // The same lists laid out one after the other decode.
  std::string flat = W(32) + W(2) + W(64) + W(64 + 32 * (d + 1)) + W(d);
  // The second offset is 64 + 32 * 201 = 6496: two heads, then the first list with its length
  // word. Here 400 numbers come from 406 words, so the limit must not trip.
  for (uint64_t i = 0; i < d; ++i) flat += W(i);
  flat += W(d);
  for (uint64_t i = 0; i < d; ++i) flat += W(i);
  auto ok = Args({"uint256[][]"}).Unpack(flat);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0].Len(), 2u);
  EXPECT_EQ((*ok)[0].elems()[1].Len(), d);
}

TEST(AbiUnpack, ByName) {
  ABI abi = Load(R"([
    {"type":"function","name":"get","outputs":[{"name":"x","type":"uint8"}]},
    {"type":"function","name":"both","outputs":[{"name":"x","type":"uint8"}]},
    {"type":"event","name":"both","inputs":[{"name":"who","type":"address","indexed":true},
      {"name":"x","type":"uint8"}]}
  ])");
  // One byte more than a word. Method output whose length is not a multiple of 32 is refused, and
  // the message repeats the data both raw and as a list of byte values.
  std::string d33 = W(7) + "\x01";
  EXPECT_EQ(ErrText(abi.Unpack("get", d33)),
            "abi: improperly formatted output: " + d33 +
                " - Bytes: [[0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 7 1]]");
  // The event wins over the method and its data is not length-checked.
  auto ev = abi.Unpack("both", W(7));
  ASSERT_TRUE(ev) << ev.error();
  // The indexed input who travels in a topic, so the data holds x alone.
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0], V::U8(7));
  EXPECT_EQ(ErrText(abi.Unpack("get", "")), kErrEmptyData.message());

  std::map<std::string, AbiValue> table;
  // The null map is reported although the data is empty as well, so that check comes first.
  EXPECT_TRUE(abi.UnpackIntoMap(nullptr, "both", "").error() == kErrNilMap);
  ASSERT_TRUE(abi.UnpackIntoMap(&table, "get", W(9)));
  EXPECT_EQ(table.at("x"), V::U8(9));
  // Two arguments are named k and the third has no name. The later k overwrites the earlier one,
  // and the unnamed value is stored under the empty key.
  Arguments dup = Args({"uint8", "uint8", "bool"});
  dup[0].Name = "k";
  dup[1].Name = "k";
  std::map<std::string, AbiValue> dup_table;
  ASSERT_TRUE(dup.UnpackIntoMap(&dup_table, W(1) + W(2) + W(1)));
  EXPECT_EQ(dup_table.at("k"), V::U8(2));
  EXPECT_EQ(dup_table.at(""), V::Bool(true));
  // Works on a copy, as the last input is removed. What remains is indexed and needs no data, so
  // empty input succeeds here, whereas it is an error for get above.
  Arguments only_indexed = abi.Events.at("both").Inputs;
  only_indexed.pop_back();
  EXPECT_TRUE(only_indexed.UnpackIntoMap(&table, ""));
  EXPECT_TRUE(only_indexed.Unpack("")->empty());
}

TEST(AbiUnpack, Revert) {
  // Three bytes are too short to hold a selector, while the selector alone is recognised and then
  // fails for lack of data.
  EXPECT_TRUE(UnpackRevert("\x08\xc3\x79").error() == kErrInvalidData);
  EXPECT_TRUE(UnpackRevert(revertSelector).error() == kErrEmptyData);
  EXPECT_EQ(Hex(revertSelector), "08c379a0");
  // After the selector comes an ordinary encoding of one string: offset 32, length 4 and the
  // padded text.
  auto boom = UnpackRevert(revertSelector + W(32) + W(4) + "boom" + std::string(28, '\0'));
  ASSERT_TRUE(boom) << boom.error();
  EXPECT_EQ(*boom, "boom");
  auto panic = UnpackRevert(Unhex("4e487b71") + W(0x11));
  ASSERT_TRUE(panic);
  // A panic is returned as hex of the whole input: 4 + 32 = 36 bytes give 72 digits.
  EXPECT_EQ(panic->size(), 72u);
  EXPECT_EQ(*panic, "4e487b71" + Hex(W(0x11)));

  ABI abi = Load(
      R"([{"type":"error","name":"Low","inputs":[{"name":"have","type":"uint256"},{"name":"m","type":"string"}]}])");
  const Error& low = abi.Errors.at("Low");
  // The selector of a custom error is the first four bytes of its ID.
  const std::string sel = low.ID.Bytes().substr(0, 4);
  // Offsets count from behind the selector, so the string after two head words is at 64.
  auto v = low.Unpack(sel + W(5) + W(64) + W(2) + "no" + std::string(30, '\0'));
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->Len(), 2u);
  // The fields of the result are references, so the value is reached through target().
  EXPECT_EQ(*v->elems()[0].target(), V::Big(5));
  EXPECT_EQ(*v->elems()[1].target(), V::String("no"));
  // Both another error's selector and data shorter than a selector are refused before any
  // decoding.
  EXPECT_TRUE(low.Unpack(revertSelector + W(5)).error() == kErrInvalidData);
  EXPECT_TRUE(low.Unpack("ab").error() == kErrInvalidData);
}

TEST(AbiUnpack, Topics) {
  ABI abi = Load(R"([{"type":"event","name":"E","inputs":[
    {"name":"s","type":"string","indexed":true},{"name":"n","type":"uint256","indexed":true},
    {"name":"f","type":"function","indexed":true},{"name":"plain","type":"uint8"}]},
    {"type":"event","name":"T","inputs":[{"name":"t","type":"tuple","indexed":true,"components":[{"name":"a","type":"uint8"}]}]}])");
  const Arguments& in = abi.Events.at("E").Inputs;
  // Takes the three indexed inputs and leaves out plain, which has no topic.
  Arguments indexed(in.begin(), in.begin() + 3);
  common::Hash s_topic, n_topic, f_topic;
  s_topic.raw().fill(0xab);
  n_topic.raw()[31] = 42;
  f_topic.raw().fill(0x01);
  // A function value fills the first 24 bytes of its topic, and the last eight have to be zero to
  // be accepted.
  for (size_t i = 24; i < 32; ++i) f_topic.raw()[i] = 0;
  std::map<std::string, AbiValue> got;
  // Collects the values by argument name; the parser itself stores nothing in the map.
  auto setter = [&](const Argument& a, const AbiValue& v) { got[a.Name] = v; };
  ASSERT_TRUE(parseTopicWithSetter(indexed, {s_topic, n_topic, f_topic}, setter));
  // An indexed string is present as a hash alone, so the topic comes back unchanged and the text
  // cannot be recovered.
  EXPECT_EQ(got.at("s").AsHash(), s_topic);
  EXPECT_EQ(got.at("n"), V::Big(42));
  EXPECT_EQ(got.at("f").str(), std::string(24, '\x01'));

  EXPECT_EQ(parseTopicWithSetter(indexed, {s_topic}, setter).error(), kErrTopicCount);
  // Four topics are passed for the four inputs so that the count check succeeds and the input that
  // is not indexed is what fails.
  EXPECT_EQ(parseTopicWithSetter(in, {s_topic, n_topic, f_topic, n_topic}, setter).error(), kErrTopicNotIndexed);
  EXPECT_EQ(parseTopicWithSetter(abi.Events.at("T").Inputs, {s_topic}, setter).error(), kErrTopicTuple);
  // Every byte of this topic is 0xab, or 171, including the last eight, so it is no valid function
  // value.
  Arguments fn(in.begin() + 2, in.begin() + 3);
  EXPECT_TRUE(ErrText(parseTopicWithSetter(fn, {s_topic}, setter))
                  .starts_with("bind: got improperly encoded function type, got [171 171"));
}

// Vectors of an independent encoder (testdata/abi_vectors.py).
std::map<std::string, std::string> Vectors() {
  // The file holds pairs of a name and hex text separated by white space. If it cannot be opened
  // the map stays empty, which the size check in the round-trip test reports.
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(ZELB_SOURCE_DIR) + "/src/zelb_chain/evm/abi/testdata/abi_vectors.txt");
  std::string name, hex;
  while (in >> name >> hex) out[name] = Unhex(hex);
  return out;
}

// Inputs and outputs get the same list, so that Unpack, which reads outputs, can decode what Pack
// wrote from the inputs.
std::string Fn(std::string_view name, std::string_view args) {
  return std::string(R"({"type":"function","name":")") + std::string(name) + R"(","inputs":)" + std::string(args) +
         R"(,"outputs":)" + std::string(args) + "}";
}

TEST(AbiCodec, IndependentVectorsRoundTrip) {
  const auto vectors = Vectors();
  // Ten vectors are used in this test and six in the one for nested tuples. A vector added to the
  // file changes this number.
  ASSERT_EQ(vectors.size(), 16u);
  ABI abi = Load(
      "[" + Fn("baz", R"([{"name":"x","type":"uint32"},{"name":"y","type":"bool"}])") + "," +
      Fn("bar", R"([{"name":"x","type":"bytes3[2]"}])") + "," +
      Fn("sam", R"([{"name":"a","type":"bytes"},{"name":"b","type":"bool"},{"name":"c","type":"uint256[]"}])") + "," +
      Fn("f", R"([{"name":"a","type":"uint256"},{"name":"b","type":"uint32[]"},{"name":"c","type":"bytes10"},)"
              R"({"name":"d","type":"bytes"}])") +
      "," + Fn("g", R"([{"name":"a","type":"uint256[][]"},{"name":"b","type":"string[]"}])") + "," +
      Fn("pairs", R"([{"name":"p","type":"tuple[]","components":[{"name":"id","type":"uint256"},)"
                  R"({"name":"name","type":"string"}]}])") +
      "," + Fn("grid", R"([{"name":"g","type":"uint8[2][]"}])") + "," +
      Fn("head", R"([{"name":"h","type":"tuple","components":[{"name":"who","type":"address"},)"
                 R"({"name":"ok","type":"bool"},{"name":"tag","type":"bytes32"}]},{"name":"n","type":"uint256"},)"
                 R"({"name":"k","type":"bytes32[3]"},{"name":"s","type":"string"}])") +
      "," +
      Fn("nested", R"([{"name":"v","type":"tuple[]","components":[{"name":"n","type":"uint64"},)"
                   R"({"name":"words","type":"string[]"},{"name":"inner","type":"tuple","components":[)"
                   R"({"name":"f","type":"bool"},{"name":"data","type":"bytes"}]}]}])") +
      "," +
      Fn("signed", R"([{"name":"a","type":"int8"},{"name":"b","type":"int256"},{"name":"c","type":"int24"},)"
                   R"({"name":"d","type":"int64"}])") +
      "]");
  // Gives the host type the ABI derives for an input. Record values below are built over these
  // types, so the decoded values can be compared with them directly.
  const auto host = [&](std::string_view m, size_t i) {
    return *abi.Methods.at(std::string(m)).Inputs[i].Type.GetType();
  };
  const auto bigs = [](std::initializer_list<int> xs) {
    ValueList l;
    for (int x : xs) l.push_back(V::Big(x));
    return V::Seq(types::Slice(types::Big()), std::move(l));
  };
  const auto strs = [](std::initializer_list<const char*> xs) {
    ValueList l;
    for (const char* x : xs) l.push_back(V::String(x));
    return V::Seq(types::Slice(types::String()), std::move(l));
  };
  // The input is a slice of tuples, so elem is the record type of one entry.
  const TypeRef pair = host("pairs", 0)->elem;
  const TypeRef hrec = host("head", 0);
  const TypeRef nrec = host("nested", 0)->elem;
  const TypeRef inner = nrec->fields[2].type;
  const TypeRef b3 = types::ByteArray(3);
  const TypeRef b32 = types::ByteArray(32);
  const TypeRef u8x2 = types::Array(types::Uint(8), 2);

  // Each key names a method loaded above and a vector in the file as well. Arrays and slices of
  // bytes are written with ByteSeq, and the literal with a zero byte is given its length.
  const std::map<std::string, ValueList> values = {
      {"baz", {V::U32(69), V::Bool(true)}},
      {"bar", {V::Seq(types::Array(b3, 2), {V::ByteSeq(b3, "abc"), V::ByteSeq(b3, "def")})}},
      {"sam", {V::Bytes("dave"), V::Bool(true), bigs({1, 2, 3})}},
      {"f",
       {V::Big(0x123), V::Seq(types::Slice(types::Uint(32)), {V::U32(0x456), V::U32(0x789)}),
        V::ByteSeq(types::ByteArray(10), "1234567890"), V::Bytes("Hello, world!")}},
      {"g",
       {V::Seq(types::Slice(types::Slice(types::Big())), {bigs({1, 2}), bigs({3})}), strs({"one", "two", "three"})}},
      {"pairs",
       {V::Seq(types::Slice(pair),
               {V::Seq(pair, {V::Big(1), V::String("a")}), V::Seq(pair, {V::Big(2), V::String(Repeat("bc", 20))})})}},
      {"grid",
       {V::Seq(types::Slice(u8x2), {V::ByteSeq(u8x2, "\x01\x02"), V::ByteSeq(u8x2, "\x03\x04"),
                                    V::ByteSeq(u8x2, std::string("\xff\x00", 2))})}},
      {"head",
       {V::Seq(hrec, {V::FromAddress(Addr()), V::Bool(true), V::ByteSeq(b32, std::string(32, '\x11'))}), V::Big(7),
        V::Seq(types::Array(b32, 3),
               {V::ByteSeq(b32, std::string(32, '\x01')), V::ByteSeq(b32, std::string(32, '\x02')),
                V::ByteSeq(b32, std::string(32, '\x03'))}),
        V::String("tail")}},
      {"nested",
       {V::Seq(types::Slice(nrec),
               {V::Seq(nrec, {V::U64(5), strs({"x", "yz"}), V::Seq(inner, {V::Bool(true), V::Bytes("\xde\xad")})}),
                V::Seq(nrec, {V::U64(6), strs({}), V::Seq(inner, {V::Bool(false), V::Bytes("")})})})}},
      {"signed", {V::I8(-1), V::Big(-(BigInt(1) << 200)), V::Big(-5), V::I64(-(int64_t{1} << 62))}},
  };
  for (const auto& [name, vals] : values) {
    SCOPED_TRACE(name);
    auto packed = abi.Pack(name, vals);
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(Hex(*packed), Hex(vectors.at(name)));
    // Pack puts the selector in front and Unpack expects the outputs alone, so the first four
    // bytes are cut off.
    auto back = abi.Unpack(name, packed->substr(4));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), vals.size());
    for (size_t i = 0; i < vals.size(); ++i) {
      // int24 reads back as a big integer whose sign comes from bit 255.
      EXPECT_EQ((*back)[i], vals[i]) << i << ": " << (*back)[i].Text() << " vs " << vals[i].Text();
    }
  }
}

// A value written as a tree of literals over a host type: numbers, texts
// (strings and byte lists), truth values and lists (arrays, slices and
// records alike), so that a table row reads like the encoder's.
struct Lit {
  // The alternative chosen here must be the one Make asks for, because std::get throws on a
  // mismatch.
  std::variant<uint64_t, bool, std::string, std::vector<Lit>> v;
  Lit(uint64_t n) : v(n) {}  // NOLINT: rows read as literals
  // Without this overload a plain 2 would be ambiguous between uint64_t and bool. A negative
  // number would wrap to a huge one, so rows keep to numbers from zero up.
  Lit(int n) : v(static_cast<uint64_t>(n)) {}  // NOLINT
  Lit(bool b) : v(b) {}  // NOLINT
  // Without this overload a text would turn into true, since a pointer converts to bool.
  Lit(const char* s) : v(std::string(s)) {}  // NOLINT
  // Braces prefer this constructor, so {1} is a list of one number and not the number 1. That is
  // how a row writes a tuple with a single field.
  Lit(std::initializer_list<Lit> l) : v(std::vector<Lit>(l)) {}  // NOLINT
};

// Builds the value by walking type and literal together. The type decides how a literal is read:
// the same number becomes a big integer or a uint8 depending on the field it lands in.
AbiValue Make(const TypeRef& t, const Lit& l) {
  switch (t->cat) {
    case Cat::Big: return V::Big(BigInt(std::get<uint64_t>(l.v)));
    case Cat::Uint8:
    case Cat::Uint16:
    case Cat::Uint32:
    case Cat::Uint64: return V::Uint(t->cat, std::get<uint64_t>(l.v));
    case Cat::Bool: return V::Bool(std::get<bool>(l.v));
    case Cat::String: return V::String(std::get<std::string>(l.v));
    case Cat::Slice:
      // A byte slice is written as text; other slices go on to be read as lists.
      if (t->elem->cat == Cat::Uint8) return V::ByteSeq(t, std::get<std::string>(l.v));
      [[fallthrough]];
    case Cat::Array:
    case Cat::Record: {
      const auto& items = std::get<std::vector<Lit>>(l.v);
      ValueList out;
      for (size_t i = 0; i < items.size(); ++i) {
        // Record items take the type of the field at the same position, while array and slice
        // items share one element type. A record's list must not be longer than its fields.
        out.push_back(Make(t->cat == Cat::Record ? t->fields[i].type : t->elem, items[i]));
      }
      return V::Seq(t, std::move(out));
    }
    // A type without a literal form, such as a signed integer, fails the test and yields an empty
    // value.
    default: ADD_FAILURE() << "no literal for " << TypeName(*t); return {};
  }
}

// The same shape under record names of its own, so that copying goes field
// by field.
TypeRef Renamed(const TypeRef& t) {
  switch (t->cat) {
    case Cat::Array: return types::Array(Renamed(t->elem), t->len);
    // Byte slices hold no record and are returned as they are, like the plain types below.
    case Cat::Slice: return t->elem->cat == Cat::Uint8 ? t : types::Slice(Renamed(t->elem));
    case Cat::Record: {
      std::vector<Field> fields;
      // Field names are kept, because the copy pairs fields by name; the record name is what
      // changes.
      for (const Field& f : t->fields) fields.emplace_back(f.name, Renamed(f.type));
      return types::Record("Copy" + t->name, std::move(fields));
    }
    default: return t;
  }
}

// Tuples nested in tuples with fields after them, in fixed arrays and in
// lists, packed and read back against the independent encoder's bytes.
// Packing such a tuple once read a field table freed by the nested one.
TEST(AbiCodec, NestedTuplesMatchTheIndependentEncoder) {
  const auto vectors = Vectors();
  // A tuple with one number, used as a component in two of the cases, each time with another field
  // after it.
  const std::string inner_u = R"({"name":"inner","type":"tuple","components":[{"name":"v","type":"uint256"}]})";
  struct Case {
    const char* name;
    std::string inputs;
    // The outer braces are the argument list. In the first case {{{1}, 2}} is one argument, a
    // tuple whose first field is the tuple {1} and whose second is 2.
    std::vector<Lit> values;
  } cases[] = {
      {"after",
       R"([{"name":"t","type":"tuple","components":[)" + inner_u + R"(,{"name":"w","type":"uint256"}]}])",
       {{{1}, 2}}},
      {"mid",
       R"([{"name":"t","type":"tuple","components":[{"name":"n","type":"uint256"},)"
       R"({"name":"flag","type":"tuple","components":[{"name":"b","type":"bool"}]},{"name":"s","type":"string"}]},)"
       R"({"name":"k","type":"uint8"}])",
       {{7, {true}, "hi"}, 9}},
      {"rows",
       R"([{"name":"r","type":"tuple[]","components":[)" + inner_u + R"(,{"name":"w","type":"uint256"}]}])",
       {{{{1}, 2}, {{3}, 4}, {{5}, 6}}}},
      {"deep",
       R"([{"name":"d","type":"tuple","components":[)"
       R"({"name":"pairs","type":"tuple[2]","components":[{"name":"a","type":"uint8"},{"name":"s","type":"string"}]},)"
       R"({"name":"ok","type":"bool"},)"
       R"({"name":"box","type":"tuple","components":[)"
       R"({"name":"raw","type":"tuple","components":[{"name":"data","type":"bytes"}]},)"
       R"({"name":"c","type":"uint16"}]}]},)"
       R"({"name":"z","type":"uint256"}])",
       {{{{1, "a"}, {2, "bcd"}}, true, {{"\x01\x02\x03"}, 513}}, 77}},
      {"fixed",
       R"([{"name":"f","type":"tuple[2]","components":[{"name":"id","type":"uint64"},)"
       R"({"name":"tags","type":"tuple[]","components":[{"name":"s","type":"string"},{"name":"n","type":"uint8"}]}]},)"
       R"({"name":"e","type":"string"}])",
       {{{1, {{"x", 2}, {"yy", 3}}}, {4, {}}}, "end"}},
      {"statics",
       R"([{"name":"s","type":"tuple[]","components":[)"
       R"({"name":"cells","type":"tuple[2]","components":[{"name":"a","type":"uint8"},)"
       R"({"name":"p","type":"tuple","components":[{"name":"b","type":"bool"},{"name":"c","type":"uint16"}]}]},)"
       R"({"name":"n","type":"uint32"}]}])",
       {{{{{1, {true, 2}}, {3, {false, 4}}}, 5}, {{{6, {true, 7}}, {8, {true, 9}}}, 10}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ABI abi = Load("[" + Fn(c.name, c.inputs) + "]");
    const Method& m = abi.Methods.at(c.name);
    ValueList values;
    // The literals are read against the types of the method's inputs, so a row needs no host types
    // of its own.
    for (size_t i = 0; i < c.values.size(); ++i) values.push_back(Make(*m.Inputs[i].Type.GetType(), c.values[i]));
    auto packed = abi.Pack(c.name, values);
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(Hex(*packed), Hex(vectors.at(c.name)));
    // Decodes the vector and not the bytes packed above, so unpacking is checked against the
    // independent encoder as well.
    auto back = abi.Unpack(c.name, vectors.at(c.name).substr(4));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*back)[i], values[i]) << i << ": " << (*back)[i].Text();
    // Copied field by field into a caller's record of records of other
    // names, one field per output.
    std::vector<Field> fields;
    // The destination fields take the camel-case form of the output names, by which they are
    // paired: t becomes T.
    for (const Argument& out : m.Outputs) fields.emplace_back(ToCamelCase(out.Name), Renamed(*out.Type.GetType()));
    // The target starts as a zero value and is shared with the reference passed below, which lets
    // the decoded values be read from dst afterwards.
    auto dst = std::make_shared<AbiValue>(*AbiValue::Zero(types::Record("Out", std::move(fields))));
    ASSERT_TRUE(abi.UnpackIntoInterface(V::RefTo(dst), c.name, vectors.at(c.name).substr(4)));
    // The copies are records of other types, so they are compared with the originals through their
    // text.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(dst->elems()[i].Text(), values[i].Text()) << i;
  }
}

TEST(AbiCodec, PublishedSamEncoding) {
  // The worked encoding of sam("dave", true, [1,2,3]).
  const std::string want =
      "a5643bf2"
      "0000000000000000000000000000000000000000000000000000000000000060"
      "0000000000000000000000000000000000000000000000000000000000000001"
      "00000000000000000000000000000000000000000000000000000000000000a0"
      "0000000000000000000000000000000000000000000000000000000000000004"
      "6461766500000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000003"
      "0000000000000000000000000000000000000000000000000000000000000001"
      "0000000000000000000000000000000000000000000000000000000000000002"
      "0000000000000000000000000000000000000000000000000000000000000003";
  // Ties the vector file to a value written out here. The head has three words, so "dave" starts
  // at 0x60 = 96. Its length word and one padded word take 64 bytes, which puts the list at 96 +
  // 64 = 160 = 0xa0, with its count of 3 first.
  EXPECT_EQ(Hex(Vectors().at("sam")), want);
}

TEST(AbiCodec, JsonFormUsesRawNames) {
  auto t = NewType("tuple", "", {{"pool_id", "uint8", "", {}, false}, {"who", "address", "", {}, false}});
  ASSERT_TRUE(t);
  // Both components are static, so the tuple is just two words without offsets.
  auto v = toNativeValue(0, *t, W(3) + std::string(12, '\0') + Addr().Bytes());
  ASSERT_TRUE(v) << v.error();
  // The keys are the ABI's own names, pool_id and not PoolId. The small integer is written as a
  // number and the address as a hex string.
  EXPECT_EQ(v->Json(), R"({"pool_id":3,"who":"0x0102030405060708090a0b0c0d0e0f1011121314"})");
}

}  // namespace codec_test
}  // namespace zelb_chain::evm::abi
