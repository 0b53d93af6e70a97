// Reading results, event data, revert data and topics back into values, and
// copying decoded values into caller places. Every offset and length read
// from the data is checked against the block, in 128 bits, before use.
#include <algorithm>

#include <fmt/format.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/abi/internal/words.h"
#include "zelb_chain/evm/common/bytes.h"

namespace zelb_chain::evm::abi {

using internal::Dec;
using internal::u128;

namespace {

// Reads a 32-byte word as an unsigned big-endian number by filling the BigInt's limbs directly.
// The word must hold at least 32 bytes.
BigInt WordBig(std::string_view w) {
  using Limb = boost::multiprecision::limb_type;
  // The copy below puts one 64-bit read into one limb, so a platform with other limb sizes must
  // fail to build rather than give wrong numbers.
  static_assert(sizeof(Limb) == 8);
  uint64_t limbs[4];
  // Limbs run from least to most significant and the word the other way: limb 0 comes from bytes
  // 24 to 31, limb 3 from bytes 0 to 7.
  for (size_t i = 0; i < 4; ++i) limbs[i] = internal::ReadU64(w, 24 - 8 * i);
  size_t n = 4;
  while (n > 0 && limbs[n - 1] == 0) --n;
  if (n <= 1) return BigInt(n ? limbs[0] : 0);
  BigInt v;
  v.backend().resize(static_cast<unsigned>(n), static_cast<unsigned>(n));
  for (size_t i = 0; i < n; ++i) v.backend().limbs()[i] = limbs[i];
  v.backend().normalize();
  return v;
}

std::string ByteList(std::string_view b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(static_cast<uint8_t>(b[i]));
  }
  return s + "]";
}

utils::Error ShortData(size_t len, std::string_view require) {
  return utils::Error(
      fmt::format("abi: cannot marshal in to go type: length insufficient {} require {}", len, require));
}

utils::Error SliceBoundary(std::string_view offset, size_t len) {
  return utils::Error(
      fmt::format("abi: cannot marshal in to go slice: offset {} would go over slice boundary (len={})", offset, len));
}

constexpr u128 kInt64Limit = static_cast<u128>(1) << 63;

// Where the content of a length-prefixed value lies: start is just past the length word, and
// length counts bytes for string and bytes but elements for a slice.
struct Span {
  uint64_t start, length;
};

// Follows the offset in the word at index to a length word and returns the span behind it. With
// offset 32 and length 5, end is 64 and total is 69, so output must hold 69 bytes and the result
// is {64, 5}. The caller must have checked that index + 32 lies within output.
utils::Result<Span> LengthPrefixPointsTo(u128 index, std::string_view output) {
  const std::string_view word = output.substr(static_cast<size_t>(index), 32);
  // The offset is read from the low 8 bytes, so a non-zero byte above them means 2^64 or more,
  // which no output can hold. The message adds 32 to report the same end position as the next
  // check.
  if (!internal::ZeroPrefix(word, 24)) {
    return utils::Fail(SliceBoundary((WordBig(word) + 32).str(), output.size()));
  }
  const u128 end = static_cast<u128>(internal::ReadU64(word, 24)) + 32;
  if (end > output.size()) return utils::Fail(SliceBoundary(Dec(end), output.size()));
  if (end >= kInt64Limit) return utils::Fail(fmt::format("abi offset larger than int64: {}", Dec(end)));
  const std::string_view len_word = output.substr(static_cast<size_t>(end) - 32, 32);
  if (!internal::ZeroPrefix(len_word, 24)) {
    return utils::Fail(fmt::format("abi: length larger than int64: {}", (WordBig(len_word) + BigInt(Dec(end))).str()));
  }
  const uint64_t length = internal::ReadU64(len_word, 24);
  // The sum is made in 128 bits, so a length near 2^64 cannot wrap round and pass the size check.
  const u128 total = end + length;
  if (total >= kInt64Limit) return utils::Fail(fmt::format("abi: length larger than int64: {}", Dec(total)));
  // For a slice this counts one byte per element and is just a first bound; ForEachUnpack then
  // asks for 32 bytes per element.
  if (total > output.size()) return utils::Fail(ShortData(output.size(), Dec(total)));
  return Span{static_cast<uint64_t>(end), length};
}

// Reads the offset of a dynamic tuple, which leads straight to its fields with no length word. An
// offset equal to the size passes and leaves an empty view, where reading a field fails the length
// check in ToNative.
utils::Result<uint64_t> TuplePointsTo(u128 index, std::string_view output) {
  const std::string_view word = output.substr(static_cast<size_t>(index), 32);
  if (!internal::ZeroPrefix(word, 24)) return utils::Fail(SliceBoundary(WordBig(word).str(), output.size()));
  const uint64_t start = internal::ReadU64(word, 24);
  if (start > output.size()) return utils::Fail(SliceBoundary(std::to_string(start), output.size()));
  if (start >= kInt64Limit) return utils::Fail(fmt::format("abi offset larger than int64: {}", start));
  return start;
}

// Values a read may still build. Offsets may point several heads at one
// block; each read of a value takes one unit, and canonical data needs at
// most its word count times the type's nesting depth, so shared blocks
// cannot make the values outgrow the data.
struct Budget {
  u128 left;
};

utils::Result<AbiValue> ToNative(u128 index, const Type& t, std::string_view output, Budget& budget);

// Counts nesting levels for the budget: a plain type gives 1, an array of arrays of plain values
// gives 3, and a tuple gives one more than its deepest field.
int Depth(const Type& t) {
  int d = 0;
  if (t.Elem) d = Depth(*t.Elem);
  for (const auto& e : t.TupleElems) d = std::max(d, Depth(*e));
  return d + 1;
}

// For 96 bytes and depth 2 this allows (3 + 2) * (2 + 1) = 15 reads.
Budget BudgetFor(std::string_view data, int depth) {
  return Budget{(static_cast<u128>(data.size() / 32) + 2) * static_cast<u128>(depth + 1)};
}

// Head words that a static array or tuple takes beyond its first; -1 for
// one of no words (an empty tuple), whose successor reads the same word.
__int128 ExtraWords(const Type& t) {
  if ((t.T == ArrayTy || t.T == TupleTy) && !isDynamicType(t)) return static_cast<__int128>(getTypeSize(t)) / 32 - 1;
  return 0;
}

// The head position of argument k.
u128 HeadIndex(size_t k, __int128 extra) { return static_cast<u128>((static_cast<__int128>(k) + extra) * 32); }

// Reads size elements laid out from start. Offsets inside dynamic elements are resolved against
// output, so callers pass a view that begins at the first element's head.
utils::Result<AbiValue> ForEachUnpack(const Type& t, std::string_view output, u128 start, int64_t size,
                                      Budget& budget) {
  if (size < 0) return utils::Fail(fmt::format("cannot marshal input to array, size is negative ({})", size));
  const u128 need = start + static_cast<u128>(size) * 32;
  if (need > output.size()) {
    return utils::Fail(
        fmt::format("abi: cannot marshal in to go array: offset {} would go over slice boundary (len={})", Dec(need),
                    output.size()));
  }
  if (t.T != SliceTy && t.T != ArrayTy) return utils::Fail(kErrNotSeqType);
  // Refusing the count before reserving space keeps a large length from claiming memory for values
  // the budget would not let be read.
  if (static_cast<u128>(size) > budget.left) return utils::Fail(kErrTooManyValues);
  auto host = t.GetType();
  if (!host) return utils::Fail(host.error());
  const u128 elem_size = static_cast<u128>(getTypeSize(*t.Elem));
  const auto n = static_cast<size_t>(size);
  // Elements whose host type is uint8 are packed into a byte string, though each still takes its
  // own word in the data: 3 elements use 96 bytes and give a 3-byte string.
  if (t.Elem->host() && t.Elem->host()->cat == Cat::Uint8) {
    std::string bytes(n, '\0');
    for (size_t j = 0; j < n; ++j) {
      auto v = ToNative(start + j * elem_size, *t.Elem, output, budget);
      if (!v) return v;
      bytes[j] = static_cast<char>(v->uint_value());
    }
    return AbiValue::ByteSeq(*host, std::move(bytes));
  }
  ValueList elems;
  elems.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    auto v = ToNative(start + j * elem_size, *t.Elem, output, budget);
    if (!v) return v;
    elems.push_back(std::move(*v));
  }
  return AbiValue::Seq(*host, std::move(elems));
}

