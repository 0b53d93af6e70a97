/*
 * Represents typed values at run time, pairing a shared type descriptor with a payload, and
 * defines how one value is printed, compared, converted or copied into another. Descriptors come
 * from the types functions, and the AbiValue factories attach them to payloads. Sequences of uint8
 * are packed into a string while other sequences and records hold a list of values, so code asks
 * holds_bytes() before choosing between the two. Copying runs through Set, which follows pointers,
 * takes over assignable values whole and otherwise recurses element by element. ConvertType tries
 * direct conversions first and falls back on Set.
 */
#include "zelb_chain/evm/abi/value.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "utils/json_writer.h"
#include "zelb_chain/evm/common/bytes.h"

namespace zelb_chain::evm::abi {

std::string_view CatName(Cat c) {
  switch (c) {
    case Cat::Invalid: return "invalid";
    case Cat::Int8: return "int8";
    case Cat::Int16: return "int16";
    case Cat::Int32: return "int32";
    case Cat::Int64: return "int64";
    case Cat::Uint8: return "uint8";
    case Cat::Uint16: return "uint16";
    case Cat::Uint32: return "uint32";
    case Cat::Uint64: return "uint64";
    case Cat::Big: return "bigint";
    case Cat::Bool: return "bool";
    case Cat::String: return "string";
    case Cat::Array: return "array";
    case Cat::Slice: return "slice";
    case Cat::Record: return "record";
    case Cat::Ref: return "ref";
    case Cat::Any: return "any";
  }
  return "invalid";
}

// Returns the first match, or -1 when no field has the name, so test the result before using it as
// an index.
int ValueType::FieldIndex(std::string_view field_name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == field_name) return static_cast<int>(i);
  }
  return -1;
}

// Compares by structure, so two separately built descriptors can be equal. Names count: Address
// differs from an unnamed array of 20 uint8. The pointer test is a shortcut for shared
// descriptors.
bool SameType(const ValueType& a, const ValueType& b) {
  if (&a == &b) return true;
  if (a.cat != b.cat || a.name != b.name || a.len != b.len || a.fields.size() != b.fields.size()) return false;
  if ((a.elem == nullptr) != (b.elem == nullptr)) return false;
  if (a.elem && !SameType(*a.elem, *b.elem)) return false;
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const Field& x = a.fields[i];
    const Field& y = b.fields[i];
    if (x.name != y.name || x.has_abi_tag != y.has_abi_tag || x.abi_tag != y.abi_tag || x.json_tag != y.json_tag ||
        !SameType(*x.type, *y.type)) {
      return false;
    }
  }
  return true;
}

// A named type prints just its name; others are spelled from their parts, such as [3]uint8 or
// struct{a uint8; b string}.
std::string TypeName(const ValueType& t) {
  if (!t.name.empty()) return t.name;
  switch (t.cat) {
    case Cat::Array: return fmt::format("[{}]{}", t.len, TypeName(*t.elem));
    case Cat::Slice: return "[]" + TypeName(*t.elem);
    case Cat::Ref: return "*" + TypeName(*t.elem);
    case Cat::Big: return "*bigint";
    case Cat::Record: {
      std::string s = "struct{";
      for (size_t i = 0; i < t.fields.size(); ++i) {
        if (i) s += "; ";
        s += t.fields[i].name + " " + TypeName(*t.fields[i].type);
      }
      return s + "}";
    }
    default: return std::string(CatName(t.cat));
  }
}

