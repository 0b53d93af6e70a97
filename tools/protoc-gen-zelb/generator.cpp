#include "generator.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <zlib.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "names.h"

namespace protogen {
namespace {

namespace pb = google::protobuf;

// ---- small text helpers

using Vars = std::initializer_list<std::pair<std::string_view, std::string>>;

// Replaces $name$ by its value; "$$" is a literal dollar.
std::string Sub(std::string_view tmpl, Vars vars) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t a = tmpl.find('$', i);
    if (a == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, a - i));
    size_t b = tmpl.find('$', a + 1);
    std::string_view key = tmpl.substr(a + 1, b - a - 1);
    if (key.empty()) {
      out += '$';
    } else {
      bool found = false;
      for (const auto& [k, v] : vars) {
        if (k == key) {
          out += v;
          found = true;
          break;
        }
      }
      if (!found) out += "<<missing " + std::string(key) + ">>";
    }
    i = b + 1;
  }
  return out;
}

std::string CString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// ---- field kinds

enum class Kind { kInt32, kInt64, kUint32, kUint64, kBool, kEnum, kDouble, kFloat, kString, kBytes, kMessage };

bool KindOf(const pb::FieldDescriptor* f, Kind* kind) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_INT32: *kind = Kind::kInt32; return true;
    case pb::FieldDescriptor::TYPE_INT64: *kind = Kind::kInt64; return true;
    case pb::FieldDescriptor::TYPE_UINT32: *kind = Kind::kUint32; return true;
    case pb::FieldDescriptor::TYPE_UINT64: *kind = Kind::kUint64; return true;
    case pb::FieldDescriptor::TYPE_BOOL: *kind = Kind::kBool; return true;
    case pb::FieldDescriptor::TYPE_ENUM: *kind = Kind::kEnum; return true;
    case pb::FieldDescriptor::TYPE_DOUBLE: *kind = Kind::kDouble; return true;
    case pb::FieldDescriptor::TYPE_FLOAT: *kind = Kind::kFloat; return true;
    case pb::FieldDescriptor::TYPE_STRING: *kind = Kind::kString; return true;
    case pb::FieldDescriptor::TYPE_BYTES: *kind = Kind::kBytes; return true;
    case pb::FieldDescriptor::TYPE_MESSAGE: *kind = Kind::kMessage; return true;
    default: return false;
  }
}

bool IsVarint(Kind k) {
  return k == Kind::kInt32 || k == Kind::kInt64 || k == Kind::kUint32 || k == Kind::kUint64 || k == Kind::kBool ||
         k == Kind::kEnum;
}

int WireType(Kind k) {
  if (IsVarint(k)) return 0;
  if (k == Kind::kDouble) return 1;
  if (k == Kind::kFloat) return 5;
  return 2;
}

std::string ClassName(const pb::Descriptor* m) { return CamelCase(m->name()); }

std::string EnumName(const pb::EnumDescriptor* e) {
  if (e->containing_type()) return ClassName(e->containing_type()) + "_" + e->name();
  return CamelCase(e->name());
}

// C++ namespace of schemas without a package ("namespace=" option); empty:
// the global namespace.
std::string g_packageless_namespace;

std::string FileNamespace(const pb::FileDescriptor* f) {
  std::string ns = Namespace(f->package());
  return ns.empty() ? g_packageless_namespace : ns;
}

std::string QualifiedNs(const pb::FileDescriptor* f) {
  std::string ns = FileNamespace(f);
  return ns.empty() ? std::string("::") : "::" + ns + "::";
}

std::string QualifiedClass(const pb::Descriptor* m) { return QualifiedNs(m->file()) + ClassName(m); }
std::string QualifiedEnum(const pb::EnumDescriptor* e) { return QualifiedNs(e->file()) + EnumName(e); }

// C++ type of one value of the field's kind (list elements, map keys/values).
std::string ValueType(const pb::FieldDescriptor* f, Kind k) {
  switch (k) {
    case Kind::kInt32: return "int32_t";
    case Kind::kInt64: return "int64_t";
    case Kind::kUint32: return "uint32_t";
    case Kind::kUint64: return "uint64_t";
    case Kind::kBool: return "bool";
    case Kind::kEnum: return QualifiedEnum(f->enum_type());
    case Kind::kDouble: return "double";
    case Kind::kFloat: return "float";
    case Kind::kString:
    case Kind::kBytes: return "std::string";
    case Kind::kMessage: return QualifiedClass(f->message_type());
  }
  return "";
}

// The uint64 that goes on the wire for a varint value.
std::string ToVarint(Kind k, const std::string& x) {
  switch (k) {
    case Kind::kInt32: return "protort::SignExtend(" + x + ")";
    case Kind::kEnum: return "protort::SignExtend(static_cast<int32_t>(" + x + "))";
    default: return "static_cast<uint64_t>(" + x + ")";
  }
}

// A varint read back into the kind's type: 32-bit kinds keep the low bits.
std::string FromVarint(const pb::FieldDescriptor* f, Kind k, const std::string& v) {
  switch (k) {
    case Kind::kInt32: return "static_cast<int32_t>(" + v + ")";
    case Kind::kInt64: return "static_cast<int64_t>(" + v + ")";
    case Kind::kUint32: return "static_cast<uint32_t>(" + v + ")";
    case Kind::kUint64: return v;
    case Kind::kBool: return "(" + v + " != 0)";
    case Kind::kEnum: return "static_cast<" + ValueType(f, k) + ">(static_cast<int32_t>(" + v + "))";
    default: return v;
  }
}

std::vector<uint8_t> TagBytes(int number, int wire_type) {
  uint64_t v = (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type);
  std::vector<uint8_t> out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Statements that put the tag in front of p.
std::string PutTag(int number, int wire_type) {
  auto bytes = TagBytes(number, wire_type);
  std::string out;
  char buf[32];
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "*--p = '\\x%02x'; ", *it);
    out += buf;
  }
  return out;
}

std::string TagLen(int number, int wire_type) { return std::to_string(TagBytes(number, wire_type).size()); }

// ---- per-field facts

struct Field {
  const pb::FieldDescriptor* d;
  Kind kind;
  std::string member;  // name in code
  std::string name;    // schema name
  std::string code;    // name in code, as the decoder's texts show it
  bool repeated = false;
  bool map = false;
  const pb::FieldDescriptor* key = nullptr;  // map entry fields
  const pb::FieldDescriptor* value = nullptr;
  Kind key_kind{};
  Kind value_kind{};
};

std::string MapValueType(const Field& f) {
  if (f.value_kind == Kind::kMessage) return "protort::Nested<" + ValueType(f.value, f.value_kind) + ">";
  return ValueType(f.value, f.value_kind);
}

std::string MemberType(const Field& f) {
  if (f.map) return "protort::FlatMap<" + ValueType(f.key, f.key_kind) + ", " + MapValueType(f) + ">";
  std::string t = ValueType(f.d, f.kind);
  if (f.repeated) return "std::vector<" + t + ">";
  if (f.kind == Kind::kMessage) return "protort::Nested<" + t + ">";
  if (f.kind == Kind::kBytes) return "std::optional<std::string>";
  return t;
}

std::string MemberInit(const Field& f) {
  if (f.map || f.repeated || f.kind == Kind::kMessage || f.kind == Kind::kBytes || f.kind == Kind::kString) return "";
  switch (f.kind) {
    case Kind::kBool: return " = false";
    case Kind::kEnum: return " = " + ValueType(f.d, f.kind) + "{}";
    case Kind::kDouble: return " = 0.0";
    case Kind::kFloat: return " = 0.0F";
    default: return " = 0";
  }
}

