// The contract ABI's parameter types: the type-text grammar, the value type
// each ABI type takes in the codec, the head-size rules, and the name rules
// shared with tuple records and result copying.
//
// A parsed `Type` is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/abi/value.h"

namespace zelb_chain::evm::abi {

inline const utils::Error& kErrInvalidType = ::utils::ErrorConstant("Invalid type");
inline const utils::Error& kErrArgType = ::utils::ErrorConstant("invalid arg type in abi");
inline const utils::Error& kErrArrayFormat = ::utils::ErrorConstant("invalid formatting of array type");
inline const utils::Error& kErrAnonymousField = ::utils::ErrorConstant("abi: purely anonymous or underscored field is not supported");

// Type kinds (`T`).
enum TypeKind : uint8_t {
  IntTy = 0,
  UintTy = 1,
  BoolTy = 2,
  StringTy = 3,
  SliceTy = 4,
  ArrayTy = 5,
  TupleTy = 6,
  AddressTy = 7,
  FixedBytesTy = 8,
  BytesTy = 9,
  HashTy = 10,
  FixedPointTy = 11,
  FunctionTy = 12,
};

// One parameter as written in a JSON description.
struct ArgumentMarshaling {
  std::string Name;
  std::string Type;
  std::string InternalType;
  std::vector<ArgumentMarshaling> Components;
  bool Indexed = false;
};

struct Type {
  std::shared_ptr<const Type> Elem;
  int64_t Size = 0;
  uint8_t T = IntTy;
  std::string stringKind;
  std::string TupleRawName;
  std::vector<std::shared_ptr<const Type>> TupleElems;
  std::vector<std::string> TupleRawNames;
  TypeRef TupleType;  // the record type of a tuple

  const std::string& String() const { return stringKind; }
  // The value type of this ABI type; an unknown kind is an error.
  utils::Result<TypeRef> GetType() const;
  // GetType of a type made by NewType (cached there).
  const TypeRef& host() const { return host_; }

 private:
  friend utils::Result<Type> NewType(std::string_view, std::string_view, const std::vector<ArgumentMarshaling>&);
  friend Type MakeType(uint8_t kind, int64_t size, std::string kind_text, std::shared_ptr<const Type> elem);
  TypeRef host_;
};

utils::Result<Type> NewType(std::string_view t, std::string_view internal_type,
                            const std::vector<ArgumentMarshaling>& components);
// A non-tuple type built by hand (the value type is filled in).
Type MakeType(uint8_t kind, int64_t size, std::string kind_text, std::shared_ptr<const Type> elem = nullptr);

bool isDynamicType(const Type& t);
// Head bytes of a value of t; saturates instead of overflowing.
int64_t getTypeSize(const Type& t);
bool requiresLengthPrefix(const Type& t);

// Splits at "_" and upper-cases each piece's first byte; a first byte of 128
// or more becomes U+FFFD.
std::string ToCamelCase(std::string_view s);
// `name`, or name0, name1, ... the first that `taken` refuses.
std::string ResolveNameConflict(std::string_view name, const std::function<bool(std::string_view)>& taken);
bool isLetter(char32_t c);
bool isDigit(char32_t c);
bool isValidFieldName(std::string_view name);

}  // namespace zelb_chain::evm::abi
