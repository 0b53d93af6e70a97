/*
 * Parses ABI type text into `Type` trees and answers the size and name questions asked about them.
 * NewType peels array suffixes from the right, calling itself on the rest, then reads the base
 * name and size through MatchType and ParseSize; a tuple calls it again for its components. HostOf
 * derives the value type last, because it reads the kind, size and element that were set before.
 * Tuple field names go through ToCamelCase, ResolveNameConflict and isValidFieldName in that
 * order. Parse failures come back as results.
 */
#include "zelb_chain/evm/abi/type.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "zelb_chain/evm/abi/unicode_tables.h"

namespace zelb_chain::evm::abi {

namespace {

// A decimal number that fits a signed 64-bit integer.
utils::Result<int64_t> ParseSize(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return utils::Fail(fmt::format("abi: error parsing variable size: number \"{}\" out of range", s));
  }
  // from_chars stops at the first byte it can't use and still reports success, so "128x18" would
  // pass as 128 without the end check. It also accepts a minus sign, which is refused here.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || s[0] == '-') {
    return utils::Fail(fmt::format("abi: error parsing variable size: invalid number \"{}\"", s));
  }
  return v;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The leftmost match of ([a-zA-Z]+)(([0-9]+)(x([0-9]+))?)? in s.
struct TypeMatch {
  // Views into the text given to MatchType, which must outlive them. For "fixed128x18", letters is
  // "fixed", group2 is "128x18" and group3 is "128". Both groups are empty when no digit follows
  // the letters.
  std::string_view whole, letters, group2, group3;
};

std::optional<TypeMatch> MatchType(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !IsAsciiLetter(s[i])) ++i;
  if (i == s.size()) return std::nullopt;
  const size_t start = i;
  while (i < s.size() && IsAsciiLetter(s[i])) ++i;
  TypeMatch m;
  m.letters = s.substr(start, i - start);
  const size_t d = i;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i;
  if (i > d) {
    m.group3 = s.substr(d, i - d);
    // The x joins the match only if a digit follows it: "8x8" is taken whole, while "8x" ends
    // after the 8.
    if (i + 1 < s.size() && s[i] == 'x' && IsAsciiDigit(s[i + 1])) {
      i += 1;
      while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    }
    m.group2 = s.substr(d, i - d);
  }
  m.whole = s.substr(start, i - start);
  return m;
}

// Reads the element's cached host(), so an element must be complete before its array or slice.
// Null means there is no value type: the kind is unknown, the element or its value type is
// missing, or the tuple's record is not set.
TypeRef HostOf(const Type& t) {
  switch (t.T) {
    case IntTy:
    case UintTy: {
      const bool s = t.T == IntTy;
      switch (t.Size) {
        case 8: return s ? types::Int(8) : types::Uint(8);
        case 16: return s ? types::Int(16) : types::Uint(16);
        case 32: return s ? types::Int(32) : types::Uint(32);
        case 64: return s ? types::Int(64) : types::Uint(64);
        // Widths with no native integer, such as 24 or 256, use the big integer for signed and
        // unsigned alike.
        default: return types::Big();
      }
    }
    case BoolTy: return types::Bool();
    case StringTy: return types::String();
    case SliceTy: return t.Elem && t.Elem->host() ? types::Slice(t.Elem->host()) : nullptr;
    case ArrayTy: return t.Elem && t.Elem->host() ? types::Array(t.Elem->host(), t.Size) : nullptr;
    case TupleTy: return t.TupleType;
    case AddressTy: return types::Address();
    case FixedBytesTy: return types::ByteArray(t.Size);
    case BytesTy: return types::Bytes();
    case HashTy:
    case FixedPointTy: return types::ByteArray(32);
    case FunctionTy: return types::ByteArray(24);
    default: return nullptr;
  }
}

// Decodes one UTF-8 code point at s[i]; an invalid byte gives U+FFFD and a
// step of one.
char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask drops the length bits of the lead byte. For C3 A9 in hex, C3 & 1F is 3, and (3 << 6)
  // | 29 gives E9.
  char32_t c = b0 & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. Two-byte overlong forms need no
  // test because leads C0 and C1 already gave n = 0.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return c;
}

// Needs ranges sorted by lo and not overlapping. upper_bound finds the first range that starts
// after c, so only the one before it can hold c. With 10-20 and 30-40, 25 leads back to 10-20 and
// fails on hi.
bool InRanges(char32_t c, const internal::CodeRange* r, size_t n) {
  const internal::CodeRange* end = r + n;
  const internal::CodeRange* it =
      std::upper_bound(r, end, c, [](char32_t v, const internal::CodeRange& x) { return v < x.lo; });
  return it != r && c <= (it - 1)->hi;
}

}  // namespace