// Condition under which a singular field is written.
std::string Present(const Field& f, const std::string& x) {
  switch (f.kind) {
    case Kind::kBool: return x;
    case Kind::kEnum: return x + " != " + ValueType(f.d, f.kind) + "{}";
    case Kind::kDouble: return x + " != 0.0";  // NaN is written, -0.0 is not
    case Kind::kFloat: return x + " != 0.0F";
    case Kind::kString: return "!" + x + ".empty()";
    case Kind::kBytes: return "(" + x + " && !" + x + "->empty())";
    case Kind::kMessage: return "static_cast<bool>(" + x + ")";
    default: return x + " != 0";
  }
}

// Encoded size of one value of a scalar kind (not string/bytes/message).
std::string ScalarSize(Kind k, const std::string& x) {
  if (k == Kind::kBool) return "1";
  if (k == Kind::kDouble) return "8";
  if (k == Kind::kFloat) return "4";
  return "protort::VarintSize(" + ToVarint(k, x) + ")";
}

// Statements writing one scalar value (no tag) in front of p.
std::string PutScalar(Kind k, const std::string& x) {
  if (k == Kind::kBool) return "*--p = " + x + " ? '\\x01' : '\\x00'; ";
  if (k == Kind::kDouble) return "p = protort::PutFixed64Back(p, std::bit_cast<uint64_t>(" + x + ")); ";
  if (k == Kind::kFloat) return "p = protort::PutFixed32Back(p, std::bit_cast<uint32_t>(" + x + ")); ";
  return "p = protort::PutVarintBack(p, " + ToVarint(k, x) + "); ";
}

// Statements that read one scalar of kind k from d[pos, limit); `target` is a
// statement with $v$ standing for the value read.
std::string ReadScalar(const pb::FieldDescriptor* fd, Kind k, const std::string& limit, const std::string& target) {
  if (k == Kind::kDouble) {
    return Sub("if (auto f = protort::ReadFixed64(d, $limit$, pos, v); f != protort::WireFail::kNone) {"
               " return fail(f); } $target$ ",
               {{"limit", limit}, {"target", Sub(target, {{"v", "protort::DoubleFromBits(v)"}})}});
  }
  if (k == Kind::kFloat) {
    return Sub("if (auto f = protort::ReadFixed32(d, $limit$, pos, v32); f != protort::WireFail::kNone) {"
               " return fail(f); } $target$ ",
               {{"limit", limit}, {"target", Sub(target, {{"v", "protort::FloatFromBits(v32)"}})}});
  }
  return Sub("if (auto f = protort::ReadVarint(d, $limit$, pos, v); f != protort::WireFail::kNone) {"
             " return fail(f); } $target$ ",
             {{"limit", limit}, {"target", Sub(target, {{"v", FromVarint(fd, k, "v")}})}});
}

// JSON writer call for one scalar value.
std::string JsonScalar(Kind k, const std::string& x) {
  switch (k) {
    case Kind::kInt32:
    case Kind::kInt64: return "w.Int(" + x + ");";
    case Kind::kEnum: return "w.Int(static_cast<int32_t>(" + x + "));";
    case Kind::kUint32:
    case Kind::kUint64: return "w.Uint(" + x + ");";
    case Kind::kBool: return "w.Bool(" + x + ");";
    case Kind::kDouble: return "w.Double(" + x + ");";
    case Kind::kFloat: return "w.Float(" + x + ");";
    case Kind::kString: return "w.String(" + x + ");";
    case Kind::kBytes: return "w.String(protort::Base64(" + x + "));";
    case Kind::kMessage: return x + ".WriteJson(w);";
  }
  return "";
}

// Text form of one scalar value appended to `out`.
std::string TextScalar(const pb::FieldDescriptor* fd, Kind k, const std::string& x,
                       const std::string& method = "AppendText") {
  switch (k) {
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint32:
    case Kind::kUint64: return "out += std::to_string(" + x + ");";
    case Kind::kBool: return "out += " + x + " ? \"true\" : \"false\";";
    case Kind::kEnum: return "out += " + QualifiedNs(fd->enum_type()->file()) + "String(" + x + ");";
    case Kind::kDouble:
    case Kind::kFloat: return "protort::AppendTextDouble(out, " + x + ");";
    case Kind::kString:
    case Kind::kBytes: return "protort::AppendTextString(out, " + x + ");";
    case Kind::kMessage: return "out += '<'; " + x + "." + method + "(out); out += '>';";
  }
  return "";
}

// Call reading JSON value `src` into `target` for one value of kind k.
std::string JsonReadCall(Kind k, const std::string& target, const std::string& src, const std::string& where) {
  std::string call;
  switch (k) {
    case Kind::kEnum: call = "protort::JsonReadEnum(" + src + ", " + target + ", " + where + ")"; break;
    case Kind::kBytes: call = "protort::JsonReadBytes(" + src + ", " + target + ", " + where + ")"; break;
    case Kind::kMessage: call = target + ".ReadJson(" + src + ", depth + 1)"; break;
    default: call = "protort::JsonRead(" + src + ", " + target + ", " + where + ")"; break;
  }
  return call;
}

// Statement reading JSON value `src` into `target` for one value of kind k.
std::string JsonReadStmt(Kind k, const std::string& target, const std::string& src, const std::string& where) {
  return "if (auto st = " + JsonReadCall(k, target, src, where) + "; !st) return st;";
}

// Map keys as JSON object keys.
std::string JsonKeyText(Kind k, const std::string& x) {
  if (k == Kind::kString) return x;
  if (k == Kind::kBool) return "std::string(" + x + " ? \"true\" : \"false\")";
  return "std::to_string(" + x + ")";
}

// ---- the generator proper

struct Context {
  const pb::FileDescriptor* file;
  std::string prefix;
  std::string stem;
  std::string errors;  // name of the file's FileErrors value
  std::string* error;
  // Full names of the fields whose values the redacted text form replaces by
  // their length; with redact set every record gets that form.
  bool redact = false;
  std::set<std::string> secrets;
  // The illegal-tag text gives the whole key value after the field number
  // instead of the wire type.
  bool illegal_tag_key = false;
};

bool CollectFields(const Context& c, const pb::Descriptor* m, std::vector<Field>* out) {
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* fd = m->field(i);
    Field f{fd, Kind::kInt32, MemberName(fd->name(), ClassName(m)), fd->name(), CodeName(fd->name())};
    if (fd->real_containing_oneof() || (fd->has_presence() && fd->type() != pb::FieldDescriptor::TYPE_MESSAGE)) {
      *c.error = m->full_name() + "." + fd->name() + ": oneof and optional fields are not supported";
      return false;
    }
    if (!KindOf(fd, &f.kind)) {
      *c.error = m->full_name() + "." + fd->name() + ": field type not supported";
      return false;
    }
    f.repeated = fd->is_repeated();
    if (c.secrets.contains(fd->full_name()) && (fd->is_map() || (f.kind != Kind::kString && f.kind != Kind::kBytes))) {
      *c.error = m->full_name() + "." + fd->name() + ": only texts and byte strings can be secret";
      return false;
    }
    if (fd->is_map()) {
      f.map = true;
      f.key = fd->message_type()->map_key();
      f.value = fd->message_type()->map_value();
      if (!KindOf(f.key, &f.key_kind) || !KindOf(f.value, &f.value_kind) || f.key_kind == Kind::kEnum ||
          f.key_kind == Kind::kDouble || f.key_kind == Kind::kFloat || f.key_kind == Kind::kBytes) {
        *c.error = m->full_name() + "." + fd->name() + ": map key or value type not supported";
        return false;
      }
    }
    out->push_back(f);
  }
  return true;
}

// Fields in ascending field number: the wire order.
std::vector<Field> ByNumber(std::vector<Field> fields) {
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.d->number() < b.d->number(); });
  return fields;
}