namespace types {
namespace {
TypeRef Make(Cat c, std::string name = {}, TypeRef elem = nullptr, int64_t len = 0) {
  auto t = std::make_shared<ValueType>();
  t->cat = c;
  t->name = std::move(name);
  t->elem = std::move(elem);
  t->len = len;
  return t;
}
}  // namespace

// Widths other than 8, 16 and 32 fall through to the 64-bit type.
TypeRef Int(int bits) {
  static const TypeRef t8 = Make(Cat::Int8), t16 = Make(Cat::Int16), t32 = Make(Cat::Int32), t64 = Make(Cat::Int64);
  return bits == 8 ? t8 : bits == 16 ? t16 : bits == 32 ? t32 : t64;
}
TypeRef Uint(int bits) {
  static const TypeRef t8 = Make(Cat::Uint8), t16 = Make(Cat::Uint16), t32 = Make(Cat::Uint32), t64 = Make(Cat::Uint64);
  return bits == 8 ? t8 : bits == 16 ? t16 : bits == 32 ? t32 : t64;
}
TypeRef Big() {
  static const TypeRef t = Make(Cat::Big);
  return t;
}
TypeRef Bool() {
  static const TypeRef t = Make(Cat::Bool);
  return t;
}
TypeRef String() {
  static const TypeRef t = Make(Cat::String);
  return t;
}
TypeRef Bytes() {
  static const TypeRef t = Make(Cat::Slice, {}, Uint(8));
  return t;
}
TypeRef Address() {
  static const TypeRef t = Make(Cat::Array, "Address", Uint(8), 20);
  return t;
}
TypeRef Hash() {
  static const TypeRef t = Make(Cat::Array, "Hash", Uint(8), 32);
  return t;
}
// Lengths 24 and 32 reuse one descriptor, while others get a new one on each call, so compare with
// SameType and not by pointer.
TypeRef ByteArray(int64_t n) {
  static const TypeRef t24 = Make(Cat::Array, {}, Uint(8), 24), t32 = Make(Cat::Array, {}, Uint(8), 32);
  if (n == 24) return t24;
  if (n == 32) return t32;
  return Make(Cat::Array, {}, Uint(8), n);
}
TypeRef Any() {
  static const TypeRef t = Make(Cat::Any);
  return t;
}
TypeRef Array(TypeRef elem, int64_t n) { return Make(Cat::Array, {}, std::move(elem), n); }
TypeRef Slice(TypeRef elem) { return Make(Cat::Slice, {}, std::move(elem)); }
TypeRef Ref(TypeRef elem) { return Make(Cat::Ref, {}, std::move(elem)); }
TypeRef Record(std::string name, std::vector<Field> fields) {
  auto t = std::make_shared<ValueType>();
  t->cat = Cat::Record;
  t->name = std::move(name);
  t->fields = std::move(fields);
  return t;
}
}  // namespace types

// The payload is an int64_t for all signed widths, and the inner cast wraps the value to its
// width: 200 as Int8 becomes -56. A Cat not listed gives an Int64.
AbiValue AbiValue::Int(Cat c, int64_t v) {
  switch (c) {
    case Cat::Int8: return AbiValue(types::Int(8), static_cast<int64_t>(static_cast<int8_t>(v)));
    case Cat::Int16: return AbiValue(types::Int(16), static_cast<int64_t>(static_cast<int16_t>(v)));
    case Cat::Int32: return AbiValue(types::Int(32), static_cast<int64_t>(static_cast<int32_t>(v)));
    default: return AbiValue(types::Int(64), v);
  }
}
AbiValue AbiValue::Uint(Cat c, uint64_t v) {
  switch (c) {
    case Cat::Uint8: return AbiValue(types::Uint(8), static_cast<uint64_t>(static_cast<uint8_t>(v)));
    case Cat::Uint16: return AbiValue(types::Uint(16), static_cast<uint64_t>(static_cast<uint16_t>(v)));
    case Cat::Uint32: return AbiValue(types::Uint(32), static_cast<uint64_t>(static_cast<uint32_t>(v)));
    default: return AbiValue(types::Uint(64), v);
  }
}
AbiValue AbiValue::Big(BigInt v) { return AbiValue(types::Big(), std::make_shared<BigInt>(std::move(v))); }
AbiValue AbiValue::BigShared(std::shared_ptr<BigInt> v) { return AbiValue(types::Big(), std::move(v)); }
AbiValue AbiValue::Bool(bool v) { return AbiValue(types::Bool(), v); }
AbiValue AbiValue::String(std::string v) { return AbiValue(types::String(), std::move(v)); }
AbiValue AbiValue::Bytes(std::string v) { return AbiValue(types::Bytes(), std::move(v)); }
AbiValue AbiValue::FromAddress(const common::Address& a) { return AbiValue(types::Address(), a.Bytes()); }
AbiValue AbiValue::FromHash(const common::Hash& h) { return AbiValue(types::Hash(), h.Bytes()); }
// The byte count is not compared with the type, so the caller must pass as many bytes as a
// fixed-size t calls for.
AbiValue AbiValue::ByteSeq(TypeRef t, std::string bytes) { return AbiValue(std::move(t), std::move(bytes)); }
AbiValue AbiValue::Seq(TypeRef t, ValueList elems) { return AbiValue(std::move(t), std::move(elems)); }
// The target must not be null, since its type is read; NullRef covers that case. The type has to
// be taken before target is moved from.
AbiValue AbiValue::RefTo(std::shared_ptr<AbiValue> target) {
  TypeRef t = types::Ref(target->type() ? target->type() : types::Any());
  return AbiValue(std::move(t), std::move(target));
}
AbiValue AbiValue::NullRef(TypeRef elem) { return AbiValue(types::Ref(std::move(elem)), std::shared_ptr<AbiValue>()); }
// An absent value gives an empty box, so testing target() is enough to tell whether an Any made
// here holds something.
AbiValue AbiValue::AnyOf(AbiValue held) {
  std::shared_ptr<AbiValue> box;
  if (!held.absent()) box = std::make_shared<AbiValue>(std::move(held));
  return AbiValue(types::Any(), std::move(box));
}

