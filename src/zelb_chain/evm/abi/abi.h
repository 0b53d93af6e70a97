// A contract's ABI: reading its JSON description into methods, events and
// errors with their signatures, selectors and ids; packing call data;
// unpacking results, event data, revert data and topics; and copying
// results into caller places.
//
// A loaded `ABI` is only read by these operations and may be used by
// several threads at once; building one is one thread's job.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/abi/type.h"
#include "zelb_chain/evm/abi/value.h"

namespace zelb_chain::evm::abi {

inline const utils::Error& errBadBool = ::utils::ErrorConstant("abi: improperly encoded boolean value");
inline const utils::Error& kErrEmptyData = ::utils::ErrorConstant("abi: attempting to unmarshall an empty string while arguments are expected");
inline const utils::Error& kErrNilMap = ::utils::ErrorConstant("abi: cannot unpack into a nil map");
inline const utils::Error& kErrInvalidData = ::utils::ErrorConstant("invalid data for unpacking");
inline const utils::Error& kErrNoValues = ::utils::ErrorConstant("abi: attempting to copy no values while arguments are expected");
// Offsets that point so many heads at shared blocks that the values would
// outgrow the data.
inline const utils::Error& kErrTooManyValues = ::utils::ErrorConstant("abi: data points to more values than it holds");
inline const utils::Error& kErrFatal = ::utils::ErrorConstant("abi: fatal error");
inline const utils::Error& kErrBytesNotSeq = ::utils::ErrorConstant("Bytes type is neither slice nor array");
inline const utils::Error& kErrUnderscoredOutput = ::utils::ErrorConstant("abi: purely underscored output cannot unpack to struct");
inline const utils::Error& kErrSecondFallback = ::utils::ErrorConstant("only single fallback is allowed");
inline const utils::Error& kErrSecondReceive = ::utils::ErrorConstant("only single receive is allowed");
inline const utils::Error& kErrReceiveNotPayable = ::utils::ErrorConstant("the statemutability of receive can only be payable");
inline const utils::Error& kErrNotSeqType = ::utils::ErrorConstant("abi: invalid type in array/slice unpacking stage");
inline const utils::Error& kErrNotFunctionType = ::utils::ErrorConstant("abi: invalid type in call to make function type byte array");
inline const utils::Error& kErrNotFixedBytesType = ::utils::ErrorConstant("abi: invalid type in call to make fixed byte array");
inline const utils::Error& kErrTopicCount = ::utils::ErrorConstant("topic/field count mismatch");
inline const utils::Error& kErrTopicNotIndexed = ::utils::ErrorConstant("non-indexed field in topic reconstruction");
inline const utils::Error& kErrTopicTuple = ::utils::ErrorConstant("tuple type in topic reconstruction");

// The first 4 bytes of the Keccak-256 of "Error(string)".
extern const std::string revertSelector;
extern const BigInt MaxUint256;
extern const BigInt MaxInt256;

struct Argument {
  std::string Name;
  abi::Type Type;
  bool Indexed = false;

  // Reads one parameter object.
  utils::Status UnmarshalJSON(std::string_view json);
};

// An ordered argument list; `absent` marks a list whose key the JSON
// description did not have (an empty list is present).
class Arguments : public std::vector<Argument> {
 public:
  using std::vector<Argument>::vector;
  bool absent = false;

  Arguments NonIndexed() const;
  utils::Result<std::string> Pack(const ValueList& values) const;
  utils::Result<std::string> PackValues(const ValueList& values) const { return Pack(values); }
  utils::Result<std::string> PackV0(const ValueList& values) const;
  utils::Result<ValueList> Unpack(std::string_view data) const;
  utils::Result<ValueList> UnpackValues(std::string_view data) const;
  // `table` null: the nil-map error.
  utils::Status UnpackIntoMap(std::map<std::string, AbiValue>* table, std::string_view data) const;
  // `dst` must be a reference (or a big integer, filled in place).
  utils::Status Copy(const AbiValue& dst, const ValueList& values) const;
  utils::Status copyAtomic(const AbiValue& dst, const AbiValue& value) const;
  utils::Status copyTuple(const AbiValue& dst, const ValueList& values) const;