// Name of a field's getter: "Get" and the member, with a trailing underscore
// where that would be the record's own name (record GetData, field Data),
// which C++ keeps for the constructor.
std::string GetterName(const Field& f, const std::string& cls) {
  std::string name = "Get" + f.member;
  if (name == cls) name += '_';
  return name;
}

void ClassDecl(const Context& c, const pb::Descriptor* m, const std::vector<Field>& fields, std::string& h) {
  std::string cls = ClassName(m);
  h += Sub("class $cls$ final : public protort::Message {\n public:\n", {{"cls", cls}});
  for (const Field& f : fields) h += "  " + MemberType(f) + " " + f.member + MemberInit(f) + ";\n";
  h += "  // Fields the schema does not declare, tags included, in the order read.\n";
  h += "  std::optional<std::string> XXX_unrecognized;\n\n";
  h += Sub("  static const $cls$& default_instance();\n\n", {{"cls", cls}});
  // Defined with the record's code: code that makes, copies or destroys a
  // record does not compile these (and every member's) again.
  h += Sub("  $cls$();\n  ~$cls$() override;\n  $cls$(const $cls$&);\n  $cls$($cls$&&) noexcept;\n"
           "  $cls$& operator=(const $cls$&);\n  $cls$& operator=($cls$&&) noexcept;\n\n",
           {{"cls", cls}});
  for (const Field& f : fields) {
    std::string t = MemberType(f);
    const std::string g = GetterName(f, cls);
    if (f.map || f.repeated || f.kind == Kind::kString) {
      h += Sub("  const $t$& $g$() const { return $m$; }\n", {{"t", t}, {"g", g}, {"m", f.member}});
    } else if (f.kind == Kind::kBytes) {
      h += Sub("  const std::string& $g$() const { return $m$ ? *$m$ : protort::EmptyString(); }\n",
               {{"g", g}, {"m", f.member}});
    } else if (f.kind == Kind::kMessage) {
      h += Sub("  // The nested record, or an empty one when absent (test presence on the member).\n"
               "  const $t$& $g$() const;\n",
               {{"t", ValueType(f.d, f.kind)}, {"g", g}});
    } else {
      h += Sub("  $t$ $g$() const { return $m$; }\n", {{"t", t}, {"g", g}, {"m", f.member}});
    }
    // A member renamed only because it would carry the record's own name
    // keeps the getter of its field's name in code.
    if (f.member == f.code + "_" && f.code == ClassName(m)) {
      h += Sub("  decltype(auto) Get$code$() const { return $g$(); }\n", {{"code", f.code}, {"g", g}});
    }
  }
  h += Sub(R"(
  std::string_view TypeName() const override { return $full$; }
  size_t Size() const override;
  char* WriteBackward(char* end) const override;
  utils::Status UnmarshalAt(std::string_view data, int depth) override;
  void Reset() override;
  void XXX_DiscardUnknown() override;
  void AppendText(std::string& out) const override;
  void WriteJson(utils::JsonWriter& w) const override;
  utils::Status ReadJson(const nlohmann::ordered_json& j, int depth) override;
  std::unique_ptr<protort::Message> New() const override;
  bool MergeFromMessage(const protort::Message& src) override;
  std::pair<std::string_view, std::vector<int>> Descriptor() const override;
  // Non-zero scalars, texts and byte strings of src replace ours; nested
  // records merge; lists and unknown bytes are appended; map entries are set.
  void XXX_Merge(const $cls$& src);
  bool operator==(const $cls$& o) const;
)",
           {{"cls", cls}, {"full", CString(m->full_name())}});
  if (c.redact) {
    h += "  // The text form with secret fields shown by their length only.\n"
         "  void AppendRedactedText(std::string& out) const override;\n";
  }
  h += "};\n\n";
}

void SizeFn(const std::vector<Field>& wire, const std::string& cls, std::string& s) {
  s += "size_t " + cls + "::Size() const {\n  size_t n = 0;\n";
  for (const Field& f : wire) {
    const int num = f.d->number();
    const std::string& x = f.member;
    if (f.map) {
      std::string tl = TagLen(num, 2);
      std::string key = f.key_kind == Kind::kString ? "1 + protort::LenPrefixedSize(k.size())"
                                                    : "1 + " + ScalarSize(f.key_kind, "k");
      std::string val;
      if (f.value_kind == Kind::kMessage) val = "(v ? 1 + protort::LenPrefixedSize(v->Size()) : 0)";
      else if (f.value_kind == Kind::kBytes) val = "(v.empty() ? 0 : 1 + protort::LenPrefixedSize(v.size()))";
      else if (f.value_kind == Kind::kString) val = "1 + protort::LenPrefixedSize(v.size())";
      else val = "1 + " + ScalarSize(f.value_kind, "v");
      s += Sub("  for (const auto& [k, v] : $x$) {\n    (void)k;\n    (void)v;\n"
               "    n += $tl$ + protort::LenPrefixedSize($key$ + $val$);\n  }\n",
               {{"x", x}, {"tl", tl}, {"key", key}, {"val", val}});
    } else if (f.repeated) {
      if (f.kind == Kind::kMessage) {
        s += Sub("  for (size_t i = 0; i < $x$.size(); ++i) n += $tl$ + protort::LenPrefixedSize($x$[i].Size());\n",
                 {{"x", x}, {"tl", TagLen(num, 2)}});
      } else if (f.kind == Kind::kString || f.kind == Kind::kBytes) {
        s += Sub("  for (size_t i = 0; i < $x$.size(); ++i) n += $tl$ + protort::LenPrefixedSize($x$[i].size());\n",
                 {{"x", x}, {"tl", TagLen(num, 2)}});
      } else if (f.kind == Kind::kDouble || f.kind == Kind::kFloat) {
        s += Sub("  if (!$x$.empty()) n += $tl$ + protort::LenPrefixedSize($w$ * $x$.size());\n",
                 {{"x", x}, {"tl", TagLen(num, 2)}, {"w", f.kind == Kind::kDouble ? "8" : "4"}});
      } else if (f.kind == Kind::kBool) {
        s += Sub("  if (!$x$.empty()) n += $tl$ + protort::LenPrefixedSize($x$.size());\n", {{"x", x}, {"tl", TagLen(num, 2)}});
      } else {
        s += Sub("  if (!$x$.empty()) {\n    size_t l = 0;\n    for (size_t i = 0; i < $x$.size(); ++i) {\n      const auto e = $x$[i];\n      l += $es$;\n    }\n"
                 "    n += $tl$ + protort::LenPrefixedSize(l);\n  }\n",
                 {{"x", x}, {"tl", TagLen(num, 2)}, {"es", ScalarSize(f.kind, "e")}});
      }
    } else if (f.kind == Kind::kMessage) {
      s += Sub("  if ($x$) n += $tl$ + protort::LenPrefixedSize($x$->Size());\n", {{"x", x}, {"tl", TagLen(num, 2)}});
    } else if (f.kind == Kind::kString) {
      s += Sub("  if (!$x$.empty()) n += $tl$ + protort::LenPrefixedSize($x$.size());\n",
               {{"x", x}, {"tl", TagLen(num, 2)}});
    } else if (f.kind == Kind::kBytes) {
      s += Sub("  if ($x$ && !$x$->empty()) n += $tl$ + protort::LenPrefixedSize($x$->size());\n",
               {{"x", x}, {"tl", TagLen(num, 2)}});
    } else {
      s += Sub("  if ($c$) n += $tl$ + $sz$;\n",
               {{"c", Present(f, x)}, {"tl", TagLen(num, WireType(f.kind))}, {"sz", ScalarSize(f.kind, x)}});
    }
  }
  s += "  if (XXX_unrecognized) n += XXX_unrecognized->size();\n  return n;\n}\n\n";
}