// Numbers become 0, slices are empty, arrays are filled with zero elements, and Big, Ref and Any
// get null pointers. Because those pointers are null, filling an array with copies of one zero
// element creates no shared state.
utils::Result<AbiValue> AbiValue::Zero(const TypeRef& t, int64_t max_len) {
  switch (t->cat) {
    case Cat::Int8:
    case Cat::Int16:
    case Cat::Int32:
    case Cat::Int64: return AbiValue(t, int64_t{0});
    case Cat::Uint8:
    case Cat::Uint16:
    case Cat::Uint32:
    case Cat::Uint64: return AbiValue(t, uint64_t{0});
    case Cat::Big: return AbiValue(t, std::shared_ptr<BigInt>());
    case Cat::Bool: return AbiValue(t, false);
    case Cat::String: return AbiValue(t, std::string());
    case Cat::Slice:
      if (t->elem->cat == Cat::Uint8) return AbiValue(t, std::string());
      return AbiValue(t, ValueList());
    case Cat::Array: {
      // Checked before the cast to size_t, where a negative length would become huge. The limit
      // applies to each array level by itself, not to their product.
      if (t->len < 0 || t->len > max_len) {
        return utils::Fail(fmt::format("abi: cannot make an array of {} elements", t->len));
      }
      if (t->elem->cat == Cat::Uint8) return AbiValue(t, std::string(static_cast<size_t>(t->len), '\0'));
      auto z = Zero(t->elem, max_len);
      if (!z) return z;
      return AbiValue(t, ValueList(static_cast<size_t>(t->len), *z));
    }
    case Cat::Record: {
      ValueList fields;
      fields.reserve(t->fields.size());
      for (const Field& f : t->fields) {
        auto z = Zero(f.type, max_len);
        if (!z) return z;
        fields.push_back(std::move(*z));
      }
      return AbiValue(t, std::move(fields));
    }
    case Cat::Ref:
    case Cat::Any: return AbiValue(t, std::shared_ptr<AbiValue>());
    case Cat::Invalid: break;
  }
  return AbiValue();
}

size_t AbiValue::Len() const {
  if (holds_bytes()) return str().size();
  if (std::holds_alternative<ValueList>(data_)) return elems().size();
  return 0;
}

// The index is not checked, so callers keep i below Len(). Packed bytes have no stored element; a
// new uint8 value is made, and changing the result does not change the sequence.
AbiValue AbiValue::Elem(size_t i) const {
  if (holds_bytes()) return U8(static_cast<uint8_t>(str()[i]));
  return elems()[i];
}

// For packed bytes v must hold an unsigned number, of which the low 8 bits are kept.
void AbiValue::SetElem(size_t i, AbiValue v) {
  if (holds_bytes()) {
    str()[i] = static_cast<char>(v.uint_value());
    return;
  }
  elems()[i] = std::move(v);
}