utils::Result<AbiValue> ForTupleUnpack(const Type& t, std::string_view output, Budget& budget) {
  if (!t.TupleType) return utils::Fail(kErrInvalidType);
  ValueList fields;
  fields.reserve(t.TupleElems.size());
  __int128 extra = 0;
  for (size_t i = 0; i < t.TupleElems.size(); ++i) {
    const Type& elem = *t.TupleElems[i];
    // For a static array of two plain values followed by a bool, the array is read at 0, extra
    // then becomes 1, and the bool is read at (1 + 1) * 32 = 64.
    auto v = ToNative(HeadIndex(i, extra), elem, output, budget);
    if (!v) return v;
    extra += ExtraWords(elem);
    fields.push_back(std::move(*v));
  }
  return AbiValue::Seq(t.TupleType, std::move(fields));
}

// Accepts exactly two words, 0 and 1. A word of 2, or one with a bit set in its first 31 bytes, is
// an error instead of counting as true.
utils::Result<AbiValue> ReadBool(std::string_view word) {
  if (!internal::ZeroPrefix(word, 31)) return utils::Fail(errBadBool);
  switch (word[31]) {
    case 0: return AbiValue::Bool(false);
    case 1: return AbiValue::Bool(true);
    default: return utils::Fail(errBadBool);
  }
}