// Statements writing a nested record `e` (a reference) with its prefix and tag.
std::string PutNested(const std::string& e, int num) {
  return "{ char* q = " + e + ".WriteBackward(p); const auto l = static_cast<uint64_t>(p - q); " +
         "p = protort::PutVarintBack(q, l); " + PutTag(num, 2) + "}";
}

void WriteFn(const std::vector<Field>& wire, const std::string& cls, std::string& s) {
  s += "char* " + cls + "::WriteBackward(char* p) const {\n";
  s += "  if (XXX_unrecognized) p = protort::PutBytesBack(p, *XXX_unrecognized);\n";
  for (auto it = wire.rbegin(); it != wire.rend(); ++it) {
    const Field& f = *it;
    const int num = f.d->number();
    const std::string& x = f.member;
    if (f.map) {
      std::string val;
      if (f.value_kind == Kind::kMessage) {
        val = "if (v) { char* q = v->WriteBackward(p); const auto l = static_cast<uint64_t>(p - q); "
              "p = protort::PutVarintBack(q, l); *--p = '\\x12'; }";
      } else if (f.value_kind == Kind::kBytes) {
        val = "if (!v.empty()) { p = protort::PutLenPrefixedBack(p, v); *--p = '\\x12'; }";
      } else if (f.value_kind == Kind::kString) {
        val = "p = protort::PutLenPrefixedBack(p, v); *--p = '\\x12';";
      } else {
        val = PutScalar(f.value_kind, "v") + PutTag(2, WireType(f.value_kind));
      }
      std::string key = f.key_kind == Kind::kString ? "p = protort::PutLenPrefixedBack(p, k); *--p = '\\x0a';"
                                                    : PutScalar(f.key_kind, "k") + PutTag(1, WireType(f.key_kind));
      // Keys in ascending order on the wire, so equal records give equal bytes.
      s += Sub("  for (auto it = $x$.rbegin(); it != $x$.rend(); ++it) {\n"
               "    const auto& k = it->first;\n    const auto& v = it->second;\n    char* e = p;\n"
               "    $val$\n    $key$\n    p = protort::PutVarintBack(p, static_cast<uint64_t>(e - p));\n    $tag$\n  }\n",
               {{"x", x}, {"val", val}, {"key", key}, {"tag", PutTag(num, 2)}});
    } else if (f.repeated) {
      if (f.kind == Kind::kMessage) {
        s += Sub("  for (size_t i = $x$.size(); i-- > 0;) $put$\n", {{"x", x}, {"put", PutNested(x + "[i]", num)}});
      } else if (f.kind == Kind::kString || f.kind == Kind::kBytes) {
        s += Sub("  for (size_t i = $x$.size(); i-- > 0;) { p = protort::PutLenPrefixedBack(p, $x$[i]); $tag$}\n",
                 {{"x", x}, {"tag", PutTag(num, 2)}});
      } else {
        s += Sub("  if (!$x$.empty()) {\n    char* e = p;\n    for (size_t i = $x$.size(); i-- > 0;) { $put$}\n"
                 "    p = protort::PutVarintBack(p, static_cast<uint64_t>(e - p));\n    $tag$\n  }\n",
                 {{"x", x}, {"put", PutScalar(f.kind, x + "[i]")}, {"tag", PutTag(num, 2)}});
      }
    } else if (f.kind == Kind::kMessage) {
      s += Sub("  if ($x$) $put$\n", {{"x", x}, {"put", PutNested("(*" + x + ")", num)}});
    } else if (f.kind == Kind::kString) {
      s += Sub("  if (!$x$.empty()) { p = protort::PutLenPrefixedBack(p, $x$); $tag$}\n", {{"x", x}, {"tag", PutTag(num, 2)}});
    } else if (f.kind == Kind::kBytes) {
      s += Sub("  if ($x$ && !$x$->empty()) { p = protort::PutLenPrefixedBack(p, *$x$); $tag$}\n",
               {{"x", x}, {"tag", PutTag(num, 2)}});
    } else {
      s += Sub("  if ($c$) { $put$$tag$}\n",
               {{"c", Present(f, x)}, {"put", PutScalar(f.kind, x)}, {"tag", PutTag(num, WireType(f.kind))}});
    }
  }
  s += "  return p;\n}\n\n";
}

std::string WrongWire(const Field& f) {
  return "return protort::FailWrongWireType(wt, " + CString(f.code) + ");";
}