// Copies from the front up to the shorter of the two lengths, so 3 bytes fill the first three
// places and a longer payload loses its end.
Address AbiValue::AsAddress() const {
  Address a;
  const std::string& b = str();
  std::copy_n(b.begin(), std::min(b.size(), a.raw().size()), a.raw().begin());
  return a;
}

Hash AbiValue::AsHash() const {
  Hash h;
  const std::string& b = str();
  std::copy_n(b.begin(), std::min(b.size(), h.raw().size()), h.raw().begin());
  return h;
}

// Items are parted by spaces, so a slice of 1, 2 and 3 gives [1 2 3]. Strings are not quoted, a
// Ref puts & before its target, and an Any prints as what it holds.
std::string AbiValue::Text() const {
  if (!type_) return "<nil>";
  switch (type_->cat) {
    case Cat::Int8:
    case Cat::Int16:
    case Cat::Int32:
    case Cat::Int64: return std::to_string(int_value());
    case Cat::Uint8:
    case Cat::Uint16:
    case Cat::Uint32:
    case Cat::Uint64: return std::to_string(uint_value());
    case Cat::Big: return big() ? big()->str() : "<nil>";
    case Cat::Bool: return bool_value() ? "true" : "false";
    case Cat::String: return str();
    case Cat::Array:
    case Cat::Slice:
    case Cat::Record: {
      std::string s = type_->cat == Cat::Record ? "{" : "[";
      if (holds_bytes()) {
        for (size_t i = 0; i < str().size(); ++i) {
          if (i) s += ' ';
          s += std::to_string(static_cast<uint8_t>(str()[i]));
        }
      } else {
        for (size_t i = 0; i < elems().size(); ++i) {
          if (i) s += ' ';
          s += elems()[i].Text();
        }
      }
      return s + (type_->cat == Cat::Record ? "}" : "]");
    }
    case Cat::Ref: return target() ? "&" + target()->Text() : "<nil>";
    case Cat::Any: return target() ? target()->Text() : "<nil>";
    case Cat::Invalid: break;
  }
  return "<nil>";
}

namespace {

void WriteJson(utils::JsonWriter& w, const AbiValue& v) {
  switch (v.cat()) {
    case Cat::Int8:
    case Cat::Int16:
    case Cat::Int32:
    case Cat::Int64: w.Int(v.int_value()); return;
    case Cat::Uint8:
    case Cat::Uint16:
    case Cat::Uint32:
    case Cat::Uint64: w.Uint(v.uint_value()); return;
    case Cat::Big:
      if (v.big()) {
        // Written as a bare number, not a string, so whoever reads the JSON has to cope with
        // integers past 64 bits.
        w.RawValue(v.big()->str());
      } else {
        w.Null();
      }
      return;
    case Cat::Bool: w.Bool(v.bool_value()); return;
    case Cat::String: w.String(v.str()); return;
    case Cat::Array:
    case Cat::Slice:
      if (v.holds_bytes()) {
        w.String("0x" + common::Bytes2Hex(v.str()));
        return;
      }
      w.BeginArray();
      for (const AbiValue& e : v.elems()) WriteJson(w, e);
      w.EndArray();
      return;
    case Cat::Record: {
      w.BeginObject();
      const auto& fields = v.type()->fields;
      // Elements are taken by field position, so a record must hold at least one element per
      // field.
      for (size_t i = 0; i < fields.size(); ++i) {
        w.Key(fields[i].json_tag.empty() ? fields[i].name : fields[i].json_tag);
        WriteJson(w, v.elems()[i]);
      }
      w.EndObject();
      return;
    }
    case Cat::Ref:
    case Cat::Any:
      if (v.target()) {
        WriteJson(w, *v.target());
      } else {
        w.Null();
      }
      return;
    case Cat::Invalid: break;
  }
  w.Null();
}

}  // namespace

std::string AbiValue::Json() const {
  utils::JsonWriter w;
  WriteJson(w, *this);
  return w.Take();
}