 private:
  utils::Result<std::string> PackN(const ValueList& values) const;
};

enum FunctionType : int { Constructor = 0, Fallback = 1, Receive = 2, Function = 3 };

struct Method {
  std::string Name;
  std::string RawName;
  FunctionType Type = Constructor;
  std::string StateMutability;
  bool Constant = false;
  bool Payable = false;
  Arguments Inputs;
  Arguments Outputs;
  std::string str;
  std::string Sig;
  std::string ID;

  const std::string& String() const { return str; }
  bool IsConstant() const;
  bool IsPayable() const;
};

struct Event {
  std::string Name;
  std::string RawName;
  bool Anonymous = false;
  Arguments Inputs;
  std::string str;
  std::string Sig;
  common::Hash ID;

  const std::string& String() const { return str; }
};

struct Error {
  std::string Name;
  Arguments Inputs;
  std::string str;
  std::string Sig;
  common::Hash ID;

  const std::string& String() const { return str; }
  // The inputs' values as one list value (a list of "any" holders).
  utils::Result<AbiValue> Unpack(std::string_view data) const;
};

Method NewMethod(std::string name, std::string raw_name, FunctionType fun_type, std::string mutability, bool is_const,
                 bool is_payable, Arguments inputs, Arguments outputs);
// Unnamed inputs are named "arg%d" in `inputs` itself.
Event NewEvent(std::string name, std::string raw_name, bool anonymous, Arguments& inputs);
Error NewError(std::string name, Arguments& inputs);

struct ABI {
  Method Constructor;
  std::map<std::string, Method> Methods;
  std::map<std::string, Event> Events;
  std::map<std::string, abi::Error> Errors;
  Method Fallback;
  Method Receive;

  utils::Status UnmarshalJSON(std::string_view json);

  utils::Result<std::string> Pack(std::string_view name, const ValueList& values) const;
  utils::Result<std::string> PackV0(std::string_view name, const ValueList& values) const;
  utils::Result<ValueList> Unpack(std::string_view name, std::string_view data) const;
  utils::Status UnpackIntoInterface(const AbiValue& dst, std::string_view name, std::string_view data) const;
  utils::Status UnpackIntoMap(std::map<std::string, AbiValue>* table, std::string_view name,
                              std::string_view data) const;
  utils::Result<const Arguments*> getArguments(std::string_view name, std::string_view data) const;

  utils::Result<Method> MethodById(std::string_view sigdata) const;
  utils::Result<Event> EventByID(const common::Hash& topic) const;
  bool HasFallback() const { return Fallback.Type == abi::Fallback; }
  bool HasReceive() const { return Receive.Type == abi::Receive; }
};

// Reads one JSON value from `in` (anything after it is left) into a fresh ABI.
utils::Result<ABI> JSON(std::istream& in);
utils::Result<ABI> JSON(std::string_view text);

// Packing and reading of single values.
utils::Result<std::string> pack(const Type& t, const AbiValue& v);
utils::Status typeCheck(const Type& t, const AbiValue& v);
utils::Result<AbiValue> toNativeValue(uint64_t index, const Type& t, std::string_view output);
AbiValue ReadInteger(const Type& t, std::string_view word);
utils::Result<AbiValue> ReadFixedBytes(const Type& t, std::string_view word);

// Pairs argument names with the fields of a record type: name -> field name.
utils::Result<std::map<std::string, std::string>> mapArgNamesToStructFields(const std::vector<std::string>& names,
                                                                            const ValueType& record);

// The reason of reverted call data.
utils::Result<std::string> UnpackRevert(std::string_view data);

// Rebuilds indexed event parameters from their topics.
utils::Status parseTopicWithSetter(const Arguments& fields, const std::vector<common::Hash>& topics,
                                   const std::function<void(const Argument&, const AbiValue&)>& setter);

}  // namespace zelb_chain::evm::abi