void UnmarshalFn(const Context& c, const pb::Descriptor* m, const std::vector<Field>& wire, std::string& s) {
  std::string cls = ClassName(m);
  const size_t body = s.size();
  // Tables take entries in the order they arrive and are sorted once, when
  // the decoder returns.
  std::string settle;
  for (const Field& f : wire) {
    if (f.map) settle += "  protort::SettleOnReturn settle_" + f.member + "(" + f.member + ");\n";
  }
  // Lists of records take their elements in runs, moved in when each run
  // ends (protort/list_runs.h says why).
  for (const Field& f : wire) {
    if (f.repeated && !f.map && f.kind == Kind::kMessage) {
      settle += "  protort::ListRuns runs;\n";
      break;
    }
  }
  s += Sub(R"(utils::Status $cls$::UnmarshalAt(std::string_view data, int depth) {
  if (depth > protort::kMaxDepth) return protort::FailTooDeep();
  const uint8_t* d = protort::Bytes(data);
  const size_t len = data.size();
  size_t pos = 0;
  // Scratch values of the field cases, one set for the whole function: each
  // case's own would cost a guarded stack slot in sanitized builds.
  [[maybe_unused]] uint64_t v;
  [[maybe_unused]] uint32_t v32;
  [[maybe_unused]] std::string_view s;
  [[maybe_unused]] size_t n;
$settle$  while (pos < len) {
    const size_t start = pos;
    uint64_t tag;
    if (auto f = protort::ReadVarint(d, len, pos, tag); f != protort::WireFail::kNone) return fail(f);
    const int wt = static_cast<int>(tag & 7);
    const auto field = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
    if (wt == 4) return protort::FailEndGroup($name$);
    if (field <= 0) return $illegal$;
    switch (field) {
)",
           {{"cls", cls},
            {"errors", c.errors},
            {"settle", settle},
            {"name", CString(m->name())},
            {"illegal", c.illegal_tag_key ? "protort::FailIllegalTagKey(" + CString(m->name()) + ", field, tag)"
                                          : "protort::FailIllegalTag(" + CString(m->name()) + ", field, wt)"}});
  for (const Field& f : wire) {
    const std::string& x = f.member;
    s += "      case " + std::to_string(f.d->number()) + ": {\n";
    if (f.map) {
      std::string key_read = f.key_kind == Kind::kString
                                 ? "if (auto f = protort::ReadView(d, end, pos, s); f != "
                                   "protort::WireFail::kNone) { return fail(f); } key.assign(s);"
                                 : ReadScalar(f.key, f.key_kind, "end", "key = $v$;");
      std::string val_read;
      if (f.value_kind == Kind::kMessage) {
        val_read = "if (auto f = protort::ReadView(d, end, pos, s); f != protort::WireFail::kNone) "
                   "{ return fail(f); } if (auto st = value.Emplace().UnmarshalAt(s, depth + 1); !st) { return st; }";
      } else if (f.value_kind == Kind::kString || f.value_kind == Kind::kBytes) {
        val_read = "if (auto f = protort::ReadView(d, end, pos, s); f != protort::WireFail::kNone) "
                   "{ return fail(f); } value.assign(s);";
      } else {
        val_read = ReadScalar(f.value, f.value_kind, "end", "value = $v$;");
      }
      // Entry fields are told apart by number alone and must stay inside the
      // entry; other numbers are skipped and dropped.
      s += Sub(R"(        if (wt != 2) $wrong$
        if (auto f = protort::ReadLength(d, len, pos, n); f != protort::WireFail::kNone) return fail(f);
        const size_t end = pos + n;
        $kt$ key{};
        $vt$ value{};
        while (pos < end) {
          const size_t entry_field = pos;
          uint64_t etag;
          if (auto f = protort::ReadVarint(d, end, pos, etag); f != protort::WireFail::kNone) return fail(f);
          const auto efield = static_cast<int32_t>(static_cast<uint32_t>(etag >> 3));
          if (efield == 1) {
            $key_read$
          } else if (efield == 2) {
            $val_read$
          } else {
            auto skipped = skip$stem$(d + entry_field, end - entry_field);
            if (!skipped) return utils::Fail(skipped.error());
            if (static_cast<uint64_t>(*skipped) > end - entry_field) return utils::Fail(protort::kErrUnexpectedEOF);
            pos = entry_field + static_cast<size_t>(*skipped);
          }
        }
        $x$.Append(std::move(key), std::move(value));
)",
               {{"wrong", WrongWire(f)},
                {"kt", ValueType(f.key, f.key_kind)},
                {"vt", MapValueType(f)},
                {"key_read", key_read},
                {"val_read", val_read},
                {"x", x},
                {"stem", c.stem}});
    } else if (f.repeated && (f.kind == Kind::kMessage || f.kind == Kind::kString || f.kind == Kind::kBytes)) {
      // A list of texts starts with room for four: most lists grow past one
      // element, and each growth allocates and moves what is there.
      std::string add = f.kind == Kind::kMessage
                            ? "if (auto st = runs.Next(" + x + ").UnmarshalAt(s, depth + 1); !st) return st;"
                            : "if (" + x + ".empty()) " + x + ".reserve(4);\n        " + x + ".emplace_back(s);";
      s += Sub("        if (wt != 2) $wrong$\n"
               "        if (auto f = protort::ReadView(d, len, pos, s); f != protort::WireFail::kNone) return fail(f);\n"
               "        $add$\n",
               {{"wrong", WrongWire(f)}, {"add", add}});
    } else if (f.repeated) {
      const int own = WireType(f.kind);
      std::string one = ReadScalar(f.d, f.kind, "len", x + ".push_back($v$);");
      std::string packed_elem = ReadScalar(f.d, f.kind, "end", x + ".push_back($v$);");
      std::string reserve;
      if (f.kind == Kind::kDouble) reserve = "n / 8";
      else if (f.kind == Kind::kFloat) reserve = "n / 4";
      else reserve = "protort::CountVarints(d, pos, end)";
      s += Sub(R"(        if (wt == $own$) {
          $one$
        } else if (wt == 2) {
          if (auto f = protort::ReadLength(d, len, pos, n); f != protort::WireFail::kNone) return fail(f);
          const size_t end = pos + n;
          if ($x$.empty()) {
            if (size_t count = $reserve$; count != 0) $x$.reserve(count);
          }
          // Every element must end inside its run.
          while (pos < end) {
            $elem$
          }
        } else {
          $wrong$
        }
)",
               {{"own", std::to_string(own)},
                {"one", one},
                {"x", x},
                {"reserve", reserve},
                {"elem", packed_elem},
                {"wrong", WrongWire(f)}});
    } else if (f.kind == Kind::kMessage) {
      s += Sub("        if (wt != 2) $wrong$\n"
               "        if (auto f = protort::ReadView(d, len, pos, s); f != protort::WireFail::kNone) return fail(f);\n"
               "        if (auto st = $x$.Mutable().UnmarshalAt(s, depth + 1); !st) return st;\n",
               {{"wrong", WrongWire(f)}, {"x", x}});
    } else if (f.kind == Kind::kString) {
      s += Sub("        if (wt != 2) $wrong$\n"
               "        if (auto f = protort::ReadView(d, len, pos, s); f != protort::WireFail::kNone) return fail(f);\n"
               "        protort::SetBytes($x$, s);\n",
               {{"wrong", WrongWire(f)}, {"x", x}});
    } else if (f.kind == Kind::kBytes) {
      s += Sub("        if (wt != 2) $wrong$\n"
               "        if (auto f = protort::ReadView(d, len, pos, s); f != protort::WireFail::kNone) return fail(f);\n"
               "        protort::SetBytes($x$, s);\n",
               {{"wrong", WrongWire(f)}, {"x", x}});
    } else {
      s += Sub("        if (wt != $own$) $wrong$\n        $read$\n",
               {{"own", std::to_string(WireType(f.kind))}, {"wrong", WrongWire(f)}, {"read", ReadScalar(f.d, f.kind, "len", x + " = $v$;")}});
    }
    s += "        break;\n      }\n";
  }
  s += Sub(R"(      default:
        pos = start;
        if (auto st = protort::KeepUnknown(d, len, pos, $errors$, XXX_unrecognized); !st) return st;
    }
  }
  return {};
}

)",
           {{"errors", c.errors}});
  // Wire failures become the file's error values in one out-of-line call.
  std::string fn = s.substr(body);
  s.resize(body);
  for (size_t at = 0; (at = fn.find("fail(f)", at)) != std::string::npos;) {
    std::string call = "protort::FailWire(f, " + c.errors + ")";
    fn.replace(at, 7, call);
    at += call.size();
  }
  s += fn;
}

// One item of a list or singular field in the text form, through the
// runtime's item writers: one call per field in the generated code.
std::string TextItem(const Field& f, const std::string& label, const std::string& v, bool secret, bool redacted) {
  if (secret) return "protort::TextRedactedItem(out, " + label + ", " + v + ".size());";
  switch (f.kind) {
    case Kind::kInt32:
    case Kind::kInt64: return "protort::TextInt(out, " + label + ", " + v + ");";
    case Kind::kUint32:
    case Kind::kUint64: return "protort::TextUint(out, " + label + ", " + v + ");";
    case Kind::kBool: return "protort::TextBool(out, " + label + ", " + v + ");";
    case Kind::kEnum:
      return "protort::TextWord(out, " + label + ", " + QualifiedNs(f.d->enum_type()->file()) + "String(" + v + "));";
    case Kind::kDouble:
    case Kind::kFloat: return "protort::TextDouble(out, " + label + ", " + v + ");";
    case Kind::kString:
    case Kind::kBytes: return "protort::TextQuoted(out, " + label + ", " + v + ");";
    case Kind::kMessage:
      return "protort::TextNested(out, " + label + ", " + v + (redacted ? ", true);" : ", false);");
  }
  return "";
}

// The text form as `fn`: fields in declaration order; with `secrets`, the
// values of the fields named there are replaced by their length and nested
// records print through the same form.
void TextFn(const std::vector<Field>& decl, const std::string& cls, const std::string& fn,
            const std::set<std::string>* secrets, std::string& s) {
  const std::string method = secrets ? fn : "AppendText";
  s += "void " + cls + "::" + fn + "(std::string& out) const {\n";
  for (const Field& f : decl) {
    const std::string& x = f.member;
    std::string label = CString(f.name + ":");
    const bool secret = secrets && secrets->contains(f.d->full_name());
    if (f.map) {
      std::string val;
      if (f.value_kind == Kind::kMessage) val = "if (v) { out += \"value:\"; " + TextScalar(f.value, f.value_kind, "(*v)", method) + " out += ' '; }";
      else val = "out += \"value:\"; " + TextScalar(f.value, f.value_kind, "v") + " out += ' ';";
      s += Sub("  for (const auto& [k, v] : $x$) {\n    out += $label$;\n    out += \"<key:\";\n    $key$\n    out += ' ';\n"
               "    $val$\n    out += \"> \";\n  }\n",
               {{"x", x}, {"label", label}, {"key", TextScalar(f.key, f.key_kind, "k")}, {"val", val}});
    } else if (f.repeated) {
      s += Sub("  for (size_t i = 0; i < $x$.size(); ++i) $item$\n",
               {{"x", x}, {"item", TextItem(f, label, x + "[i]", secret, secrets != nullptr)}});
    } else {
      std::string v = f.kind == Kind::kMessage || f.kind == Kind::kBytes ? "(*" + x + ")" : x;
      s += Sub("  if ($c$) $item$\n", {{"c", Present(f, x)}, {"item", TextItem(f, label, v, secret, secrets != nullptr)}});
    }
  }
  s += "  if (XXX_unrecognized) protort::AppendUnknownText(out, *XXX_unrecognized);\n}\n\n";
}