// Values of different types are unequal even with the same content. Big, Ref and Any compare what
// they point to, and two null pointers are equal. The last comparison comes back to this operator
// for list elements, so nested values follow the same rules.
bool operator==(const AbiValue& a, const AbiValue& b) {
  if (!a.type_ || !b.type_) return !a.type_ && !b.type_;
  if (!SameType(*a.type_, *b.type_)) return false;
  if (a.cat() == Cat::Big) {
    if (!a.big() || !b.big()) return !a.big() && !b.big();
    return *a.big() == *b.big();
  }
  if (a.cat() == Cat::Ref || a.cat() == Cat::Any) {
    if (!a.target() || !b.target()) return !a.target() && !b.target();
    return *a.target() == *b.target();
  }
  return a.data_ == b.data_;
}

// ---- assignment ------------------------------------------------------------

namespace {

const AbiValue& Unwrap(const AbiValue& v) {
  const AbiValue* p = &v;
  while (p->cat() == Cat::Any && p->target()) p = p->target().get();
  return *p;
}

// Decides whether a value can be taken over whole. Beyond equal types it accepts sequences of the
// same kind, length and element type if at least one is unnamed: a Hash fits an unnamed array of
// 32 uint8, but not another named one.
bool Assignable(const ValueType& src, const ValueType& dst) {
  if (dst.cat == Cat::Any) return true;
  if (SameType(src, dst)) return true;
  if (src.cat != dst.cat || (src.cat != Cat::Array && src.cat != Cat::Slice)) return false;
  if (src.cat == Cat::Array && src.len != dst.len) return false;
  return SameType(*src.elem, *dst.elem) && (src.name.empty() || dst.name.empty());
}

utils::Error CannotUnmarshal(const AbiValue& src, const AbiValue& dst) {
  return utils::Error(fmt::format("abi: cannot unmarshal {} in to {}", src.type() ? TypeName(*src.type()) : "<nil>",
                                  dst.type() ? TypeName(*dst.type()) : "<nil>"));
}

bool IsSeq(Cat c) { return c == Cat::Array || c == Cat::Slice; }

utils::Status SetSlice(Place dst, const AbiValue& src);
utils::Status SetArray(Place dst, const AbiValue& src_in);
utils::Status SetStruct(Place dst, const AbiValue& src);

}  // namespace

// Packed bytes have no AbiValue for a Place to point at, so the byte is lifted into tmp, set there
// and stored back. The caller keeps i in range.
utils::Status SetElemAt(AbiValue& seq, size_t i, const AbiValue& src, bool writable) {
  if (seq.holds_bytes()) {
    AbiValue tmp = seq.Elem(i);
    if (auto st = Set(Place{&tmp, writable}, src); !st) return st;
    if (tmp.cat() != Cat::Uint8) return utils::Fail(CannotUnmarshal(src, tmp));
    seq.SetElem(i, std::move(tmp));
    return {};
  }
  return Set(Place{&seq.elems()[i], writable}, src);
}

namespace {

// Builds the new slice aside and moves it into the place at the end, so an element that fails
// leaves the destination unchanged.
utils::Status SetSlice(Place dst, const AbiValue& src) {
  const TypeRef& t = dst.value->type();
  const size_t n = src.Len();
  AbiValue out;
  if (t->elem->cat == Cat::Uint8 && src.holds_bytes() && src.type()->elem->cat == Cat::Uint8) {
    out = AbiValue::ByteSeq(t, src.str());
  } else {
    auto zero = AbiValue::Zero(t);
    if (!zero) return utils::Fail(zero.error());
    out = std::move(*zero);
    if (out.holds_bytes()) {
      out.str().assign(n, '\0');
    } else {
      // Set needs a typed destination, so n zero elements are made before the loop fills them.
      auto ez = AbiValue::Zero(t->elem);
      if (!ez) return utils::Fail(ez.error());
      out.elems().assign(n, *ez);
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto st = SetElemAt(out, i, src.Elem(i), true); !st) return st;
    }
  }
  *dst.value = std::move(out);
  return {};
}

