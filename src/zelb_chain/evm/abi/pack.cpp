// Packing values into call data: the type check, the head/tail layout of
// lists, arrays and tuples, and the 32-byte element forms.
#include <fmt/format.h>
#include <set>

#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/abi/internal/words.h"
#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/common/math/big.h"

namespace zelb_chain::evm::abi {

using internal::u128;

namespace {

const AbiValue& Indirect(const AbiValue& v) {
  const AbiValue* p = &v;
  while ((p->cat() == Cat::Ref || p->cat() == Cat::Any) && p->target()) p = p->target().get();
  return *p;
}

utils::Error TypeErr(std::string_view expected, std::string_view got) {
  return utils::Error(fmt::format("abi: cannot use {} as type {} as argument", got, expected));
}

std::string FormatSliceString(Cat kind, int64_t size) { return fmt::format("[{}]{}", size, CatName(kind)); }

std::string ValueTypeName(const AbiValue& v) { return v.type() ? TypeName(*v.type()) : "<nil>"; }

bool IsSeqCat(Cat c) { return c == Cat::Array || c == Cat::Slice; }

utils::Status SliceTypeCheck(const Type& t, const AbiValue& v) {
  auto host = t.GetType();
  if (!host) return utils::Fail(host.error());
  if (!IsSeqCat(v.cat())) return utils::Fail(TypeErr(FormatSliceString((*host)->cat, t.Size), ValueTypeName(v)));
  auto elem_host = t.Elem->GetType();
  if (!elem_host) return utils::Fail(elem_host.error());
  const Cat value_elem = v.type()->elem->cat;
  if (t.T == ArrayTy && static_cast<int64_t>(v.Len()) != t.Size) {
    return utils::Fail(TypeErr(FormatSliceString((*elem_host)->cat, t.Size),
                               FormatSliceString(value_elem, static_cast<int64_t>(v.Len()))));
  }
  if ((t.Elem->T == SliceTy || t.Elem->T == ArrayTy) && v.Len() > 0) return SliceTypeCheck(*t.Elem, v.Elem(0));
  if (value_elem != (*elem_host)->cat) {
    return utils::Fail(TypeErr(FormatSliceString((*elem_host)->cat, t.Size), ValueTypeName(v)));
  }
  return {};
}

utils::Result<std::string> PackNum(const AbiValue& v) {
  switch (v.cat()) {
    case Cat::Int8:
    case Cat::Int16:
    case Cat::Int32:
    case Cat::Int64: {
      const int64_t x = v.int_value();
      std::string w(32, x < 0 ? '\xff' : '\0');
      internal::PutU64(w, 24, static_cast<uint64_t>(x));
      return w;
    }
    case Cat::Uint8:
    case Cat::Uint16:
    case Cat::Uint32:
    case Cat::Uint64: return internal::Word(v.uint_value());
    case Cat::Big: {
      if (!v.big()) return utils::Fail(TypeErr("*bigint", "<nil>"));
      BigInt copy = *v.big();
      return common::math::U256Bytes(copy);
    }
    default: return utils::Fail("abi: fatal error");
  }
}

std::string PackBytesSlice(std::string_view bytes, size_t l) {
  std::string out = internal::Word(static_cast<u128>(l));
  out.append(bytes);
  out.append((32 - l % 32) % 32, '\0');
  return out;
}

utils::Result<std::string> PackElement(const Type& t, const AbiValue& v) {
  switch (t.T) {
    case IntTy:
    case UintTy: return PackNum(v);
    case BoolTy: return internal::Word(v.bool_value() ? 1 : 0);
    case StringTy: return PackBytesSlice(v.str(), v.str().size());
    case AddressTy:
    case FixedBytesTy:
    case FunctionTy: {
      if (!v.holds_bytes()) return utils::Fail(TypeErr(t.stringKind, ValueTypeName(v)));
      if (t.T == AddressTy) return common::LeftPadBytes(v.str(), 32);
      return common::RightPadBytes(v.str(), 32);
    }
    case BytesTy:
      if (!v.holds_bytes() || v.type()->elem->cat != Cat::Uint8) {
        return utils::Fail("Bytes type is neither slice nor array");
      }
      return PackBytesSlice(v.str(), v.str().size());
    default: return utils::Fail(fmt::format("Could not pack element, unknown type: {}", t.T));
  }
}

}  // namespace

utils::Status typeCheck(const Type& t, const AbiValue& v) {
  if (t.T == SliceTy || t.T == ArrayTy) return SliceTypeCheck(t, v);
  auto host = t.GetType();
  if (!host) return utils::Fail(host.error());
  if (v.absent() || v.cat() != (*host)->cat) {
    return utils::Fail(TypeErr(CatName((*host)->cat), v.absent() ? "<nil>" : CatName(v.cat())));
  }
  if (t.T == FixedBytesTy && static_cast<int64_t>(v.Len()) != t.Size) {
    return utils::Fail(TypeErr(TypeName(**host), ValueTypeName(v)));
  }
  return {};
}

utils::Result<std::string> pack(const Type& t, const AbiValue& value) {
  const AbiValue& v = Indirect(value);
  if (auto st = typeCheck(t, v); !st) return utils::Fail(st.error());
  switch (t.T) {
    case SliceTy:
    case ArrayTy: {
      std::string ret;
      const size_t n = v.Len();
      if (t.T == SliceTy) ret = internal::Word(static_cast<u128>(n));
      const bool offset_req = isDynamicType(*t.Elem);
      u128 offset = offset_req ? static_cast<u128>(n) * 32 : 0;
      std::string tail;
      const bool bytes = v.holds_bytes();
      for (size_t i = 0; i < n; ++i) {
        auto val = bytes ? pack(*t.Elem, v.Elem(i)) : pack(*t.Elem, v.elems()[i]);
        if (!val) return val;
        if (!offset_req) {
          ret += *val;
          continue;
        }
        ret += internal::Word(offset);
        offset += val->size();
        tail += *val;
      }
      return ret + tail;
    }
    case TupleTy: {
      auto fieldmap = mapArgNamesToStructFields(t.TupleRawNames, *v.type());
      if (!fieldmap) return utils::Fail(fieldmap.error());
      u128 offset = 0;
      for (const auto& e : t.TupleElems) offset += static_cast<u128>(getTypeSize(*e));
      std::string ret, tail;
      for (size_t i = 0; i < t.TupleElems.size(); ++i) {
        const Type& elem = *t.TupleElems[i];
        auto it = fieldmap->find(t.TupleRawNames[i]);
        const int idx = it == fieldmap->end() ? -1 : v.type()->FieldIndex(it->second);
        if (idx < 0) {
          return utils::Fail(fmt::format("field {} for tuple not found in the given struct", t.TupleRawNames[i]));
        }
        auto val = pack(elem, v.elems()[static_cast<size_t>(idx)]);
        if (!val) return val;
        if (isDynamicType(elem)) {
          ret += internal::Word(offset);
          tail += *val;
          offset += val->size();
        } else {
          ret += *val;
        }
      }
      return ret + tail;
    }
    default: return PackElement(t, v);
  }
}

utils::Result<std::map<std::string, std::string>> mapArgNamesToStructFields(const std::vector<std::string>& names,
                                                                            const ValueType& record) {
  std::map<std::string, std::string> abi2struct;
  std::map<std::string, std::string, std::less<>> struct2abi;
  for (const Field& f : record.fields) {
    if (f.name.empty()) continue;
    const auto c = static_cast<unsigned char>(f.name[0]);
    if (c >= 0x80 || (c >= 'a' && c <= 'z')) continue;
    if (!f.has_abi_tag) continue;
    if (f.abi_tag.empty()) return utils::Fail(fmt::format("struct: abi tag in '{}' is empty", f.name));
    bool found = false;
    for (const std::string& arg : names) {
      if (arg != f.abi_tag) continue;
      if (abi2struct.contains(arg)) return utils::Fail(fmt::format("struct: abi tag in '{}' already mapped", f.name));
      abi2struct[arg] = f.name;
      struct2abi[f.name] = arg;
      found = true;
    }
    if (!found) return utils::Fail(fmt::format("struct: abi tag '{}' defined but not found in abi", f.abi_tag));
  }
  for (const std::string& arg : names) {
    const std::string field = ToCamelCase(arg);
    if (field.empty()) return utils::Fail("abi: purely underscored output cannot unpack to struct");
    if (auto it = abi2struct.find(arg); it != abi2struct.end()) {
      if (it->second != field && !struct2abi.contains(field) && record.FieldIndex(field) >= 0) {
        return utils::Fail(fmt::format("abi: multiple variables maps to the same abi field '{}'", arg));
      }
      continue;
    }
    if (struct2abi.contains(field)) {
      return utils::Fail(fmt::format("abi: multiple outputs mapping to the same struct field '{}'", field));
    }
    if (record.FieldIndex(field) >= 0) abi2struct[arg] = field;
    struct2abi[field] = arg;
  }
  return abi2struct;
}

utils::Result<std::string> Arguments::PackN(const ValueList& values) const {
  if (values.size() > size()) {
    return utils::Fail(fmt::format("argument count mismatch: got {} for {}", values.size(), size()));
  }
  u128 offset = 0;
  for (const Argument& a : *this) offset += static_cast<u128>(getTypeSize(a.Type));
  std::string ret, tail;
  for (size_t i = 0; i < values.size(); ++i) {
    const Type& t = (*this)[i].Type;
    auto packed = pack(t, values[i]);
    if (!packed) return packed;
    if (isDynamicType(t)) {
      ret += internal::Word(offset);
      offset += packed->size();
      tail += *packed;
    } else {
      ret += *packed;
    }
  }
  return ret + tail;
}

utils::Result<std::string> Arguments::Pack(const ValueList& values) const {
  if (values.size() != size()) {
    return utils::Fail(fmt::format("argument count mismatch: got {} for {}", values.size(), size()));
  }
  return PackN(values);
}

utils::Result<std::string> Arguments::PackV0(const ValueList& values) const { return PackN(values); }

utils::Result<std::string> ABI::Pack(std::string_view name, const ValueList& values) const {
  if (name.empty()) return Constructor.Inputs.Pack(values);
  auto it = Methods.find(std::string(name));
  if (it == Methods.end()) return utils::Fail(fmt::format("method '{}' not found", name));
  auto args = it->second.Inputs.Pack(values);
  if (!args) return args;
  return it->second.ID + *args;
}

utils::Result<std::string> ABI::PackV0(std::string_view name, const ValueList& values) const {
  if (name.empty()) return Constructor.Inputs.Pack(values);
  auto it = Methods.find(std::string(name));
  if (it == Methods.end()) return utils::Fail(fmt::format("method '{}' not found", name));
  auto args = it->second.Inputs.PackV0(values);
  if (!args) return args;
  return it->second.ID + *args;
}

}  // namespace zelb_chain::evm::abi