utils::Result<TypeRef> Type::GetType() const {
  // Computes the value type again when none is cached, but doesn't store it, so a const Type is
  // never written to.
  TypeRef h = host_ ? host_ : HostOf(*this);
  if (!h) return utils::Fail(kErrInvalidType);
  return h;
}

Type MakeType(uint8_t kind, int64_t size, std::string kind_text, std::shared_ptr<const Type> elem) {
  Type t;
  t.T = kind;
  t.Size = size;
  t.stringKind = std::move(kind_text);
  t.Elem = std::move(elem);
  t.host_ = HostOf(t);
  return t;
}

utils::Result<Type> NewType(std::string_view t, std::string_view internal_type,
                            const std::vector<ArgumentMarshaling>& components) {
  if (std::count(t.begin(), t.end(), '[') != std::count(t.begin(), t.end(), ']')) {
    return utils::Fail(kErrArgType);
  }
  Type typ;
  typ.stringKind = std::string(t);

  // The last bracket is the outermost dimension: "uint256[2][3]" is an array of 3 whose element is
  // "uint256[2]". The internal type loses its last suffix too, so both texts stay in step down to
  // the base.
  if (const size_t i = t.rfind('['); i != std::string_view::npos) {
    std::string_view inner_internal = internal_type;
    if (const size_t j = internal_type.rfind('['); j != std::string_view::npos) {
      inner_internal = internal_type.substr(0, j);
    }
    auto embedded = NewType(t.substr(0, i), inner_internal, components);
    if (!embedded) return utils::Fail(embedded.error());
    const std::string_view suffix = t.substr(i);
    std::vector<std::string_view> runs;
    // Only digit runs in the suffix count; other characters are skipped. "[ 3 ]" has one run and
    // is an array of 3, "[x]" has none and is a slice, and "[2x3]" has two and fails.
    for (size_t k = 0; k < suffix.size();) {
      if (!IsAsciiDigit(suffix[k])) {
        ++k;
        continue;
      }
      const size_t b = k;
      while (k < suffix.size() && IsAsciiDigit(suffix[k])) ++k;
      runs.push_back(suffix.substr(b, k - b));
    }
    if (runs.size() > 1) return utils::Fail(kErrArrayFormat);
    if (runs.empty()) {
      typ.T = SliceTy;
    } else {
      auto n = ParseSize(runs[0]);
      if (!n) return utils::Fail(n.error());
      typ.T = ArrayTy;
      typ.Size = *n;
    }
    // Uses the element's own text, which a tuple has rewritten, so "tuple[]" becomes "(uint8)[]".
    // It must be read before the next line moves the element away.
    typ.stringKind = embedded->stringKind + std::string(suffix);
    typ.Elem = std::make_shared<const Type>(std::move(*embedded));
    typ.host_ = HostOf(typ);
    return typ;
  }

  auto m = MatchType(t);
  if (!m) return utils::Fail(fmt::format("invalid type '{}'", t));
  int64_t size = 0;
  if (!m->group3.empty()) {
    // group2 includes any "x" part, so a size such as "128x18" fails in ParseSize.
    auto n = ParseSize(m->group2);
    if (!n) return utils::Fail(n.error());
    size = *n;
  } else if (m->whole == "int" || m->whole == "uint") {
    return utils::Fail(fmt::format("unsupported arg type: {}", t));
  }

  const std::string_view letters = m->letters;
  if (letters == "int") {
    typ.T = IntTy;
    typ.Size = size;
  } else if (letters == "uint") {
    typ.T = UintTy;
    typ.Size = size;
  } else if (letters == "bool") {
    typ.T = BoolTy;
  } else if (letters == "address") {
    typ.T = AddressTy;
    typ.Size = 20;
  } else if (letters == "string") {
    typ.T = StringTy;
  } else if (letters == "bytes") {
    // A size of 0 means no digits or a literal zero, so "bytes0" is dynamic bytes just like
    // "bytes".
    if (size == 0) {
      typ.T = BytesTy;
    } else {
      typ.T = FixedBytesTy;
      typ.Size = size;
    }
  } else if (letters == "function") {
    typ.T = FunctionTy;
    typ.Size = 24;
  } else if (letters == "tuple") {
    std::vector<Field> fields;
    // The transparent comparator lets the conflict check look up a string_view without building a
    // string.
    std::set<std::string, std::less<>> used;
    std::string expression = "(";
    for (size_t idx = 0; idx < components.size(); ++idx) {
      const ArgumentMarshaling& c = components[idx];
      auto ctype = NewType(c.Type, c.InternalType, c.Components);
      if (!ctype) return utils::Fail(ctype.error());
      std::string field_name = ToCamelCase(c.Name);
      if (field_name.empty()) return utils::Fail(kErrAnonymousField);
      // Distinct raw names can meet after camel-casing: "a_b" and "aB" both give "AB", and the
      // second becomes "AB0". The raw names are kept in json_tag and TupleRawNames.
      field_name = ResolveNameConflict(field_name, [&](std::string_view n) { return used.contains(n); });
      used.insert(field_name);
      if (!isValidFieldName(field_name)) return utils::Fail(fmt::format("field {} has invalid name", idx));
      Field f;
      f.name = field_name;
      f.type = ctype->host_;
      f.json_tag = c.Name;
      fields.push_back(std::move(f));
      if (idx) expression += ',';
      expression += ctype->stringKind;
      typ.TupleRawNames.push_back(c.Name);
      // Moves the component out, so its value type and text have to be copied before this.
      typ.TupleElems.push_back(std::make_shared<const Type>(std::move(*ctype)));
    }
    expression += ')';
    typ.T = TupleTy;
    typ.TupleType = types::Record({}, std::move(fields));
    typ.stringKind = std::move(expression);
    // Skips the 7 characters of "struct " and drops the dots: "struct Pool.Entry" gives
    // "PoolEntry".
    if (internal_type.starts_with("struct ")) {
      std::string raw(internal_type.substr(7));
      std::erase(raw, '.');
      typ.TupleRawName = std::move(raw);
    }
  } else {
    return utils::Fail(fmt::format("unsupported arg type: {}", t));
  }
  typ.host_ = HostOf(typ);
  return typ;
}

