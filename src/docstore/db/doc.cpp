/*
 * Turns JSON text into Value trees and back, finds the values along a path in them, and derives
 * the texts and hashes behind index keys and document ids. Decoding feeds the events of nlohmann's
 * SAX parser into a Builder, while encoding walks the tree recursively into a JsonWriter. Path
 * lookups return pointers into the caller's document, or to one shared null for a missing member.
 * An id is the hash of a random UUID's text, and PartOf maps such a number to a partition. The
 * functions keep no changing state between calls.
 */
#include "docstore/db/doc.h"

#include <uuid/uuid.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "utils/json_writer.h"
#include "utils/rand.h"

namespace docstore::db {
namespace {

// False means the output is unusable. After the first failure no further values are written, but
// open arrays and objects are still closed, and the callers drop the partial text.
bool WriteValue(const Value& v, utils::JsonWriter& w) {
  bool ok = true;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, Number>) {
          // Kept digits are written as they were read, so 9007199254740993 survives although its
          // double is 9007199254740992.
          if (!x.digits.empty()) {
            w.RawValue(x.digits);
          } else {
            w.Double(x.value);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, List>) {
          w.BeginArray();
          for (const auto& e : x) ok = ok && WriteValue(e, w);
          w.EndArray();
        } else {
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            ok = ok && WriteValue(e, w);
          }
          w.EndObject();
        }
      },
      v.v);
  return ok && w.ok();
}

// Builds a Value from the parser's events, without recursion.
class Builder {
 public:
  using json = nlohmann::json;
  explicit Builder(bool keepDigits) : keepDigits_(keepDigits) {}

  // Only the top-level object's member `only` is built; the others are
  // parsed and checked the same, but not kept.
  Builder(bool keepDigits, std::string_view only) : keepDigits_(keepDigits), only_(only), filter_(true) {}

  // Put never returns null, so the comparison just turns it into the true that lets the parser go
  // on. A handler that returns false ends the parse.
  bool null() { return Skipping() || Put(Value(nullptr)) != nullptr; }
  bool boolean(bool b) { return Skipping() || Put(Value(b)) != nullptr; }
  bool number_integer(json::number_integer_t n) {
    return Skipping() ||
           Put(Value(Number{static_cast<double>(n), keepDigits_ ? std::to_string(n) : std::string()})) != nullptr;
  }
  bool number_unsigned(json::number_unsigned_t n) {
    return Skipping() ||
           Put(Value(Number{static_cast<double>(n), keepDigits_ ? std::to_string(n) : std::string()})) != nullptr;
  }
  // Integers too large for 64 bits arrive here as well. The token s keeps their digits, and also
  // the trailing zero of a number such as 2.50.
  bool number_float(json::number_float_t d, const json::string_t& s) {
    return Skipping() || Put(Value(Number{d, keepDigits_ ? s : std::string()})) != nullptr;
  }
  bool string(json::string_t& s) { return Skipping() || Put(Value(std::move(s))) != nullptr; }
  bool binary(json::binary_t&) { return Fail(kErrBinaryValue); }
  bool start_object(size_t) { return Skipping() ? SkipOpen() : Open(Value(Object{})); }
  bool key(json::string_t& k) {
    if (skipDepth_ > 0) return true;
    // Decides for one member of the top-level object, and must run before k is moved away. With
    // only_ "a", {"b":{"x":1},"a":2} goes like this: b sets skipMember_, its object raises
    // skipDepth_ to 1, x and 1 are ignored, the end lowers it to 0, then a clears skipMember_ and
    // 2 is stored.
    if (filter_ && stack_.size() == 1) skipMember_ = k != only_;
    keys_.back() = std::move(k);
    return true;
  }
  // SkipClose has to come first: the end of a skipped container must not pop stack_, which never
  // received it.
  bool end_object() { return SkipClose() || Close(); }
  bool start_array(size_t) { return Skipping() ? SkipOpen() : Open(Value(List{})); }
  bool end_array() { return SkipClose() || Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(utils::Error(e.what()));
  }

  Value root;
  std::optional<utils::Error> error;  // the first failure