// A shorter source leaves zeros after it and a longer one is cut: 1, 2, 3 into four places gives
// 1, 2, 3, 0, and into two gives 1, 2. The old content is replaced at the end.
utils::Status SetArray(Place dst, const AbiValue& src_in) {
  const AbiValue* src = &src_in;
  // Follows Ref links to a value that is not a Ref and starts over in Set, where that value may be
  // assignable directly. A null link is an error.
  if (src->cat() == Cat::Ref) {
    while (src->cat() == Cat::Ref && src->target()) src = src->target().get();
    if (src->cat() == Cat::Ref) return utils::Fail(CannotUnmarshal(src_in, *dst.value));
    return Set(dst, *src);
  }
  if (!IsSeq(src->cat())) return utils::Fail(CannotUnmarshal(*src, *dst.value));
  const TypeRef& t = dst.value->type();
  auto zero = AbiValue::Zero(t, INT64_MAX);
  if (!zero) return utils::Fail(zero.error());
  AbiValue out = std::move(*zero);
  const size_t n = std::min(src->Len(), out.Len());
  for (size_t i = 0; i < n; ++i) {
    if (auto st = SetElemAt(out, i, src->Elem(i), true); !st) return st;
  }
  // Tested after the elements, so an element mismatch is reported ahead of the place not being
  // writable.
  if (!dst.writable) return utils::Fail(kErrArrayNotSettable);
  *dst.value = std::move(out);
  return {};
}

// Fields are matched by position, not by name. They are set one by one in the destination, so a
// failure leaves earlier fields changed; fields beyond the source's count keep their content.
utils::Status SetStruct(Place dst, const AbiValue& src) {
  if (src.cat() != Cat::Record) return utils::Fail(CannotUnmarshal(src, *dst.value));
  AbiValue& d = *dst.value;
  for (size_t i = 0; i < src.elems().size(); ++i) {
    const AbiValue& sf = src.elems()[i];
    if (i >= d.elems().size() || i >= d.type()->fields.size()) {
      return utils::Fail(fmt::format("Could not find src field: {} value: {} in destination",
                                     sf.type() ? TypeName(*sf.type()) : "<nil>", sf.Text()));
    }
    if (auto st = Set(Place{&d.elems()[i], dst.writable}, sf); !st) return st;
  }
  return {};
}

}  // namespace

// The rules are tried in order: follow pointers, take the value over whole, then go element by
// element. An absent value on either side is an error.
utils::Status Set(Place dst, const AbiValue& src_in) {
  const AbiValue& src = Unwrap(src_in);
  AbiValue& d = *dst.value;
  if (src.absent() || d.absent()) return utils::Fail(CannotUnmarshal(src, d));
  const Cat dc = d.cat();
  // A Ref inside an Any is written through, not replaced. The place is marked not writable, but
  // the next call follows the Ref, whose target is writable again.
  if (dc == Cat::Any && d.target() && d.target()->cat() == Cat::Ref) return Set(Place{d.target().get(), false}, src);
  if (dc == Cat::Ref) {
    if (!d.target()) return utils::Fail(CannotUnmarshal(src, d));
    return Set(Place{d.target().get(), true}, src);
  }
  // This has to come after the Ref steps; before them, a Ref of the source's own type would be
  // replaced instead of written through.
  if (dst.writable && Assignable(*src.type(), *d.type())) {
    if (dc == Cat::Any) {
      d = AbiValue::AnyOf(src);
    } else {
      // The place keeps its own type (a named array stays named).
      d = src.WithType(d.type());
    }
    return {};
  }
  if (dc == Cat::Slice && src.cat() == Cat::Slice && dst.writable) return SetSlice(dst, src);
  // Arrays and records go on even when the place is not writable: SetArray refuses at its end,
  // while SetStruct can still fill fields that are Refs.
  if (dc == Cat::Array) return SetArray(dst, src);
  if (dc == Cat::Record) return SetStruct(dst, src);
  return utils::Fail(CannotUnmarshal(src, d));
}