utils::Result<AbiValue> ReadFunctionType(const Type& t, std::string_view word) {
  if (t.T != FunctionTy) return utils::Fail(kErrNotFunctionType);
  if (!internal::ZeroPrefix(word.substr(24), 8)) {
    return utils::Fail(fmt::format("abi: got improperly encoded function type, got {}", ByteList(word)));
  }
  return AbiValue::ByteSeq(types::ByteArray(24), std::string(word.substr(0, 24)));
}

// Decodes the value of type t whose head word is at index. Offsets are resolved against output, so
// a step into a tuple, slice or array passes a narrower view and starts again at 0. Containers
// come back here through ForEachUnpack and ForTupleUnpack, all drawing on the same budget.
utils::Result<AbiValue> ToNative(u128 index, const Type& t, std::string_view output, Budget& budget) {
  if (index + 32 > output.size()) return utils::Fail(ShortData(output.size(), Dec(index + 32)));
  // Containers take a unit as well as their elements, so a slice of three numbers uses four.
  if (budget.left == 0) return utils::Fail(kErrTooManyValues);
  --budget.left;
  const std::string_view word = output.substr(static_cast<size_t>(index), 32);
  Span span{0, 0};
  if (requiresLengthPrefix(t)) {
    auto s = LengthPrefixPointsTo(index, output);
    if (!s) return utils::Fail(s.error());
    span = *s;
  }
  switch (t.T) {
    case TupleTy:
      if (isDynamicType(t)) {
        auto begin = TuplePointsTo(index, output);
        if (!begin) return utils::Fail(begin.error());
        return ForTupleUnpack(t, output.substr(static_cast<size_t>(*begin)), budget);
      }
      return ForTupleUnpack(t, output.substr(static_cast<size_t>(index)), budget);
    // The view starts after the length word because element offsets count from there. The length
    // was checked to be below 2^63, so the cast cannot turn negative.
    case SliceTy: return ForEachUnpack(t, output.substr(span.start), 0, static_cast<int64_t>(span.length), budget);
    case ArrayTy:
      // With dynamic elements the head holds an offset to the array, and the elements' own offsets
      // count from that place; otherwise the elements lie in line. The count comes from the type,
      // so there is no length word.
      if (isDynamicType(*t.Elem)) {
        const uint64_t offset = internal::ReadU64(word, 24);
        if (offset > output.size()) {
          return utils::Fail(fmt::format("abi: toGoType offset greater than output length: offset: {}, len(output): {}",
                                         offset, output.size()));
        }
        return ForEachUnpack(t, output.substr(offset), 0, t.Size, budget);
      }
      return ForEachUnpack(t, output.substr(static_cast<size_t>(index)), 0, t.Size, budget);
    case StringTy: return AbiValue::String(std::string(output.substr(span.start, span.length)));
    case BytesTy: return AbiValue::Bytes(std::string(output.substr(span.start, span.length)));
    case IntTy:
    case UintTy: return ReadInteger(t, word);
    case BoolTy: return ReadBool(word);
    case AddressTy: return AbiValue::ByteSeq(types::Address(), std::string(word.substr(12)));
    case HashTy: return AbiValue::ByteSeq(types::ByteArray(32), std::string(word));
    case FixedBytesTy: return ReadFixedBytes(t, word);
    case FunctionTy: return ReadFunctionType(t, word);
    default: return utils::Fail(fmt::format("abi: unknown type {}", t.T));
  }
}

