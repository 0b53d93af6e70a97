/*
 * Names ABI types for the bindings by walking arrays, slices and tuples down to one function for
 * the plain types. The functions in the unnamed namespace are reached from outside through the
 * Lang tables at the end. BindStructType adds the records it meets to the caller's StructMap,
 * while BindType and BindTopicType look them up there, so a type holding a tuple has to go through
 * BindStructType with the same map first.
 */
#include "zelb_chain/evm/abi/bind/bind.h"

#include <set>

#include <fmt/format.h>

namespace zelb_chain::evm::abi::bind {

namespace {

// Width of the leftmost "(u)?int([0-9]*)" in s, with its "u".
std::string BindIntName(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    std::string_view u;
    size_t q = p;
    if (s.substr(p).starts_with("uint")) {
      u = "u";
      q = p + 4;
    } else if (s.substr(p).starts_with("int")) {
      q = p + 3;
    } else {
      continue;
    }
    size_t e = q;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    const std::string_view width = s.substr(q, e - q);
    // Four widths have a native type. uint24, int256 and a bare int, whose width is empty, fall
    // through to the big integer.
    if (width == "8" || width == "16" || width == "32" || width == "64") return fmt::format("{}int{}", u, width);
    return "*big.Int";
  }
  return "*big.Int";
}

std::string BindBasicType(const abi::Type& kind) {
  switch (kind.T) {
    case AddressTy: return "common.Address";
    case IntTy:
    case UintTy: return BindIntName(kind.stringKind);
    case FixedBytesTy: return fmt::format("[{}]byte", kind.Size);
    case BytesTy: return "[]byte";
    case FunctionTy: return "[24]byte";
    default: return kind.stringKind;
  }
}

std::string BindType(const abi::Type& kind, StructMap& structs) {
  switch (kind.T) {
    case TupleTy: {
      // The key is built as in BindStructType. A tuple not registered yet gets an empty name, so a
      // slice of it would come out as a bare [].
      auto it = structs.find(kind.TupleRawName + kind.stringKind);
      return it == structs.end() ? std::string() : it->second->Name;
    }
    // The outer dimension is written first, the reverse of the ABI text: uint16[3][] is a slice of
    // arrays and becomes [][3]uint16.
    case ArrayTy: return fmt::format("[{}]", kind.Size) + BindType(*kind.Elem, structs);
    case SliceTy: return "[]" + BindType(*kind.Elem, structs);
    default: return BindBasicType(kind);
  }
}

std::string BindTopicType(const abi::Type& kind, StructMap& structs) {
  std::string bound = BindType(kind, structs);
  // Indexed dynamic values travel as their hash.
  if (bound == "string" || bound == "[]byte") bound = "common.Hash";
  return bound;
}

std::string BindStructType(const abi::Type& kind, StructMap& structs) {
  switch (kind.T) {
    case TupleTy: {
      const std::string id = kind.TupleRawName + kind.stringKind;
      // A known record returns at once, so the same tuple met twice keeps one name and one entry.
      if (auto it = structs.find(id); it != structs.end()) return it->second->Name;
      std::set<std::string, std::less<>> used;
      std::vector<tmplField> fields;
      for (size_t i = 0; i < kind.TupleElems.size(); ++i) {
        std::string name = ResolveNameConflict(capitalise(kind.TupleRawNames[i]),
                                               [&](std::string_view n) { return used.contains(n); });
        used.insert(name);
        std::string type = BindStructType(*kind.TupleElems[i], structs);
        fields.push_back(tmplField{std::move(type), std::move(name), *kind.TupleElems[i]});
      }
      std::string name = kind.TupleRawName;
      // The count is read after the fields have been bound, so with an empty map an unnamed tuple
      // inside another unnamed one is Struct0 and the outer one Struct1.
      if (name.empty()) name = fmt::format("Struct{}", structs.size());
      name = capitalise(name);
      structs[id] = std::make_shared<tmplStruct>(tmplStruct{name, std::move(fields)});
      return name;
    }
    case ArrayTy: return fmt::format("[{}]", kind.Size) + BindStructType(*kind.Elem, structs);
    case SliceTy: return "[]" + BindStructType(*kind.Elem, structs);
    default: return BindBasicType(kind);
  }
}

}  // namespace

std::string capitalise(std::string_view s) { return ToCamelCase(s); }

const std::map<Lang, std::function<std::string(std::string_view)>> methodNormalizer = {
    {Lang::kDefault, [](std::string_view s) { return ToCamelCase(s); }}};
const std::map<Lang, TypeBinder> bindType = {{Lang::kDefault, BindType}};
const std::map<Lang, TypeBinder> bindTopicType = {{Lang::kDefault, BindTopicType}};
const std::map<Lang, TypeBinder> bindStructType = {{Lang::kDefault, BindStructType}};
const std::map<Lang, std::function<utils::Result<std::string>(const std::string&, const abi::Type&)>> namedType = {
    {Lang::kDefault, [](const std::string&, const abi::Type&) -> utils::Result<std::string> {
       return utils::Fail(kErrNotNeeded);
     }}};

}  // namespace zelb_chain::evm::abi::bind
