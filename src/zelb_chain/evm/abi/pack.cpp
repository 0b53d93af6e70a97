// Packing values into call data: the type check, the head/tail layout of
// lists, arrays and tuples, and the 32-byte element forms.
#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/abi/internal/words.h"
#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/common/math/big.h"

namespace zelb_chain::evm::abi {

using internal::u128;

namespace {

// Follows references and "any" values down to the first plain one. An empty reference is returned
// as it is, for the type check to judge. The result points into the caller's value, so it lives no
// longer than that.
const AbiValue& Indirect(const AbiValue& v) {
  const AbiValue* p = &v;
  while ((p->cat() == Cat::Ref || p->cat() == Cat::Any) && p->target()) p = p->target().get();
  return *p;
}

// Takes the expected type first, although the message prints the given one first.
utils::Error TypeErr(std::string_view expected, std::string_view got) {
  return utils::Error(fmt::format("abi: cannot use {} as type {} as argument", got, expected));
}

// Puts the size in brackets before the kind's name. Lists use this form too, with whatever Size
// their type carries.
std::string FormatSliceString(Cat kind, int64_t size) { return fmt::format("[{}]{}", size, CatName(kind)); }

std::string ValueTypeName(const AbiValue& v) { return v.type() ? TypeName(*v.type()) : "<nil>"; }

bool IsSeqCat(Cat c) { return c == Cat::Array || c == Cat::Slice; }

// The value type of t without copying the cached one.
struct HostView {
  // When this is empty, p points into the type that was looked up, so the view must not outlive
  // that type.
  TypeRef owned;  // set only for types built without a cached value type
  const ValueType* p = nullptr;
};

// Returns the cached value type without taking a share in it. A type without one gets it built
// here, and the view then owns it.
utils::Result<HostView> CachedHost(const Type& t) {
  if (t.host()) return HostView{nullptr, t.host().get()};
  auto h = t.GetType();
  if (!h) return utils::Fail(h.error());
  HostView out{*h, nullptr};
  out.p = out.owned.get();
  return out;
}

// Checks a list or array: first that the value is a sequence, then its length, then its element
// category. Elements are looked at without following references, so a list of references to uint8
// does not pass for uint8[].
utils::Status SliceTypeCheck(const Type& t, const AbiValue& v) {
  auto host = CachedHost(t);
  if (!host) return utils::Fail(host.error());
  // Lists and arrays stand in for each other: a list of three elements may be packed as an array
  // of three.
  if (!IsSeqCat(v.cat())) return utils::Fail(TypeErr(FormatSliceString(host->p->cat, t.Size), ValueTypeName(v)));
  auto elem_host = CachedHost(*t.Elem);
  if (!elem_host) return utils::Fail(elem_host.error());
  const Cat value_elem = v.type()->elem->cat;
  const Cat want_elem = elem_host->p->cat;
  // Only arrays have a length to match: two elements given for uint8[3] fail here, while a list
  // type takes any length.
  if (t.T == ArrayTy && static_cast<int64_t>(v.Len()) != t.Size) {
    return utils::Fail(
        TypeErr(FormatSliceString(want_elem, t.Size), FormatSliceString(value_elem, static_cast<int64_t>(v.Len()))));
  }
  // An empty outer list has no first element to descend into, so it falls through to the
  // comparison of element categories.
  if ((t.Elem->T == SliceTy || t.Elem->T == ArrayTy) && v.Len() > 0) {
    // The other elements are checked when they are packed.
    return v.holds_bytes() ? SliceTypeCheck(*t.Elem, v.Elem(0)) : SliceTypeCheck(*t.Elem, v.elems()[0]);
  }
  if (value_elem != want_elem) return utils::Fail(TypeErr(FormatSliceString(want_elem, t.Size), ValueTypeName(v)));
  return {};
}

// Field positions of a record for a tuple's components, found once per
// record type in one packing call (the types outlive the call). A tuple
// keeps its table while its nested tuples add theirs: a deque keeps the
// entries where they are.
struct PackCtx {
  // Tuple and record are compared by address, so an equal type built a second time gets an entry
  // of its own.
  struct Entry {
    const Type* tuple;
    const ValueType* record;
    std::vector<int> fields;
  };
  std::deque<Entry> maps;
};

// Appends v big-endian: the low half fills bytes 24 to 31, the high half bytes 16 to 23, and the
// rest stay zero. For 2^64 just byte 23 is set, to 1.
void AppendWord(std::string& out, u128 v) {
  char w[32] = {};
  uint64_t lo = static_cast<uint64_t>(v), hi = static_cast<uint64_t>(v >> 64);
  for (int i = 31; i >= 24; --i, lo >>= 8) w[i] = static_cast<char>(lo & 0xff);
  for (int i = 23; i >= 16; --i, hi >>= 8) w[i] = static_cast<char>(hi & 0xff);
  out.append(w, 32);
}

// Overwrites 32 bytes that must already exist; the string is not grown. The whole word is written,
// so earlier contents do not matter.
void PutWordAt(std::string& out, size_t at, u128 v) {
  std::memset(out.data() + at, 0, 16);
  internal::PutU64(out, at + 16, static_cast<uint64_t>(v >> 64));
  internal::PutU64(out, at + 24, static_cast<uint64_t>(v));
}

// Appends a big integer as one word, straight from its limbs when it fits.
void AppendBig(std::string& out, const BigInt& v) {
  using Limb = boost::multiprecision::limb_type;
  // The byte positions below assume eight bytes to a limb.
  static_assert(sizeof(Limb) == 8);
  const auto& be = v.backend();
  // The limbs hold the magnitude without the sign, so a negative number cannot be copied from
  // them. It takes the slower path below, as does a value of more than four limbs.
  if (v.sign() >= 0 && be.size() <= 4) {
    char w[32] = {};
    if (v.sign() > 0) {
      for (size_t i = 0; i < be.size(); ++i) {
        // Limbs run from least to most significant: limb 0 fills bytes 24 to 31 and limb 1 bytes
        // 16 to 23.
        uint64_t limb = be.limbs()[i];
        for (int k = 7; k >= 0; --k, limb >>= 8)
          w[32 - 8 * (i + 1) + static_cast<size_t>(k)] = static_cast<char>(limb & 0xff);
      }
    }
    out.append(w, 32);
    return;
  }
  BigInt copy = v;  // the caller's value stays as it is
  out += common::math::U256Bytes(copy);
}

utils::Status PackNum(const AbiValue& v, std::string& out) {
  switch (v.cat()) {
    case Cat::Int8:
    case Cat::Int16:
    case Cat::Int32:
    case Cat::Int64: {
      const int64_t x = v.int_value();
      // Filling with 0xff extends the sign over the upper 24 bytes: -2 becomes 31 bytes of 0xff
      // and a final 0xfe.
      std::string w(32, x < 0 ? '\xff' : '\0');
      internal::PutU64(w, 24, static_cast<uint64_t>(x));
      out += w;
      return {};
    }
    case Cat::Uint8:
    case Cat::Uint16:
    case Cat::Uint32:
    case Cat::Uint64: AppendWord(out, v.uint_value()); return {};
    case Cat::Big:
      // A big integer value can be without a number, and the type check looks at its category
      // alone.
      if (!v.big()) return utils::Fail(TypeErr("*bigint", "<nil>"));
      AppendBig(out, *v.big());
      return {};
    default: return utils::Fail(kErrFatal);
  }
}

// Writes the length word, the bytes, then zeros up to a full word: "hi" takes 64 bytes in all, and
// an empty string just its length word.
void PackBytesSlice(std::string_view bytes, std::string& out) {
  AppendWord(out, bytes.size());
  out.append(bytes);
  // The outer remainder keeps a length that is already a multiple of 32 from getting a whole word
  // of padding.
  out.append((32 - bytes.size() % 32) % 32, '\0');
}

utils::Status PackElement(const Type& t, const AbiValue& v, std::string& out) {
  switch (t.T) {
    case IntTy:
    case UintTy: return PackNum(v, out);
    case BoolTy: AppendWord(out, v.bool_value() ? 1 : 0); return {};
    case StringTy: PackBytesSlice(v.str(), out); return {};
    case AddressTy:
    case FixedBytesTy:
    case FunctionTy: {
      if (!v.holds_bytes()) return utils::Fail(TypeErr(t.stringKind, ValueTypeName(v)));
      // Values of 32 bytes or more are written as they are.
      const std::string& b = v.str();
      // Addresses are padded in front and the other two kinds behind: a 20-byte address follows 12
      // zeros, while 4 fixed bytes are followed by 28.
      const size_t pad = b.size() < 32 ? 32 - b.size() : 0;
      if (t.T == AddressTy) out.append(pad, '\0');
      out += b;
      if (t.T != AddressTy) out.append(pad, '\0');
      return {};
    }
    case BytesTy:
      // The type check compares only the category, so a list of something other than bytes can get
      // this far.
      if (!v.holds_bytes() || v.type()->elem->cat != Cat::Uint8) {
        return utils::Fail(kErrBytesNotSeq);
      }
      PackBytesSlice(v.str(), out);
      return {};
    default: return utils::Fail(fmt::format("Could not pack element, unknown type: {}", t.T));
  }
}

// Declared ahead because PackBlock and PackInto call each other for nested values.
utils::Status PackInto(const Type& t, const AbiValue& value, std::string& out, PackCtx& ctx);

// Heads in order; a dynamic value's head is its offset from the block start
// (`first_offset` for the first), and its bytes follow all heads.
template <typename Get>
utils::Status PackBlock(size_t n, const Get& get, u128 first_offset, std::string& out, PackCtx& ctx) {
  // The heads of the given values get their room first; a dynamic value's
  // bytes then go straight to the end and a static value's bytes move back
  // into its head, so the block is built in `out` alone.
  constexpr u128 kInPlaceLimit = u128{1} << 26;
  u128 head_len = 0;
  // Adding stops once the limit is passed, since from then on the exact size no longer matters.
  for (size_t i = 0; i < n && head_len <= kInPlaceLimit; ++i) {
    const Type& t = *get(i).first;
    head_len += isDynamicType(t) ? 32 : static_cast<u128>(getTypeSize(t));
  }
  // Offsets start from the caller's figure, not from head_len, because a caller may pass fewer
  // values than it has declared heads.
  u128 offset = first_offset;
  if (head_len > kInPlaceLimit) {
    // Heads too large to set aside (no value can match them): the same
    // layout through a separate tail.
    std::string tail;
    for (size_t i = 0; i < n; ++i) {
      // The pair is held by value, so an element made just for this step stays alive until it is
      // packed.
      const auto [type, value] = get(i);
      if (!isDynamicType(*type)) {
        if (auto st = PackInto(*type, *value, out, ctx); !st) return st;
        continue;
      }
      AppendWord(out, offset);
      const size_t before = tail.size();
      if (auto st = PackInto(*type, *value, tail, ctx); !st) return st;
      offset += tail.size() - before;
    }
    out += tail;
    return {};
  }
  // The string may already hold outer blocks, so positions in it are absolute, while the offsets
  // written count from this block's start.
  size_t head_pos = out.size();
  out.resize(out.size() + static_cast<size_t>(head_len));
  for (size_t i = 0; i < n; ++i) {
    const auto [type, value] = get(i);
    const size_t at = out.size();
    if (isDynamicType(*type)) {
      // For a string "hi" and a uint8 9, the first head gets 64 and the string's 64 bytes go to
      // the end, moving the next offset to 128. The 9 is then packed behind them and moved back
      // into the second head.
      PutWordAt(out, head_pos, offset);
      head_pos += 32;
      if (auto st = PackInto(*type, *value, out, ctx); !st) return st;
      offset += out.size() - at;
      continue;
    }
    if (auto st = PackInto(*type, *value, out, ctx); !st) return st;
    const size_t len = out.size() - at;
    const auto slot = static_cast<size_t>(getTypeSize(*type));
    if (len == slot) {
      // The source lies past the reserved heads, so the two ranges do not overlap. Cutting the
      // string back to its old end then removes the temporary copy.
      std::memcpy(out.data() + head_pos, out.data() + at, len);
      out.resize(at);
    } else {
      // A value written as it is (a fixed byte array wider than a word)
      // takes its own length in the heads.
      std::string bytes = out.substr(at);
      out.resize(at);
      out.replace(head_pos, slot, bytes);
    }
    head_pos += len;
  }
  return {};
}

// Lists for each tuple component the position of its record field: components a and b with a
// record of B and A give 1 and 0. The table is searched first, so the names of a list's tuples are
// matched once and not for each element.
utils::Result<const std::vector<int>*> TupleFields(const Type& t, const ValueType& record, PackCtx& ctx) {
  for (const auto& e : ctx.maps) {
    if (e.tuple == &t && e.record == &record) return &e.fields;
  }
  auto fieldmap = mapArgNamesToStructFields(t.TupleRawNames, record);
  if (!fieldmap) return utils::Fail(fieldmap.error());
  std::vector<int> fields;
  for (const std::string& raw : t.TupleRawNames) {
    // The name map leaves out components that have no field; here that becomes an error, since a
    // tuple cannot be packed with a gap.
    auto it = fieldmap->find(raw);
    const int idx = it == fieldmap->end() ? -1 : record.FieldIndex(it->second);
    if (idx < 0) return utils::Fail(fmt::format("field {} for tuple not found in the given struct", raw));
    fields.push_back(idx);
  }
  ctx.maps.push_back(PackCtx::Entry{&t, &record, std::move(fields)});
  // The caller holds this pointer while nested tuples add entries, which is why existing entries
  // must not move.
  return &ctx.maps.back().fields;
}

// Packs one value after following references and checking its type. A failure can leave part of
// the output behind, so callers discard the string on error.
utils::Status PackInto(const Type& t, const AbiValue& value, std::string& out, PackCtx& ctx) {
  const AbiValue& v = Indirect(value);
  if (auto st = typeCheck(t, v); !st) return st;
  switch (t.T) {
    case SliceTy:
    case ArrayTy: {
      const size_t n = v.Len();
      // Offsets inside the list count from after this length word, so it is written before the
      // block and left out of the offsets. Arrays have their length in the type and write none.
      if (t.T == SliceTy) AppendWord(out, n);
      const Type* elem = t.Elem.get();
      if (v.holds_bytes()) {
        return PackBlock(
            n,
            [&](size_t i) {
              // Elements kept as raw bytes have no value objects to point to, so one is made on
              // demand and owned by the pair. Each byte still takes a whole word: bytes 1 and 2 as
              // uint8[] give the words 2, 1, 2.
              return std::pair{elem, std::make_shared<AbiValue>(v.Elem(i))};
            },
            static_cast<u128>(n) * 32, out, ctx);
      }
      return PackBlock(
          n,
          [&](size_t i) {
            // Offsets are written just for dynamic elements, and those have heads of 32 bytes, so
            // n * 32 is right whenever it is used. Two strings start at 64.
            return std::pair{elem, &v.elems()[i]};
          },
          static_cast<u128>(n) * 32, out, ctx);
    }
    case TupleTy: {
      // The field positions come from the record's type and index its elements, so both must have
      // the same count.
      if (v.elems().size() != v.type()->fields.size()) return utils::Fail(TypeErr(t.stringKind, ValueTypeName(v)));
      auto fields = TupleFields(t, *v.type(), ctx);
      if (!fields) return utils::Fail(fields.error());
      u128 head = 0;
      // A static nested tuple sits in the heads at its full size: a uint256, a tuple of two
      // uint256 and a string make 32 + 64 + 32 = 128, the string's offset.
      for (const auto& e : t.TupleElems) head += static_cast<u128>(getTypeSize(*e));
      return PackBlock(
          t.TupleElems.size(),
          [&](size_t i) {
            return std::pair{t.TupleElems[i].get(), &v.elems()[static_cast<size_t>((**fields)[i])]};
          },
          head, out, ctx);
    }
    default: return PackElement(t, v, out);
  }
}

}  // namespace

// Checks one value against one type. For a tuple this compares the category alone; its fields are
// matched and checked as they are packed.
utils::Status typeCheck(const Type& t, const AbiValue& v) {
  if (t.T == SliceTy || t.T == ArrayTy) return SliceTypeCheck(t, v);
  auto host = CachedHost(t);
  if (!host) return utils::Fail(host.error());
  if (v.absent() || v.cat() != host->p->cat) {
    return utils::Fail(TypeErr(CatName(host->p->cat), v.absent() ? "<nil>" : CatName(v.cat())));
  }
  // The category does not tell lengths apart, so without this a 5-byte value would pass for
  // bytes4.
  if (t.T == FixedBytesTy && static_cast<int64_t>(v.Len()) != t.Size) {
    return utils::Fail(TypeErr(TypeName(*host->p), ValueTypeName(v)));
  }
  return {};
}

// Packs a single value without a leading offset: a string starts with its length word. The field
// table is made anew for each call, because it is keyed by the addresses of types that may be gone
// later.
utils::Result<std::string> pack(const Type& t, const AbiValue& value) {
  std::string out;
  PackCtx ctx;
  if (auto st = PackInto(t, value, out, ctx); !st) return utils::Fail(st.error());
  return out;
}

// Maps argument names to field names in two passes: tagged fields claim their arguments first,
// then the remaining arguments look for a field with their camel-case name. An argument without a
// field is left out of the result, and the caller decides whether that is an error.
utils::Result<std::map<std::string, std::string>> mapArgNamesToStructFields(const std::vector<std::string>& names,
                                                                            const ValueType& record) {
  std::map<std::string, std::string> abi2struct;
  std::map<std::string, std::string, std::less<>> struct2abi;
  for (const Field& f : record.fields) {
    if (f.name.empty()) continue;
    const auto c = static_cast<unsigned char>(f.name[0]);
    // Fields whose names start with a lower-case or non-ASCII letter take no part in the tag pass.
    if (c >= 0x80 || (c >= 'a' && c <= 'z')) continue;
    if (!f.has_abi_tag) continue;
    if (f.abi_tag.empty()) return utils::Fail(fmt::format("struct: abi tag in '{}' is empty", f.name));
    bool found = false;
    for (const std::string& arg : names) {
      if (arg != f.abi_tag) continue;
      // Two fields carrying the same tag would compete for one argument.
      if (abi2struct.contains(arg)) return utils::Fail(fmt::format("struct: abi tag in '{}' already mapped", f.name));
      abi2struct[arg] = f.name;
      struct2abi[f.name] = arg;
      found = true;
    }
    if (!found) return utils::Fail(fmt::format("struct: abi tag '{}' defined but not found in abi", f.abi_tag));
  }
  for (const std::string& arg : names) {
    const std::string field = ToCamelCase(arg);
    if (field.empty()) return utils::Fail(kErrUnderscoredOutput);
    if (auto it = abi2struct.find(arg); it != abi2struct.end()) {
      // The argument is tagged to one field while another, untagged field has its camel-case name.
      // If "foo" is tagged on Bar and the record also has Foo, the choice is ambiguous and
      // refused.
      if (it->second != field && !struct2abi.contains(field) && record.FieldIndex(field) >= 0) {
        return utils::Fail(fmt::format("abi: multiple variables maps to the same abi field '{}'", arg));
      }
      continue;
    }
    // Catches two arguments that become the same field name, and an argument whose field was
    // already claimed by a tag for another.
    if (struct2abi.contains(field)) {
      return utils::Fail(fmt::format("abi: multiple outputs mapping to the same struct field '{}'", field));
    }
    if (record.FieldIndex(field) >= 0) abi2struct[arg] = field;
    // Recorded even when the record has no such field, so a later argument with the same
    // camel-case name is still reported.
    struct2abi[field] = arg;
  }
  return abi2struct;
}

// Takes up to as many values as there are arguments and packs them in order; only a surplus is
// refused here.
utils::Result<std::string> Arguments::PackN(const ValueList& values) const {
  if (values.size() > size()) {
    return utils::Fail(fmt::format("argument count mismatch: got {} for {}", values.size(), size()));
  }
  // Offsets count the heads of all declared arguments.
  u128 head = 0;
  for (const Argument& a : *this) head += static_cast<u128>(getTypeSize(a.Type));
  std::string out;
  // Just a first guess to save reallocations; the string still grows for larger values.
  out.reserve(32 * size() + 256);
  PackCtx ctx;
  auto st = PackBlock(
      values.size(),
      [&](size_t i) {
        return std::pair{&(*this)[i].Type, &values[i]};
      },
      head, out, ctx);
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::string> Arguments::Pack(const ValueList& values) const {
  if (values.size() != size()) {
    return utils::Fail(fmt::format("argument count mismatch: got {} for {}", values.size(), size()));
  }
  return PackN(values);
}

// Skips the exact count that Pack demands, so a shorter value list is accepted.
utils::Result<std::string> Arguments::PackV0(const ValueList& values) const { return PackN(values); }

utils::Result<std::string> ABI::Pack(std::string_view name, const ValueList& values) const {
  // An empty name means the constructor, whose arguments are returned without a method ID in
  // front.
  if (name.empty()) return Constructor.Inputs.Pack(values);
  auto it = Methods.find(std::string(name));
  if (it == Methods.end()) return utils::Fail(fmt::format("method '{}' not found", name));
  auto args = it->second.Inputs.Pack(values);
  if (!args) return args;
  return it->second.ID + *args;
}

utils::Result<std::string> ABI::PackV0(std::string_view name, const ValueList& values) const {
  // The constructor goes through Pack even here, so its argument count must still match exactly.
  if (name.empty()) return Constructor.Inputs.Pack(values);
  auto it = Methods.find(std::string(name));
  if (it == Methods.end()) return utils::Fail(fmt::format("method '{}' not found", name));
  auto args = it->second.Inputs.PackV0(values);
  if (!args) return args;
  return it->second.ID + *args;
}

}  // namespace zelb_chain::evm::abi