const Arguments& RevertArguments() {
  static const Arguments args = [] {
    Arguments a(1);
    a[0].Type = *NewType("string", "", {});
    return a;
  }();
  return args;
}

}  // namespace

// Widths of 8, 16, 32 and 64 become fixed-width numbers, other sizes a BigInt. The fixed widths
// use just the low bytes, so a word of 300 read as unsigned with Size 8 gives 44.
AbiValue ReadInteger(const Type& t, std::string_view word_in) {
  // A word of another length is read as the big-endian number it holds.
  std::string padded;
  std::string_view word = word_in;
  if (word.size() < 32) {
    // word views padded, so padded is declared outside this block to outlive it. The two bytes 01
    // 00 become 30 zero bytes and 01 00, which is 256.
    padded = std::string(32 - word.size(), '\0') + std::string(word);
    word = padded;
  } else if (word.size() > 32) {
    word = word.substr(word.size() - 32);
  }
  const bool is_signed = t.T == IntTy;
  switch (t.Size) {
    case 8:
      return is_signed ? AbiValue::I8(static_cast<int8_t>(word[31])) : AbiValue::U8(static_cast<uint8_t>(word[31]));
    case 16: {
      const auto v = static_cast<uint16_t>((static_cast<uint8_t>(word[30]) << 8) | static_cast<uint8_t>(word[31]));
      return is_signed ? AbiValue::I16(static_cast<int16_t>(v)) : AbiValue::U16(v);
    }
    case 32: {
      const auto v = static_cast<uint32_t>(internal::ReadU64(word, 24));
      return is_signed ? AbiValue::I32(static_cast<int32_t>(v)) : AbiValue::U32(v);
    }
    case 64: {
      const uint64_t v = internal::ReadU64(word, 24);
      return is_signed ? AbiValue::I64(static_cast<int64_t>(v)) : AbiValue::U64(v);
    }
    default: break;
  }
  BigInt v = WordBig(word);
  // Undoes two's complement over the whole word: 2^256 is subtracted when the top bit is set, so a
  // word of all ones gives -1. Narrower signed sizes that get here, such as 24, rely on the word
  // being sign-extended to 256 bits.
  if (is_signed && (static_cast<uint8_t>(word[0]) & 0x80)) v -= MaxUint256 + 1;
  return AbiValue::Big(std::move(v));
}

utils::Result<AbiValue> ReadFixedBytes(const Type& t, std::string_view word) {
  // A width past the word would read outside it.
  if (t.T != FixedBytesTy || t.Size > static_cast<int64_t>(word.size())) {
    return utils::Fail(kErrNotFixedBytesType);
  }
  // Fixed bytes are left-aligned, so a width of 4 takes bytes 0 to 3; what follows in the word is
  // ignored.
  return AbiValue::ByteSeq(types::ByteArray(t.Size), std::string(word.substr(0, static_cast<size_t>(t.Size))));
}