void OtherFns(const Context& c, const pb::Descriptor* m, const std::vector<Field>& decl, int index, std::string& s) {
  std::string cls = ClassName(m);
  // default instance, getters of nested records
  s += Sub("$cls$::$cls$() = default;\n$cls$::~$cls$() = default;\n$cls$::$cls$(const $cls$&) = default;\n"
           "$cls$::$cls$($cls$&&) noexcept = default;\n$cls$& $cls$::operator=(const $cls$&) = default;\n"
           "$cls$& $cls$::operator=($cls$&&) noexcept = default;\n\n",
           {{"cls", cls}});
  s += Sub("const $cls$& $cls$::default_instance() {\n  static const $cls$* instance = new $cls$();\n  return *instance;\n}\n\n",
           {{"cls", cls}});
  for (const Field& f : decl) {
    if (f.kind == Kind::kMessage && !f.repeated && !f.map) {
      s += Sub("const $t$& $cls$::$g$() const { return $m$ ? *$m$ : $t$::default_instance(); }\n\n",
               {{"t", ValueType(f.d, f.kind)}, {"cls", cls}, {"g", GetterName(f, cls)}, {"m", f.member}});
    }
  }
  s += Sub("void $cls$::Reset() { *this = $cls$(); }\n\n"
           "std::unique_ptr<protort::Message> $cls$::New() const { return std::unique_ptr<protort::Message>(new $cls$()); }\n\n",
           {{"cls", cls}});
  // discard unknown
  s += "void " + cls + "::XXX_DiscardUnknown() {\n  XXX_unrecognized.reset();\n";
  for (const Field& f : decl) {
    if (f.map && f.value_kind == Kind::kMessage) {
      s += "  for (auto& [k, v] : " + f.member + ") if (v) v->XXX_DiscardUnknown();\n";
    } else if (!f.map && f.kind == Kind::kMessage) {
      if (f.repeated) s += "  for (size_t i = 0; i < " + f.member + ".size(); ++i) " + f.member + "[i].XXX_DiscardUnknown();\n";
      else s += "  if (" + f.member + ") " + f.member + "->XXX_DiscardUnknown();\n";
    }
  }
  s += "}\n\n";
  TextFn(decl, cls, "AppendText", nullptr, s);
  if (c.redact) TextFn(decl, cls, "AppendRedactedText", &c.secrets, s);
  // JSON form, declaration order
  s += "void " + cls + "::WriteJson(utils::JsonWriter& w) const {\n  w.BeginObject();\n";
  for (const Field& f : decl) {
    const std::string& x = f.member;
    std::string key = CString(f.name);
    if (f.map) {
      std::string val = f.value_kind == Kind::kMessage ? "if (v) { " + JsonScalar(f.value_kind, "(*v)") + " } else { w.Null(); }"
                                                       : JsonScalar(f.value_kind, "v");
      s += Sub("  if (!$x$.empty()) {\n    w.Key($key$).BeginObject();\n    for (const auto& [k, v] : $x$) {\n"
               "      w.Key($kt$);\n      $val$\n    }\n    w.EndObject();\n  }\n",
               {{"x", x}, {"key", key}, {"kt", JsonKeyText(f.key_kind, "k")}, {"val", val}});
    } else if (f.repeated) {
      s += Sub("  if (!$x$.empty()) {\n    w.Key($key$).BeginArray();\n    for (size_t i = 0; i < $x$.size(); ++i) {\n      const auto& e = $x$[i];\n      $v$\n    }\n    w.EndArray();\n  }\n",
               {{"x", x}, {"key", key}, {"v", JsonScalar(f.kind, "e")}});
    } else {
      std::string v = f.kind == Kind::kMessage ? JsonScalar(f.kind, "(*" + x + ")")
                      : f.kind == Kind::kBytes ? JsonScalar(f.kind, "*" + x)
                                               : JsonScalar(f.kind, x);
      s += Sub("  if ($c$) {\n    w.Key($key$);\n    $v$\n  }\n", {{"c", Present(f, x)}, {"key", key}, {"v", v}});
    }
  }
  s += "  w.EndObject();\n}\n\n";
  // JSON read
  // The runtime walks the object and picks for each key the first field
  // whose name it matches without regard to case; the record's own code is
  // one switch that reads a field's value.
  std::string names;
  for (const Field& f : decl) names += CString(f.name) + ", ";
  if (decl.empty()) names = "\"\"";
  s += Sub("namespace {\n\n"
           "utils::Status ReadJsonField$cls$([[maybe_unused]] protort::Message& msg, [[maybe_unused]] int index,\n"
           "    [[maybe_unused]] const nlohmann::ordered_json& v, [[maybe_unused]] int depth) {\n"
           "  [[maybe_unused]] auto& rec = static_cast<$cls$&>(msg);\n  switch (index) {\n",
           {{"cls", cls}});
  int field_index = 0;
  for (const Field& f : decl) {
    const std::string x = "rec." + f.member;
    std::string where = CString(m->name() + "." + f.name);
    std::string body;
    if (f.map) {
      std::string val_read = f.value_kind == Kind::kMessage ? JsonReadStmt(f.value_kind, "val.Emplace()", "e", where)
                                                            : JsonReadStmt(f.value_kind, "val", "e", where);
      body = Sub("if (!v.is_object()) return protort::FailJsonType(v, $w$);\n"
                 "      protort::SettleOnReturn settle($x$);\n"
                 "      for (const auto& entry : v.items()) {\n        $kt$ k{};\n"
                 "        if (auto st = protort::JsonMapKey(entry.key(), k, $w$); !st) return st;\n"
                 "        $vt$ val{};\n        const auto& e = entry.value();\n        if (!e.is_null()) {\n          $read$\n        }\n"
                 "        $x$.Append(std::move(k), std::move(val));\n      }",
                 {{"w", where}, {"kt", ValueType(f.key, f.key_kind)}, {"vt", MapValueType(f)}, {"read", val_read}, {"x", x}});
    } else if (f.repeated) {
      std::string elem;
      if (f.kind == Kind::kMessage) {
        elem = "auto& m = " + x + ".emplace_back();\n        if (!e.is_null()) {\n          " +
               JsonReadStmt(f.kind, "m", "e", where) + "\n        }";
      } else {
        elem = ValueType(f.d, f.kind) + " val{};\n        if (!e.is_null()) {\n          " +
               JsonReadStmt(f.kind, "val", "e", where) + "\n        }\n        " + x + ".push_back(val);";
      }
      // Like the Go decoder, an array replaces the list.
      body = Sub("if (!v.is_array()) return protort::FailJsonType(v, $w$);\n      $x$.clear();\n"
                 "      for (const auto& e : v) {\n        $elem$\n      }",
                 {{"w", where}, {"x", x}, {"elem", elem}});
    } else if (f.kind == Kind::kMessage) {
      body = "return " + JsonReadCall(f.kind, x + ".Mutable()", "v", where) + ";";
    } else {
      body = "return " + JsonReadCall(f.kind, x, "v", where) + ";";
    }
    if (f.map || f.repeated) body += "\n      return {};";
    s += Sub("    case $i$: {\n      $body$\n    }\n", {{"i", std::to_string(field_index++)}, {"body", body}});
  }
  s += "  }\n  return {};\n}\n\n}  // namespace\n\n";
  s += Sub("utils::Status $cls$::ReadJson(const nlohmann::ordered_json& j, int depth) {\n"
           "  static constexpr std::string_view kNames[] = {$names$};\n"
           "  return protort::ReadJsonObject(j, depth, $rec$, kNames, $n$, *this, &ReadJsonField$cls$);\n}\n\n",
           {{"cls", cls}, {"rec", CString(m->name())}, {"names", names}, {"n", std::to_string(decl.size())}});
  // merge
  s += Sub("bool $cls$::MergeFromMessage(const protort::Message& src) {\n"
           "  const auto* other = dynamic_cast<const $cls$*>(&src);\n  if (!other) return false;\n"
           "  XXX_Merge(*other);\n  return true;\n}\n\n",
           {{"cls", cls}});
  s += "void " + cls + "::XXX_Merge(const " + cls + "& src) {\n";
  s += "  if (&src == this) {\n    const " + cls + " copy = src;\n    XXX_Merge(copy);\n    return;\n  }\n";
  for (const Field& f : decl) {
    const std::string& x = f.member;
    if (f.map) {
      s += Sub("  $x$.MergeFrom(src.$x$);\n", {{"x", x}});
    } else if (f.repeated) {
      s += Sub("  protort::AppendAll($x$, src.$x$);\n", {{"x", x}});
    } else if (f.kind == Kind::kMessage) {
      s += Sub("  if (src.$x$) $x$.Mutable().XXX_Merge(*src.$x$);\n", {{"x", x}});
    } else {
      s += Sub("  if ($c$) $x$ = src.$x$;\n", {{"c", Present(f, "src." + x)}, {"x", x}});
    }
  }
  s += "  if (src.XXX_unrecognized) {\n    if (!XXX_unrecognized) XXX_unrecognized.emplace();\n"
       "    XXX_unrecognized->append(*src.XXX_unrecognized);\n  }\n}\n\n";
  // equality
  s += "bool " + cls + "::operator==(const " + cls + "& o) const {\n  return ";
  for (const Field& f : decl) s += f.member + " == o." + f.member + " &&\n         ";
  s += "XXX_unrecognized == o.XXX_unrecognized;\n}\n\n";
  s += Sub("std::pair<std::string_view, std::vector<int>> $cls$::Descriptor() const {\n"
           "  return {FileDescriptor$stem$(), {$i$}};\n}\n\n",
           {{"cls", cls}, {"stem", c.stem}, {"i", std::to_string(index)}});
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // windowBits 15 + 16: gzip header, mtime 0, so the bytes are reproducible.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Write(pb::compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(name));
  void* data;
  int size;
  size_t done = 0;
  while (done < text.size() && out->Next(&data, &size)) {
    size_t n = std::min(static_cast<size_t>(size), text.size() - done);
    std::memcpy(data, text.data() + done, n);
    done += n;
    if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
  }
}

}  // namespace

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  Context c{file, "", FileStem(file->name()), "", error, false, {}, false};
  // Parameter: comma-separated "prefix=<dir>/" and "import=<file>=<dir>/".
  std::map<std::string, std::string> import_prefix;
  bool gogo_options = false;
  // A package function that registers the package's files in its own order;
  // empty: each file registers itself at start.
  std::string package_register;
  for (size_t at = 0; at <= parameter.size();) {
    size_t comma = parameter.find(',', at);
    if (comma == std::string::npos) comma = parameter.size();
    std::string opt = parameter.substr(at, comma - at);
    if (opt.starts_with("prefix=")) {
      c.prefix = opt.substr(7);
    } else if (opt.starts_with("import=")) {
      size_t eq = opt.find('=', 7);
      if (eq != std::string::npos) import_prefix[opt.substr(7, eq - 7)] = opt.substr(eq + 1);
    } else if (opt == "gogo_options") {
      gogo_options = true;
    } else if (opt.starts_with("register=")) {
      package_register = opt.substr(9);
    } else if (opt == "illegal_tag_key") {
      c.illegal_tag_key = true;
    } else if (opt.starts_with("namespace=")) {
      g_packageless_namespace = opt.substr(10);
    } else if (opt == "redact") {
      c.redact = true;
    } else if (opt.starts_with("secret=")) {
      c.redact = true;
      c.secrets.insert(opt.substr(7));
    } else if (!opt.empty()) {
      *error = "unknown option " + opt;
      return false;
    }
    at = comma + 1;
  }
  c.errors = "kErrors" + c.stem;
  if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) {
    *error = file->name() + ": only proto3 schemas are supported";
    return false;
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    for (int j = 0; j < m->nested_type_count(); ++j) {
      if (!m->nested_type(j)->options().map_entry()) {
        *error = m->full_name() + ": nested record types are not supported";
        return false;
      }
    }
  }
  std::string base = OutputBase(file->name());
  std::string ns = FileNamespace(file);

  // ---- header
  std::string h = "// Generated by protoc-gen-zelb from " + file->name() + ". Do not edit.\n"
                  "// Records of the schema: plain values; several threads may encode or read one\n"
                  "// record that nobody changes, decoding and stores need it to themselves.\n#pragma once\n\n";
  h += "#include <cstdint>\n#include <map>\n#include <memory>\n#include <optional>\n#include <string>\n"
       "#include <string_view>\n#include <utility>\n#include <vector>\n\n#include \"protort/generated.h\"\n";
  if (!package_register.empty()) h += "#include \"protort/registry.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    const std::string& dep = file->dependency(i)->name();
    auto mapped = import_prefix.find(dep);
    h += "#include \"" + (mapped != import_prefix.end() ? mapped->second : c.prefix) + OutputBase(dep) + ".pb.h\"\n";
  }
  h += "\n";
  if (!ns.empty()) h += "namespace " + ns + " {\n\n";
  h += Sub("// Decoding error values of $file$: same texts as every other file's,\n// own identities.\n"
           "inline const protort::FileErrors $errors${};\n"
           "inline const utils::Error& ErrInvalidLength$stem$ = $errors$.invalid_length;\n"
           "inline const utils::Error& ErrIntOverflow$stem$ = $errors$.int_overflow;\n"
           "inline const utils::Error& ErrUnexpectedEndOfGroup$stem$ = $errors$.unexpected_end_of_group;\n\n"
           "// The gzip-compressed serialized descriptor of $file$.\nstd::string_view FileDescriptor$stem$();\n\n",
           {{"file", file->name()}, {"errors", c.errors}, {"stem", c.stem}});
  if (!package_register.empty()) {
    h += Sub("// Enters this file's records and the file into r; called by $fn$(),\n// which registers the package's files in their order.\n"
             "void Register$stem$(protort::Registry& r);\nvoid $fn$();\n\n",
             {{"stem", c.stem}, {"fn", package_register}});
  }

  std::vector<const pb::EnumDescriptor*> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (int j = 0; j < file->message_type(i)->enum_type_count(); ++j) enums.push_back(file->message_type(i)->enum_type(j));
  }
  for (const pb::EnumDescriptor* e : enums) {
    std::string en = EnumName(e);
    h += "enum class " + en + " : int32_t {\n";
    for (int i = 0; i < e->value_count(); ++i) {
      h += "  " + EnumValueName(e->value(i)->name()) + " = " + std::to_string(e->value(i)->number()) + ",\n";
    }
    h += Sub("};\nextern const std::map<int32_t, std::string> $e$_name;\nextern const std::map<std::string, int32_t> $e$_value;\n"
             "// The constant's name, or the number in decimal when it has none.\nstd::string String($e$ v);\n"
             "std::pair<std::string_view, std::vector<int>> EnumDescriptor($e$ v);\n\n",
             {{"e", en}});
  }
  for (int i = 0; i < file->message_type_count(); ++i) h += "class " + ClassName(file->message_type(i)) + ";\n";
  h += "\n";
  std::vector<std::vector<Field>> all_fields;
  for (int i = 0; i < file->message_type_count(); ++i) {
    std::vector<Field> fields;
    if (!CollectFields(c, file->message_type(i), &fields)) return false;
    all_fields.push_back(std::move(fields));
  }
  // A list holds its elements by value, so a record's element types of the
  // same file are defined before it (declaration order otherwise).
  std::vector<int> order;
  std::vector<int> state(file->message_type_count(), 0);  // 0 new, 1 visiting, 2 done
  std::function<void(int)> visit = [&](int i) {
    if (state[i] != 0) return;
    state[i] = 1;
    for (const Field& f : all_fields[i]) {
      if (f.repeated && !f.map && f.kind == Kind::kMessage && f.d->message_type()->file() == file) {
        int j = f.d->message_type()->index();
        if (j != i) visit(j);
      }
    }
    state[i] = 2;
    order.push_back(i);
  };
  for (int i = 0; i < file->message_type_count(); ++i) visit(i);
  for (int i : order) ClassDecl(c, file->message_type(i), all_fields[i], h);
  if (!ns.empty()) h += "}  // namespace " + ns + "\n";

  // ---- source
  std::string s = "// Generated by protoc-gen-zelb from " + file->name() + ". Do not edit.\n";
  s += "#include \"" + c.prefix + base + ".pb.h\"\n\n#include <bit>\n\n#include \"protort/json_read.h\"\n#include \"protort/registry.h\"\n\n";
  if (!ns.empty()) s += "namespace " + ns + " {\n\n";
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  proto.clear_source_code_info();
  if (gogo_options) {
    // The generator options that the peers' descriptors carry: own marshaler,
    // unmarshaler and sizer for every record (63017, 63018, 63020 true), 63027
    // false. Kept as unknown fields of FileOptions, no import needed.
    auto* unknown = proto.mutable_options()->GetReflection()->MutableUnknownFields(proto.mutable_options());
    unknown->AddVarint(63017, 1);
    unknown->AddVarint(63018, 1);
    unknown->AddVarint(63020, 1);
    unknown->AddVarint(63027, 0);
  }
  std::string serialized;
  proto.SerializeToString(&serialized);
  std::string gz = Gzip(serialized);
  // Every file-local name carries the file's stem, so the generated files of
  // one package can be compiled together in one unity batch.
  s += Sub("namespace {\n\nconst unsigned char kDescriptor$stem$[] = {", {{"stem", c.stem}});
  for (size_t i = 0; i < gz.size(); ++i) {
    if (i % 16 == 0) s += "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(gz[i]));
    s += buf;
  }
  s += "\n};\n\n";
  // The file's skip routine: the length of the field at d[0] (see
  // protort::Skip) with this file's error values.
  s += Sub("[[maybe_unused]] utils::Result<int64_t> skip$stem$(const uint8_t* d, size_t len) {\n"
           "  return protort::Skip(d, len, $errors$);\n}\n\n}  // namespace\n\n",
           {{"stem", c.stem}, {"errors", c.errors}});
  s += Sub("std::string_view FileDescriptor$stem$() {\n  return {reinterpret_cast<const char*>(kDescriptor$stem$), sizeof kDescriptor$stem$};\n}\n\n",
           {{"stem", c.stem}});
  for (const pb::EnumDescriptor* e : enums) {
    std::string en = EnumName(e);
    std::string names, values;
    for (int i = 0; i < e->value_count(); ++i) {
      names += "{" + std::to_string(e->value(i)->number()) + ", " + CString(e->value(i)->name()) + "}, ";
      values += "{" + CString(e->value(i)->name()) + ", " + std::to_string(e->value(i)->number()) + "}, ";
    }
    std::string path = e->containing_type() ? std::to_string(e->containing_type()->index()) + ", " + std::to_string(e->index())
                                            : std::to_string(e->index());
    s += Sub("const std::map<int32_t, std::string> $e$_name = {$names$};\n"
             "const std::map<std::string, int32_t> $e$_value = {$values$};\n\n"
             "std::string String($e$ v) {\n  auto it = $e$_name.find(static_cast<int32_t>(v));\n"
             "  return it != $e$_name.end() ? it->second : std::to_string(static_cast<int32_t>(v));\n}\n\n"
             "std::pair<std::string_view, std::vector<int>> EnumDescriptor($e$) { return {FileDescriptor$stem$(), {$path$}}; }\n\n",
             {{"e", en}, {"names", names}, {"values", values}, {"stem", c.stem}, {"path", path}});
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    std::vector<Field> wire = ByNumber(all_fields[i]);
    SizeFn(wire, ClassName(m), s);
    WriteFn(wire, ClassName(m), s);
    UnmarshalFn(c, m, wire, s);
    OtherFns(c, m, all_fields[i], i, s);
  }
  // Registration at start: enumerations, records in declaration order each
  // followed by its map entry types in name order, then the file.
  s += "namespace {\n\n";
  for (int i = 0; i < file->message_type_count(); ++i) {
    std::string cls = ClassName(file->message_type(i));
    s += "std::unique_ptr<protort::Message> Make" + cls + "() { return std::unique_ptr<protort::Message>(new " + cls + "()); }\n";
  }
  if (package_register.empty()) {
    s += Sub("\nstruct Registrar$stem$ {\n  Registrar$stem$() {\n    auto& r = protort::GlobalRegistry();\n", {{"stem", c.stem}});
  } else {
    s += "\n}  // namespace\n\nvoid Register" + c.stem + "(protort::Registry& r) {\n  {\n";
  }
  std::string fname = CString(file->name());
  for (const pb::EnumDescriptor* e : enums) {
    std::string en = EnumName(e);
    std::string path = e->containing_type() ? std::to_string(e->containing_type()->index()) + ", " + std::to_string(e->index())
                                            : std::to_string(e->index());
    s += Sub("    protort::MustRegister(r.AddEnum({$full$, $file$, {$path$}, &$e$_name, &$e$_value}));\n",
             {{"full", CString(e->full_name())}, {"file", fname}, {"path", path}, {"e", en}});
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    s += Sub("    protort::MustRegister(r.AddMessage({$full$, $file$, {$i$}, &Make$cls$}));\n",
             {{"full", CString(m->full_name())}, {"file", fname}, {"i", std::to_string(i)}, {"cls", ClassName(m)}});
    std::vector<const pb::Descriptor*> entries;
    for (int j = 0; j < m->nested_type_count(); ++j) entries.push_back(m->nested_type(j));
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->full_name() < b->full_name(); });
    for (const pb::Descriptor* e : entries) {
      s += Sub("    protort::MustRegister(r.AddMessage({$full$, $file$, {$i$, $j$}, nullptr}));\n",
               {{"full", CString(e->full_name())}, {"file", fname}, {"i", std::to_string(i)}, {"j", std::to_string(e->index())}});
    }
  }
  if (package_register.empty()) {
    s += Sub("    protort::MustRegister(r.AddFile({$file$, FileDescriptor$stem$()}));\n  }\n} registrar$stem$;\n\n}  // namespace\n\n",
             {{"file", fname}, {"stem", c.stem}});
  } else {
    // Whichever file starts first registers the whole package; naming the
    // package function also links every file of the package into the program.
    s += Sub("    protort::MustRegister(r.AddFile({$file$, FileDescriptor$stem$()}));\n  }\n}\n\n"
             "namespace {\n\nconst bool registered$stem$ = ($fn$(), true);\n\n}  // namespace\n\n",
             {{"file", fname}, {"stem", c.stem}, {"fn", package_register}});
  }
  if (!ns.empty()) s += "}  // namespace " + ns + "\n";

  Write(context, base + ".pb.h", h);
  Write(context, base + ".pb.cpp", s);
  return true;
}

}  // namespace protogen
