// The ABI codec's dynamically typed values: run-time value types (integer
// widths as distinct categories, big integers by reference, byte and value
// arrays, lists, records with tags, references and "any" holders), and the
// lenient assignment into caller places used by result copying.
//
// Value types are immutable once built and may be shared between threads;
// a value is a plain object, and a place must not be filled by two threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/common/types.h"

namespace zelb_chain::evm::abi {

inline const utils::Error& kErrArrayNotSettable = ::utils::ErrorConstant("Cannot set array, destination not settable");

using common::Address;
using common::BigInt;
using common::Hash;

// Value categories; the integer widths are distinct categories.
enum class Cat : uint8_t {
  Invalid,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Big,  // an arbitrary-precision integer held by reference
  Bool,
  String,
  Array,  // fixed length
  Slice,  // any length
  Record,
  Ref,  // a reference to a place of `elem`
  Any,  // a holder of any value
};

// Our own names of the categories inside messages.
std::string_view CatName(Cat c);

struct ValueType;
using TypeRef = std::shared_ptr<const ValueType>;

struct Field {
  Field() = default;
  Field(std::string n, TypeRef t) : name(std::move(n)), type(std::move(t)) {}
  Field(std::string n, TypeRef t, bool has_tag, std::string tag, std::string json)
      : name(std::move(n)),
        type(std::move(t)),
        has_abi_tag(has_tag),
        abi_tag(std::move(tag)),
        json_tag(std::move(json)) {}

  std::string name;
  TypeRef type;
  bool has_abi_tag = false;
  std::string abi_tag;   // the explicit ABI name, when has_abi_tag
  std::string json_tag;  // the key of a JSON form; empty: the field name
};

struct ValueType {
  Cat cat = Cat::Invalid;
  std::string name;           // a named type (Address, Hash, a record); empty: unnamed
  TypeRef elem;               // Array, Slice, Ref
  int64_t len = 0;            // Array
  std::vector<Field> fields;  // Record

  // A field's position by exact name, or -1.
  int FieldIndex(std::string_view field_name) const;
};

// Structural identity (names included).
bool SameType(const ValueType& a, const ValueType& b);
// "uint8", "[20]uint8", "Address", "*bigint", "struct{A uint8}"...
std::string TypeName(const ValueType& t);

// The shared value types.
namespace types {
TypeRef Int(int bits);   // 8, 16, 32 or 64
TypeRef Uint(int bits);  // 8, 16, 32 or 64
TypeRef Big();
TypeRef Bool();
TypeRef String();
TypeRef Bytes();               // list of uint8
TypeRef Address();             // named [20]uint8
TypeRef Hash();                // named [32]uint8
TypeRef ByteArray(int64_t n);  // unnamed [n]uint8
TypeRef Any();
TypeRef Array(TypeRef elem, int64_t n);
TypeRef Slice(TypeRef elem);
TypeRef Ref(TypeRef elem);
TypeRef Record(std::string name, std::vector<Field> fields);
}  // namespace types

class AbiValue;
using ValueList = std::vector<AbiValue>;

// One dynamically typed value. Arrays and lists of uint8 keep their bytes in
// one string; other arrays, lists and records keep element values. A
// default-constructed value is absent (no type).
class AbiValue {
 public:
  AbiValue() = default;