namespace {

// Relies on Cat listing Int8 to Int64 as an unbroken run; another enumerator put between them
// would count as signed.
bool IsSigned(Cat c) { return c >= Cat::Int8 && c <= Cat::Int64; }
bool IsUnsigned(Cat c) { return c >= Cat::Uint8 && c <= Cat::Uint64; }
bool IsNum(Cat c) { return IsSigned(c) || IsUnsigned(c); }

// The conversions of the host: identity, between numbers, between texts and
// byte lists, between sequences of one element type, and between records of
// the same field names and types. nullopt: no conversion applies.
std::optional<utils::Result<AbiValue>> Convert(const AbiValue& v, const TypeRef& to) {
  const ValueType& from = *v.type();
  if (SameType(from, *to)) return utils::Result<AbiValue>(v);
  if (IsNum(from.cat) && IsNum(to->cat)) {
    // Numbers pass through a 64-bit pattern, sign-extended from signed sources, and are then cut
    // to the target's width: an int8 of -1 becomes a uint16 of 65535.
    const uint64_t bits = IsSigned(from.cat) ? static_cast<uint64_t>(v.int_value()) : v.uint_value();
    if (IsSigned(to->cat)) return utils::Result<AbiValue>(AbiValue::Int(to->cat, static_cast<int64_t>(bits)));
    return utils::Result<AbiValue>(AbiValue::Uint(to->cat, bits));
  }
  const bool from_bytes = from.cat == Cat::Slice && from.elem->cat == Cat::Uint8;
  const bool to_bytes = to->cat == Cat::Slice && to->elem->cat == Cat::Uint8;
  if ((from.cat == Cat::String && (to_bytes || to->cat == Cat::String)) || (from_bytes && to->cat == Cat::String)) {
    if (to->cat == Cat::String) return utils::Result<AbiValue>(AbiValue::String(v.str()));
    return utils::Result<AbiValue>(AbiValue::ByteSeq(to, v.str()));
  }
  if (IsSeq(from.cat) && IsSeq(to->cat) && SameType(*from.elem, *to->elem)) {
    // Gives no conversion rather than an error, so ConvertType goes on to try Set.
    if (from.cat == Cat::Array && to->cat == Cat::Array && from.len != to->len) return std::nullopt;
    if (from.cat == Cat::Array && to->cat == Cat::Slice) return std::nullopt;
    if (from.cat == Cat::Slice && to->cat == Cat::Array) {
      // Too short a slice is a definite error that ConvertType returns at once, while a longer one
      // is cut: five elements into an array of three keep the first three.
      if (v.Len() < static_cast<uint64_t>(to->len)) {
        return utils::Result<AbiValue>(utils::Fail(
            fmt::format("abi: cannot convert {} of length {} to {}", TypeName(from), v.Len(), TypeName(*to))));
      }
      if (v.holds_bytes()) {
        return utils::Result<AbiValue>(AbiValue::ByteSeq(to, v.str().substr(0, static_cast<size_t>(to->len))));
      }
      ValueList e(v.elems().begin(), v.elems().begin() + to->len);
      return utils::Result<AbiValue>(AbiValue::Seq(to, std::move(e)));
    }
    if (v.holds_bytes()) return utils::Result<AbiValue>(AbiValue::ByteSeq(to, v.str()));
    return utils::Result<AbiValue>(AbiValue::Seq(to, v.elems()));
  }
  if (from.cat == Cat::Record && to->cat == Cat::Record && from.fields.size() == to->fields.size()) {
    for (size_t i = 0; i < from.fields.size(); ++i) {
      // Names and types must agree in order. The tags of these fields are not compared, though
      // those inside nested record types are, through SameType.
      if (from.fields[i].name != to->fields[i].name || !SameType(*from.fields[i].type, *to->fields[i].type)) {
        return std::nullopt;
      }
    }
    return utils::Result<AbiValue>(AbiValue::Seq(to, v.elems()));
  }
  return std::nullopt;
}

}  // namespace

// When Convert applies, the prototype gives just its type and its content is ignored. Otherwise a
// copy of it is filled by Set, and what it holds matters.
utils::Result<AbiValue> ConvertType(const AbiValue& v_in, const AbiValue& prototype) {
  const AbiValue& v = Unwrap(v_in);
  if (v.absent() || prototype.absent()) return utils::Fail(CannotUnmarshal(v, prototype));
  if (auto c = Convert(v, prototype.type())) return std::move(*c);
  AbiValue proto = prototype;
  // The copy is not writable at its top level, so a plain number as prototype is refused here,
  // while one that is a Ref with a target can be written through.
  if (auto st = Set(Place{&proto, false}, v); !st) return utils::Fail(st.error());
  return proto;
}

}  // namespace zelb_chain::evm::abi
