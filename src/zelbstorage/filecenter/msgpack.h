// The MessagePack subset that requests to storage nodes use: maps keyed by
// field names, texts as str, bytes as bin, integers in the fixed width of
// their type (d0 int8, d3 int64, cc uint8, cf uint64), truth values, nil
// for absent lists and maps. The reader takes every form of the format's
// integers, so whatever width a peer chose decodes.
//
// Plain values; use one per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace zelbstorage::filecenter::msgpack {

inline const utils::Error& kErrTruncated = ::utils::ErrorConstant("msgpack: unexpected end of input");
inline const utils::Error& kErrBadType = ::utils::ErrorConstant("msgpack: unsupported type");
inline const utils::Error& kErrTooDeep = ::utils::ErrorConstant("msgpack: nesting too deep");
inline const utils::Error& kErrWrongType = ::utils::ErrorConstant("msgpack: value of the wrong type");

class Writer {
 public:
  Writer& MapHeader(uint32_t n);
  Writer& ArrayHeader(uint32_t n);
  Writer& Str(std::string_view s);
  Writer& Bin(std::string_view b);
  Writer& Nil();
  Writer& Bool(bool v);
  Writer& Int8(int8_t v);
  Writer& Int64(int64_t v);
  Writer& Uint8(uint8_t v);
  Writer& Uint64(uint64_t v);

  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Head(uint8_t small, uint8_t b8, uint8_t b16, uint8_t b32, uint32_t n, uint32_t smallMax);
  std::string out_;
};

struct Value {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kStr, kBin, kArray, kMap };
  Kind kind = Kind::kNil;
  bool b = false;
  int64_t i = 0;   // kInt
  uint64_t u = 0;  // kUint (non-negative integers)
  double f = 0;
  std::string s;  // kStr, kBin
  std::vector<Value> items;
  std::vector<Value> keys;  // kMap: keys[i] maps to values[i]
  std::vector<Value> values;

  bool IsNil() const { return kind == Kind::kNil; }
  // The entry of a text key, null when absent.
  const Value* Find(std::string_view key) const;
};

// One value from the front of in; *used (when given) gets its length.
// Containers announce no more elements than the input could hold.
utils::Result<Value> Parse(std::string_view in, size_t* used = nullptr);

// Readers of one field: nil gives the zero value; an integer of any form
// that fits the type is taken.
utils::Result<int64_t> AsInt(const Value& v, int64_t min, int64_t max);
utils::Result<uint64_t> AsUint(const Value& v, uint64_t max);
utils::Result<bool> AsBool(const Value& v);
// str or bin
utils::Result<std::string> AsBytes(const Value& v);

}  // namespace zelbstorage::filecenter::msgpack