utils::Result<AbiValue> toNativeValue(uint64_t index, const Type& t, std::string_view output) {
  Budget budget = BudgetFor(output, Depth(t));
  return ToNative(index, t, output, budget);
}

Arguments Arguments::NonIndexed() const {
  Arguments out;
  for (const Argument& a : *this) {
    if (!a.Indexed) out.push_back(a);
  }
  return out;
}

utils::Result<ValueList> Arguments::UnpackValues(std::string_view data) const {
  ValueList out;
  out.reserve(size());
  int depth = 0;
  for (const Argument& a : *this) depth = std::max(depth, Depth(a.Type));
  Budget budget = BudgetFor(data, depth);
  __int128 extra = 0;
  size_t k = 0;
  for (const Argument& a : *this) {
    // Indexed arguments have no head word in this data, so they must advance neither k nor extra.
    // With a plain argument, an indexed one and another plain one, the third is read at 32, not
    // 64.
    if (a.Indexed) continue;
    auto v = ToNative(HeadIndex(k, extra), a.Type, data, budget);
    extra += ExtraWords(a.Type);
    if (!v) return utils::Fail(v.error());
    out.push_back(std::move(*v));
    ++k;
  }
  return out;
}

// Empty data is valid just when no argument has to be read from it; otherwise it gets its own
// error rather than a short-data one.
utils::Result<ValueList> Arguments::Unpack(std::string_view data) const {
  if (data.empty()) {
    for (const Argument& a : *this) {
      if (!a.Indexed) return utils::Fail(kErrEmptyData);
    }
    return ValueList();
  }
  return UnpackValues(data);
}

// Decoding is finished before the map is touched, so a failure leaves it as it was.
utils::Status Arguments::UnpackIntoMap(std::map<std::string, AbiValue>* table, std::string_view data) const {
  if (!table) return utils::Fail(kErrNilMap);
  const Arguments args = NonIndexed();
  if (data.empty()) {
    if (!args.empty()) return utils::Fail(kErrEmptyData);
    return {};
  }
  auto values = UnpackValues(data);
  if (!values) return utils::Fail(values.error());
  // Both lists skip indexed arguments in the same order, so position i matches. Where two
  // arguments share a name, the later value replaces the earlier.
  for (size_t i = 0; i < args.size(); ++i) (*table)[args[i].Name] = (*values)[i];
  return {};
}

// Picks a method's outputs or an event's inputs to describe the data. The pointer returned leads
// into this ABI and must not outlive it.
utils::Result<const Arguments*> ABI::getArguments(std::string_view name, std::string_view data) const {
  const Arguments* args = nullptr;
  const std::string key(name);
  if (auto it = Methods.find(key); it != Methods.end()) {
    if (data.size() % 32 != 0) {
      return utils::Fail(fmt::format("abi: improperly formatted output: {} - Bytes: [{}]", data, ByteList(data)));
    }
    args = &it->second.Outputs;
  }
  // Looked up second, so an event wins over a method of the same name, but the method's length
  // check above has already been applied.
  if (auto it = Events.find(key); it != Events.end()) args = &it->second.Inputs;
  if (!args || args->absent) return utils::Fail(fmt::format("abi: could not locate named method or event: {}", name));
  return args;
}

utils::Result<ValueList> ABI::Unpack(std::string_view name, std::string_view data) const {
  auto args = getArguments(name, data);
  if (!args) return utils::Fail(args.error());
  return (*args)->Unpack(data);
}

utils::Status ABI::UnpackIntoInterface(const AbiValue& dst, std::string_view name, std::string_view data) const {
  auto args = getArguments(name, data);
  if (!args) return utils::Fail(args.error());
  auto values = (*args)->Unpack(data);
  if (!values) return utils::Fail(values.error());
  return (*args)->Copy(dst, *values);
}