// An array or tuple is dynamic when something inside it is; an empty tuple is static. An ArrayTy
// must have an element, since it is dereferenced here.
bool isDynamicType(const Type& t) {
  if (t.T == TupleTy) {
    return std::any_of(t.TupleElems.begin(), t.TupleElems.end(), [](const auto& e) { return isDynamicType(*e); });
  }
  return t.T == StringTy || t.T == BytesTy || t.T == SliceTy || (t.T == ArrayTy && isDynamicType(*t.Elem));
}

int64_t getTypeSize(const Type& t) {
  constexpr __int128 kMax = INT64_MAX;
  // A static array or tuple is laid out in place, so its full size counts. Everything else takes
  // one 32-byte word, which for a dynamic type holds an offset.
  if (t.T == ArrayTy && !isDynamicType(*t.Elem)) {
    const __int128 each = (t.Elem->T == ArrayTy || t.Elem->T == TupleTy) ? getTypeSize(*t.Elem) : 32;
    // Both factors fit 63 bits, so the product can't overflow 128 bits before it is capped.
    // "uint256[2][3]" gives 2 * 32 = 64, then 3 * 64 = 192.
    const __int128 total = static_cast<__int128>(t.Size) * each;
    return static_cast<int64_t>(std::min(total, kMax));
  }
  if (t.T == TupleTy && !isDynamicType(t)) {
    __int128 total = 0;
    for (const auto& e : t.TupleElems) total = std::min(total + getTypeSize(*e), kMax);
    return static_cast<int64_t>(total);
  }
  return 32;
}

// A fixed array of dynamic elements, such as "string[2]", is dynamic but has no prefix, because
// its length is part of the type.
bool requiresLengthPrefix(const Type& t) { return t.T == StringTy || t.T == BytesTy || t.T == SliceTy; }

std::string ToCamelCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // Empty pieces add nothing, so "_value" gives "Value" and "__" gives an empty string. After the
  // last piece start is size + 1, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find('_', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view part = s.substr(start, end - start);
    if (!part.empty()) {
      const auto c = static_cast<unsigned char>(part[0]);
      if (c >= 0x80) {
        out += "\xEF\xBF\xBD";
      } else {
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      }
      out.append(part.substr(1));
    }
    start = end + 1;
  }
  return out;
}

std::string ResolveNameConflict(std::string_view name, const std::function<bool(std::string_view)>& taken) {
  std::string candidate(name);
  // The number is added to the original name, not to the last candidate: "send", "send0", "send1".
  // The loop ends only once `taken` returns false.
  for (uint64_t n = 0; taken(candidate); ++n) candidate = fmt::format("{}{}", name, n);
  return candidate;
}

bool isLetter(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  return c >= 0x80 && InRanges(c, internal::kLetterRanges, internal::kLetterRangesCount);
}

bool isDigit(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  return c >= 0x80 && InRanges(c, internal::kDigitRanges, internal::kDigitRangesCount);
}

bool isValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    // DecodeRune moves i by at least one byte, so the loop ends. Bytes it can't decode arrive as
    // U+FFFD, which is neither a letter nor a digit and fails the name.
    const char32_t c = DecodeRune(name, i);
    if (first) {
      if (!isLetter(c)) return false;
      first = false;
    } else if (!isLetter(c) && !isDigit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace zelb_chain::evm::abi