 private:
  bool Fail(const utils::Error& e) {
    if (!error) error = e;
    return false;
  }
  // Stores v as the root, as the next list element or under the pending key, and returns where it
  // now lives so that Open can push that place.
  Value* Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (auto* l = std::get_if<List>(&top->v)) {
      l->push_back(std::move(v));
      return &l->back();
    }
    // A repeated key keeps its last value.
    Value& slot = std::get<Object>(top->v)[keys_.back()];
    slot = std::move(v);
    return &slot;
  }
  bool Open(Value v) {
    // Checked before Put, so a container beyond the limit is not attached. The top-level container
    // counts as the first level.
    if (stack_.size() >= kMaxDepth) return Fail(kErrNestingTooDeep);
    Value* p = Put(std::move(v));
    stack_.push_back(p);
    // keys_ grows and shrinks together with stack_, so back() belongs to the innermost open
    // container. For a list the entry stays unused.
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  // Inside a member that is not kept (or at its scalar value).
  bool Skipping() const { return skipDepth_ > 0 || (skipMember_ && stack_.size() == 1); }
  bool SkipOpen() {
    // Counts kept and skipped levels together, so a document is refused at the same depth whether
    // or not the deep member is wanted.
    if (stack_.size() + skipDepth_ >= kMaxDepth) return Fail(kErrNestingTooDeep);
    ++skipDepth_;
    return true;
  }
  // True when the end closed a skipped container.
  bool SkipClose() {
    if (skipDepth_ == 0) return false;
    --skipDepth_;
    return true;
  }

  bool keepDigits_;
  std::vector<Value*> stack_;  // open containers; a parent gets no element while a child is open
  std::vector<std::string> keys_;
  std::string_view only_;
  bool filter_ = false;
  bool skipMember_ = false;
  size_t skipDepth_ = 0;
};

// GetIn hands out this object's address for missing members, so it has to outlive any result.
const Value kNullValue{};

// Lists use up no path segment: the rest of the path applies to each element. With path a, b the
// document {"a":[{"b":1},{"b":[2,3]},5]} gives 1, 2 and 3, and the 5 gives nothing. A member
// missing at the last segment gives null; one missing earlier gives nothing, because null can't be
// entered.
void GetInFrom(const Value* cur, const std::vector<std::string>& path, size_t i, std::vector<const Value*>& out) {
  for (; i < path.size(); ++i) {
    if (const Object* o = cur->object()) {
      auto it = o->find(path[i]);
      cur = it == o->end() ? &kNullValue : &it->second;
    } else if (const List* l = cur->list()) {
      for (const auto& e : *l) GetInFrom(&e, path, i, out);
      return;
    } else {
      return;
    }
  }
  // Unfolds one level: [[1,2],3] gives the list [1,2] and 3, and an empty list gives nothing.
  if (const List* l = cur->list()) {
    for (const auto& e : *l) out.push_back(&e);
  } else {
    out.push_back(cur);
  }
}

// Length of the valid UTF-8 sequence at s, or 0; *cp its code point.
size_t DecodeRune(std::string_view s, uint32_t* cp) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = b(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t n;
  // Bounds of the second byte, narrowed for some lead bytes to refuse overlong forms, surrogates
  // and code points above U+10FFFF. E0 80 80 fails because 0x80 is below 0xA0.
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    uint8_t x = b(i);
    if (x < lo || x > hi) return 0;
    // The narrowed bounds hold for the second byte alone; later bytes take the full range again.
    lo = 0x80, hi = 0xBF;
    c = (c << 6) | (x & 0x3F);
  }
  *cp = c;
  return n;
}

}  // namespace

utils::Result<std::string> EncodeValue(const Value& v) {
  utils::JsonWriter w;
  if (!WriteValue(v, w)) return utils::Fail(kErrNotFinite);
  return w.Take();
}

utils::Result<std::string> Encode(const Object& doc) {
  utils::JsonWriter w;
  w.BeginObject();
  bool ok = true;
  for (const auto& [k, e] : doc) {
    w.Key(k);
    ok = ok && WriteValue(e, w);
  }
  w.EndObject();
  if (!ok || !w.ok()) return utils::Fail(kErrNotFinite);
  return w.Take();
}

utils::Result<Value> DecodeValue(std::string_view text, bool keepDigits) {
  Builder b(keepDigits);
  // The last two arguments make the parse strict: text after the value fails it, though whitespace
  // such as a record's padding doesn't, and comments are not accepted.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return utils::Fail(b.error.value_or(kErrInvalidDocument));
  return std::move(b.root);
}

