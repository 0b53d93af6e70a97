// Type-name tables for generated contract bindings: how an ABI type is
// named in the binding language, for values, topics and records. Filled
// once at start-up and only read afterwards; nothing in the node calls them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/abi/type.h"

namespace zelb_chain::evm::abi::bind {

inline const utils::Error& kErrNotNeeded = ::utils::ErrorConstant("this shouldn't be needed");

// The binding languages (one).
enum class Lang { kDefault };

struct tmplField {
  std::string Type;  // the field's type name
  std::string Name;  // capitalised, unique within the record
  abi::Type SolKind;
};

struct tmplStruct {
  std::string Name;
  std::vector<tmplField> Fields;
};

// Records registered so far, keyed by raw tuple name + canonical type text.
using StructMap = std::map<std::string, std::shared_ptr<tmplStruct>>;

using TypeBinder = std::function<std::string(const abi::Type&, StructMap&)>;

extern const std::map<Lang, std::function<std::string(std::string_view)>> methodNormalizer;
extern const std::map<Lang, TypeBinder> bindType;
extern const std::map<Lang, TypeBinder> bindTopicType;
extern const std::map<Lang, TypeBinder> bindStructType;
// Never needed by the binder: calling it is an error.
extern const std::map<Lang, std::function<utils::Result<std::string>(const std::string&, const abi::Type&)>> namedType;

std::string capitalise(std::string_view s);

}  // namespace zelb_chain::evm::abi::bind