utils::Status ABI::UnpackIntoMap(std::map<std::string, AbiValue>* table, std::string_view name,
                                 std::string_view data) const {
  auto args = getArguments(name, data);
  if (!args) return utils::Fail(args.error());
  return (*args)->UnpackIntoMap(table, data);
}

// Expects the first four bytes of the error's ID, then its encoded arguments. The arguments may
// differ in type while a slice has one element type, so each is boxed in an Any.
utils::Result<AbiValue> Error::Unpack(std::string_view data) const {
  if (data.size() < 4 || data.substr(0, 4) != std::string_view(reinterpret_cast<const char*>(ID.raw().data()), 4)) {
    return utils::Fail(kErrInvalidData);
  }
  auto values = Inputs.Unpack(data.substr(4));
  if (!values) return utils::Fail(values.error());
  ValueList held;
  held.reserve(values->size());
  for (AbiValue& v : *values) held.push_back(AbiValue::AnyOf(std::move(v)));
  return AbiValue::Seq(types::Slice(types::Any()), std::move(held));
}

// Data under another selector is not an error: all of it, selector included, comes back as hex.
// Success therefore does not prove that the result is a reason text.
utils::Result<std::string> UnpackRevert(std::string_view data) {
  if (data.size() < 4) return utils::Fail(kErrInvalidData);
  if (data.substr(0, 4) != revertSelector) return common::Bytes2Hex(data);
  auto values = RevertArguments().Unpack(data.substr(4));
  if (!values) return utils::Fail(values.error());
  return (*values)[0].str();
}

// Matches topics to fields by position, so a leading signature topic has to be dropped by the
// caller or the counts differ. The setter runs as soon as a topic is decoded; when a later one
// fails, the earlier values have already been handed over.
utils::Status parseTopicWithSetter(const Arguments& fields, const std::vector<common::Hash>& topics,
                                   const std::function<void(const Argument&, const AbiValue&)>& setter) {
  if (fields.size() != topics.size()) return utils::Fail(kErrTopicCount);
  for (size_t i = 0; i < fields.size(); ++i) {
    const Argument& arg = fields[i];
    if (!arg.Indexed) return utils::Fail(kErrTopicNotIndexed);
    const std::string topic = topics[i].Bytes();
    AbiValue value;
    switch (arg.Type.T) {
      case TupleTy: return utils::Fail(kErrTopicTuple);
      // For these types a topic holds a hash of the value, from which the value cannot be
      // recovered, so the hash itself is handed over.
      case StringTy:
      case BytesTy:
      case SliceTy:
      case ArrayTy: value = AbiValue::FromHash(topics[i]); break;
      case FunctionTy:
        if (!internal::ZeroPrefix(std::string_view(topic).substr(24), 8)) {
          return utils::Fail(fmt::format("bind: got improperly encoded function type, got {}", ByteList(topic)));
        }
        value = AbiValue::ByteSeq(types::ByteArray(24), topic.substr(0, 24));
        break;
      default: {
        Budget budget = BudgetFor(topic, Depth(arg.Type));
        auto v = ToNative(0, arg.Type, topic, budget);
        if (!v) return utils::Fail(v.error());
        value = std::move(*v);
      }
    }
    setter(arg, value);
  }
  return {};
}

// ---- copying into caller places --------------------------------------------

namespace {

utils::Error CopyMismatch(const AbiValue& src, const AbiValue& dst) {
  return utils::Error(fmt::format("abi: cannot unmarshal {} in to {}", src.type() ? TypeName(*src.type()) : "<nil>",
                                  dst.type() ? TypeName(*dst.type()) : "<nil>"));
}

// Strips nested Any boxes and stops at an empty one. The result refers into v or what it holds, so
// v must stay alive while it is used.
const AbiValue& UnwrapAny(const AbiValue& v) {
  const AbiValue* p = &v;
  while (p->cat() == Cat::Any && p->target()) p = p->target().get();
  return *p;
}

}  // namespace