  static AbiValue Int(Cat c, int64_t v);    // Int8..Int64, truncated to width
  static AbiValue Uint(Cat c, uint64_t v);  // Uint8..Uint64, truncated to width
  static AbiValue I8(int8_t v) { return Int(Cat::Int8, v); }
  static AbiValue I16(int16_t v) { return Int(Cat::Int16, v); }
  static AbiValue I32(int32_t v) { return Int(Cat::Int32, v); }
  static AbiValue I64(int64_t v) { return Int(Cat::Int64, v); }
  static AbiValue U8(uint8_t v) { return Uint(Cat::Uint8, v); }
  static AbiValue U16(uint16_t v) { return Uint(Cat::Uint16, v); }
  static AbiValue U32(uint32_t v) { return Uint(Cat::Uint32, v); }
  static AbiValue U64(uint64_t v) { return Uint(Cat::Uint64, v); }
  static AbiValue Big(BigInt v);
  static AbiValue BigShared(std::shared_ptr<BigInt> v);
  static AbiValue Bool(bool v);
  static AbiValue String(std::string v);
  static AbiValue Bytes(std::string v);
  static AbiValue FromAddress(const common::Address& a);
  static AbiValue FromHash(const common::Hash& h);
  // A uint8 array or list of `t` holding `bytes` (t's length is not checked).
  static AbiValue ByteSeq(TypeRef t, std::string bytes);
  // An array, list or record of `t` holding `elems`.
  static AbiValue Seq(TypeRef t, ValueList elems);
  static AbiValue RefTo(std::shared_ptr<AbiValue> target);  // a reference of Ref(target's type)
  static AbiValue NullRef(TypeRef elem);
  // An "any" holder; `held` absent: holds nothing.
  static AbiValue AnyOf(AbiValue held);
  // The zero value of t (refused for arrays longer than `max_len`).
  static utils::Result<AbiValue> Zero(const TypeRef& t, int64_t max_len = int64_t{1} << 24);

  // The same data under another type of the same shape.
  AbiValue WithType(TypeRef t) const { return AbiValue(std::move(t), data_); }

  bool absent() const { return !type_; }
  const TypeRef& type() const { return type_; }
  Cat cat() const { return type_ ? type_->cat : Cat::Invalid; }

  int64_t int_value() const { return std::get<int64_t>(data_); }
  uint64_t uint_value() const { return std::get<uint64_t>(data_); }
  bool bool_value() const { return std::get<bool>(data_); }
  const std::shared_ptr<BigInt>& big() const { return std::get<std::shared_ptr<BigInt>>(data_); }
  // Text, a byte list, or the bytes of a uint8 array.
  const std::string& str() const { return std::get<std::string>(data_); }
  std::string& str() { return std::get<std::string>(data_); }
  bool holds_bytes() const { return std::holds_alternative<std::string>(data_); }
  // Elements of an array, list or record (not of byte ones).
  const ValueList& elems() const { return std::get<ValueList>(data_); }
  ValueList& elems() { return std::get<ValueList>(data_); }
  // Target of a Ref, or the held value of an Any (null when none).
  const std::shared_ptr<AbiValue>& target() const { return std::get<std::shared_ptr<AbiValue>>(data_); }

  // Element count of arrays and lists (bytes or values), field count of records.
  size_t Len() const;
  // Element i as a value (a byte element as a uint8 value).
  AbiValue Elem(size_t i) const;
  // Sets element i of an array or list (a byte element takes a uint8 value).
  void SetElem(size_t i, AbiValue v);

  Address AsAddress() const;  // the first 20 bytes of a byte array
  Hash AsHash() const;        // the first 32 bytes of a byte array

  // Plain text form: numbers in decimal, sequences "[a b]", records "{a b}".
  std::string Text() const;
  // JSON form (records keyed by their JSON tags).
  std::string Json() const;

  friend bool operator==(const AbiValue& a, const AbiValue& b);

 private:
  using Data = std::variant<std::monostate, int64_t, uint64_t, bool, std::shared_ptr<BigInt>, std::string, ValueList,
                            std::shared_ptr<AbiValue>>;
  AbiValue(TypeRef t, Data d) : type_(std::move(t)), data_(std::move(d)) {}

  TypeRef type_;
  Data data_;
};

// A destination of copying: a value and whether it may be written (it was
// reached through a reference, a field or an element of a writable place).
struct Place {
  AbiValue* value;
  bool writable;
};

// The lenient assignment of result copying.
utils::Status Set(Place dst, const AbiValue& src);
// Element i of an array or list receives src by Set.
utils::Status SetElemAt(AbiValue& seq, size_t i, const AbiValue& src, bool writable);
// `v` converted to prototype's type when that conversion exists; otherwise
// assigned into what the prototype refers to, which is then the result.
utils::Result<AbiValue> ConvertType(const AbiValue& v, const AbiValue& prototype);

}  // namespace zelb_chain::evm::abi
