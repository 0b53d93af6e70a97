// Documents of the store: JSON objects held as maps with their keys in byte
// order, numbers as doubles (a number may also keep its decimal digits,
// which are then what is written), and the rules that turn a document into
// index entries: the values found at a path (GetIn), their text form, and
// StrHash, which also makes document ids from random UUID texts.
//
// Values are plain data; the functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace docstore::db {

inline const utils::Error& kErrInvalidDocument = ::utils::ErrorConstant("json: invalid document");
inline const utils::Error& kErrBinaryValue = ::utils::ErrorConstant("json: binary values are not JSON");
inline const utils::Error& kErrNestingTooDeep = ::utils::ErrorConstant("json: nesting too deep");
inline const utils::Error& kErrNotFinite = ::utils::ErrorConstant("json: unsupported value: NaN or infinite number");
inline const utils::Error& kErrNotAnObject = ::utils::ErrorConstant("json: a document must be an object");

class Value;
using List = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Number {
  double value = 0;
  // The decimal text the number came as, when kept; written instead of the
  // double's own text. Index keys use the double's text all the same.
  std::string digits;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, Number, std::string, List, Object>;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Value(T n) : v(Number{static_cast<double>(n), {}}) {}
  Value(Number n) : v(std::move(n)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Object o) : v(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  const List* list() const { return std::get_if<List>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const Number* number() const { return std::get_if<Number>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }

  friend bool operator==(const Value& a, const Value& b);

  Storage v;
};

inline bool operator==(const Number& a, const Number& b) { return a.value == b.value; }
inline bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

// Refused by the decoder: nesting deeper than kMaxDepth (values are walked
// by recursion, so depth must stay well within a thread's stack).
inline constexpr size_t kMaxDepth = 1000;

// JSON text: object keys in byte order, numbers in the shortest form that
// reads back (or their kept digits). Fails for NaN and infinities.
utils::Result<std::string> Encode(const Object& doc);
utils::Result<std::string> EncodeValue(const Value& v);

// Decodes one JSON value (surrounding white space allowed). With
// keepDigits, numbers also keep their decimal text.
utils::Result<Value> DecodeValue(std::string_view text, bool keepDigits = false);
// Decodes a JSON object; nothing (no failure) for the text null, a failure
// for any other value that is not an object.
utils::Result<std::optional<Object>> DecodeObject(std::string_view text, bool keepDigits = false);
// The same, keeping only the top-level member key: the others are parsed
// and checked as DecodeObject would (so both fail alike) but not built.
utils::Result<std::optional<Object>> DecodeObjectMember(std::string_view text, std::string_view key,
                                                        bool keepDigits = false);

// h = h * 65599 + c over the text's code points (a byte that starts no valid
// UTF-8 sequence counts as U+FFFD), wrapping in signed 64 bits.
int64_t StrHash(std::string_view text);
// |h|; the most negative number, which has none, stays as it is.
int64_t AbsHash(int64_t h);
// The non-negative remainder of n by numParts.
int64_t PartOf(int64_t n, int64_t numParts);

// The shortest decimal that reads back to v: plain for decimal exponents
// -4 to 5, else mantissa, "e", sign and at least two exponent digits;
// "NaN", "+Inf" and "-Inf" for the values that are not finite.
std::string NumberText(double v);
// Text of an indexed value: texts unchanged, numbers as NumberText,
// booleans true or false, null <nil>; a list "[a b]" and an object
// "map[k:v]" (keys in byte order) of their elements' texts.
std::string ValueText(const Value& v);

// The values found in doc at path (pointers into doc, valid while it
// lives); nothing when doc is not an object.
std::vector<const Value*> GetIn(const Value& doc, const std::vector<std::string>& path);
std::vector<const Value*> GetIn(const Object& doc, const std::vector<std::string>& path);

// The index key of a value: |StrHash(ValueText(v))|.
inline int64_t IndexKey(const Value& v) { return AbsHash(StrHash(ValueText(v))); }

// A random version-4 UUID text (lower case) from the random source.
utils::Result<std::string> NewUUID();
// A new document id: |StrHash| of a new UUID text.
utils::Result<int64_t> NewDocID();

// "[a b]": a path or list of texts as the failures show them.
std::string ListText(const std::vector<std::string>& items);

}  // namespace docstore::db