// dst can be const because the write goes to what it points at. The path is chosen by size(),
// which counts indexed arguments too: an event with one indexed and one plain argument goes to
// copyTuple although there is a single value.
utils::Status Arguments::Copy(const AbiValue& dst, const ValueList& values) const {
  if (dst.cat() != Cat::Ref && dst.cat() != Cat::Big) {
    return utils::Fail(fmt::format("abi: Unpack(non-pointer {})", dst.type() ? TypeName(*dst.type()) : "<nil>"));
  }
  if (values.empty()) {
    for (const Argument& a : *this) {
      if (!a.Indexed) return utils::Fail(kErrNoValues);
    }
    return {};
  }
  if (size() > 1) return copyTuple(dst, values);
  return copyAtomic(dst, values[0]);
}

// Stores one value. A record as target receives it in its first field, even if the value is itself
// a record.
utils::Status Arguments::copyAtomic(const AbiValue& dst, const AbiValue& value_in) const {
  const AbiValue& value = UnwrapAny(value_in);
  if (dst.cat() == Cat::Big) {
    // A big integer given as the destination is filled where it lives.
    if (!dst.big() || value.cat() != Cat::Big || !value.big()) return utils::Fail(CopyMismatch(value, dst));
    *dst.big() = *value.big();
    return {};
  }
  if (!dst.target()) return utils::Fail(CopyMismatch(value, dst));
  AbiValue& target = *dst.target();
  if (target.cat() == Cat::Record) {
    if (target.elems().empty()) return utils::Fail(CopyMismatch(value, target));
    return Set(Place{&target.elems()[0], true}, value);
  }
  return Set(Place{&target, true}, value);
}

// Spreads values over a record's fields by name, or over a sequence by position. Items are written
// one at a time, so an error part way leaves the earlier ones changed.
utils::Status Arguments::copyTuple(const AbiValue& dst, const ValueList& values) const {
  if (dst.cat() != Cat::Ref || !dst.target()) {
    return utils::Fail(
        fmt::format("abi:[2] cannot unmarshal tuple in to {}", dst.type() ? TypeName(*dst.type()) : "<nil>"));
  }
  AbiValue& value = *dst.target();
  const Arguments args = NonIndexed();
  switch (value.cat()) {
    case Cat::Record: {
      std::vector<std::string> names;
      names.reserve(args.size());
      for (const Argument& a : args) names.push_back(a.Name);
      auto abi2struct = mapArgNamesToStructFields(names, *value.type());
      if (!abi2struct) return utils::Fail(abi2struct.error());
      // Here i counts non-indexed arguments, as values does, while idx is the field's place in the
      // record, so the record may declare its fields in another order.
      for (size_t i = 0; i < args.size(); ++i) {
        auto it = abi2struct->find(args[i].Name);
        const int idx = it == abi2struct->end() ? -1 : value.type()->FieldIndex(it->second);
        if (idx < 0) return utils::Fail(fmt::format("abi: field {} can't be found in the given value", args[i].Name));
        if (i >= values.size()) {
          return utils::Fail(fmt::format("abi: insufficient number of arguments for unpack, want {}, got {}",
                                         args.size(), values.size()));
        }
        if (static_cast<size_t>(idx) >= value.elems().size()) return utils::Fail(CopyMismatch(values[i], value));
        if (auto st = Set(Place{&value.elems()[static_cast<size_t>(idx)], true}, values[i]); !st) return st;
      }
      return {};
    }
    case Cat::Slice:
    case Cat::Array: {
      // A longer target is accepted and its remaining elements keep their content; a shorter one
      // is refused before anything is written.
      if (value.Len() < values.size()) {
        return utils::Fail(
            fmt::format("abi: insufficient number of arguments for unpack, want {}, got {}", size(), value.Len()));
      }
      for (size_t i = 0; i < args.size() && i < values.size(); ++i) {
        if (auto st = SetElemAt(value, i, values[i], true); !st) return st;
      }
      return {};
    }
    default:
      return utils::Fail(
          fmt::format("abi:[2] cannot unmarshal tuple in to {}", value.type() ? TypeName(*value.type()) : "<nil>"));
  }
}

}  // namespace zelb_chain::evm::abi