namespace {

// Three outcomes: an object is moved out, the JSON null becomes an empty optional, and any other
// value is an error.
utils::Result<std::optional<Object>> AsObject(utils::Result<Value> v) {
  if (!v) return utils::Fail(v.error());
  if (v->is_null()) return std::optional<Object>{};
  if (Object* o = std::get_if<Object>(&v->v)) return std::optional<Object>(std::move(*o));
  return utils::Fail(kErrNotAnObject);
}

}  // namespace

utils::Result<std::optional<Object>> DecodeObject(std::string_view text, bool keepDigits) {
  return AsObject(DecodeValue(text, keepDigits));
}

utils::Result<std::optional<Object>> DecodeObjectMember(std::string_view text, std::string_view key, bool keepDigits) {
  // The whole text is still parsed, so an error in another member fails the call. An object
  // without the key gives an empty object, not an empty optional.
  Builder b(keepDigits, key);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return AsObject(utils::Fail(b.error.value_or(kErrInvalidDocument)));
  return AsObject(std::move(b.root));
}

// Works on code points modulo 2^64; unsigned arithmetic makes the wrap well defined. "ab" gives 97
// * 65599 + 98 = 6363201, and an empty text 0.
int64_t StrHash(std::string_view text) {
  uint64_t h = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t n = DecodeRune(text.substr(i), &cp);
    if (n == 0) {
      // A byte that starts no valid sequence counts as U+FFFD and is passed alone, so the loop
      // always advances.
      cp = 0xFFFD;
      n = 1;
    }
    h = h * 65599 + cp;
    i += n;
  }
  return static_cast<int64_t>(h);
}

// INT64_MIN has no positive counterpart and is returned unchanged, so callers can't rely on a
// result of 0 or more.
int64_t AbsHash(int64_t h) { return h < 0 && h != INT64_MIN ? -h : h; }

// The remainder takes the sign of n, so -7 with 3 partitions gives -1 and is shifted to 2.
// numParts must be positive.
int64_t PartOf(int64_t n, int64_t numParts) {
  int64_t r = n % numParts;
  return r < 0 ? r + numParts : r;
}

std::string NumberText(double v) {
  // The digit rewriting below would mangle "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision this gives the shortest digits that read back as the same double; the code
  // below just rearranges them.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e±XX
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // 1000000 has exponent 6 and becomes "1e+06", while 100000 stays "100000". At the small end
  // 0.0001 is written out and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    size_t intDigits = static_cast<size_t>(exp) + 1;
    // 1500 has digits "15" and exponent 3, so two zeros fill up to four places. 2.5 has "25" and
    // exponent 0, so the point goes after the first digit.
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  return out;
}

// Strings are not quoted, so different values can share a text: 5 and "5", or the lists [1, 2] and
// ["1 2"].
std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Number>) {
          return NumberText(x.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, List>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            out += ValueText(x[i]);
          }
          out += ']';
          return out;
        } else {
          std::string out = "map[";
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ' ';
            out += k;
            out += ':';
            out += ValueText(e);
            first = false;
          }
          out += ']';
          return out;
        }
      },
      v.v);
}

std::vector<const Value*> GetIn(const Value& doc, const std::vector<std::string>& path) {
  std::vector<const Value*> out;
  // With an empty path this overload returns the document itself, whereas the Object overload
  // returns nothing, having no Value to point to.
  if (!doc.object()) return out;
  GetInFrom(&doc, path, 0, out);
  return out;
}

std::vector<const Value*> GetIn(const Object& doc, const std::vector<std::string>& path) {
  std::vector<const Value*> out;
  // Same walk, from the object itself.
  const Value* cur = nullptr;
  if (path.empty()) return out;
  auto it = doc.find(path[0]);
  cur = it == doc.end() ? &kNullValue : &it->second;
  GetInFrom(cur, path, 1, out);
  return out;
}

utils::Result<std::string> NewUUID() {
  auto r = utils::Rand16Byte();
  if (!r) return utils::Fail(r.error());
  uuid_t u;
  std::copy(r->begin(), r->end(), u);
  // Sets the version bits to 4 and, on the next line, the variant bits, which leaves 122 random
  // bits.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

// Does not check whether the id is already in use; uniqueness rests on the randomness of the UUID
// alone.
utils::Result<int64_t> NewDocID() {
  auto u = NewUUID();
  if (!u) return utils::Fail(u.error());
  return AbsHash(StrHash(*u));
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace docstore::db
