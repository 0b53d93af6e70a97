/*
 * Turns a contract's JSON description into an ABI object, then finds its methods by selector and
 * its events by topic. The entry points parse the text into ordered_json and convert parser
 * exceptions into returned errors, then hand the tree to FillABI. FillABI works in two passes: the
 * Read helpers copy each JSON entry into a plain Entry, and the New functions then build methods,
 * events and errors with their display text, signature and hash. Object keys are visited in
 * document order, which decides the winner when two keys differ only in case.
 */
#include "zelb_chain/evm/abi/abi.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/common/evmutils/tools.h"

namespace zelb_chain::evm::abi {

using nlohmann::ordered_json;

// The extern declarations in the header give these constants external linkage; a plain
// namespace-scope const would be private to this file.
const std::string revertSelector = common::evmutils::Keccak256("Error(string)").substr(0, 4);
const BigInt MaxUint256 = (BigInt(1) << 256) - 1;
const BigInt MaxInt256 = (BigInt(1) << 255) - 1;

namespace {

// Exact key first; otherwise ASCII letters compared without case.
bool KeyMatches(std::string_view key, std::string_view field) {
  // Only equal lengths can match, so the loop may index both views with one counter.
  // "INTERNALTYPE" matches "internalType"; bytes outside A-Z are compared as they are.
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view JsonKindName(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::null: return "null";
    // Signed, unsigned and floating-point values are separate kinds in the JSON library, and all
    // of them are reported as "number".
    default: return "number";
  }
}

utils::Error TypeMismatch(const ordered_json& j, std::string_view field, std::string_view want) {
  return utils::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(j), field, want));
}

utils::Status ReadString(const ordered_json& j, std::string_view field, std::string& out) {
  // A null value counts as success and leaves `out` as it was, so "Name":null after "name":"f"
  // keeps "f". ReadBool follows the same rule.
  if (j.is_null()) return {};
  if (!j.is_string()) return utils::Fail(TypeMismatch(j, field, "string"));
  out = j.get_ref<const std::string&>();
  return {};
}

utils::Status ReadBool(const ordered_json& j, std::string_view field, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return utils::Fail(TypeMismatch(j, field, "bool"));
  out = j.get<bool>();
  return {};
}

// Calls itself for each component, so nested tuples of any depth end up as a tree of
// ArgumentMarshaling. Unknown keys leave `st` at its default success and are skipped.
utils::Status ReadMarshaling(const ordered_json& j, ArgumentMarshaling& m) {
  if (j.is_null()) return {};
  if (!j.is_object()) return utils::Fail(TypeMismatch(j, "argument", "object"));
  for (const auto& [key, value] : j.items()) {
    utils::Status st;
    if (KeyMatches(key, "name")) {
      st = ReadString(value, "name", m.Name);
    } else if (KeyMatches(key, "type")) {
      st = ReadString(value, "type", m.Type);
    } else if (KeyMatches(key, "internalType")) {
      st = ReadString(value, "internalType", m.InternalType);
    } else if (KeyMatches(key, "indexed")) {
      st = ReadBool(value, "indexed", m.Indexed);
    } else if (KeyMatches(key, "components")) {
      if (value.is_null()) {
        // Unlike the string and bool fields, a null here does reset what an earlier spelling of
        // the key had stored.
        m.Components.clear();
      } else if (!value.is_array()) {
        st = utils::Fail(TypeMismatch(value, "components", "array"));
      } else {
        // Filled in a local list and then moved in, so a second spelling of the key replaces the
        // components instead of adding to them. The loop stops at the first component that fails.
        std::vector<ArgumentMarshaling> comps(value.size());
        for (size_t i = 0; i < value.size() && st; ++i) st = ReadMarshaling(value[i], comps[i]);
        m.Components = std::move(comps);
      }
    }
    if (!st) return st;
  }
  return {};
}

utils::Status ReadArgument(const ordered_json& j, Argument& arg) {
  ArgumentMarshaling m;
  // Only shape errors get this prefix; errors from NewType below pass through unchanged, as in
  // "unsupported arg type: uint". A null argument gets past this step with every field empty,
  // leaving NewType to judge an empty type string.
  if (auto st = ReadMarshaling(j, m); !st) return utils::Fail("argument json err: " + st.error().message());
  auto t = NewType(m.Type, m.InternalType, m.Components);
  if (!t) return utils::Fail(t.error());
  // `arg` is written only after both steps have succeeded, so a failed read leaves it unchanged.
  arg.Type = std::move(*t);
  arg.Name = std::move(m.Name);
  arg.Indexed = m.Indexed;
  return {};
}

// Keeps a missing list apart from an empty one: null gives an empty list marked absent, while []
// gives an empty list that counts as present.
utils::Status ReadArguments(const ordered_json& j, std::string_view field, Arguments& out) {
  if (j.is_null()) {
    out = Arguments();
    out.absent = true;
    return {};
  }
  if (!j.is_array()) return utils::Fail(TypeMismatch(j, field, "array"));
  Arguments args(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto st = ReadArgument(j[i], args[i]); !st) return st;
  }
  // Moves the `absent` flag along with the elements; `args` has it false, which clears the true
  // that ReadEntry set beforehand.
  out = std::move(args);
  return {};
}

// Holds the union of the fields that all entry kinds use. Keys may come in any order, so the kind
// in Type is acted on only after the whole object has been read.
struct Entry {
  std::string Type, Name, StateMutability;
  Arguments Inputs, Outputs;
  bool Constant = false, Payable = false, Anonymous = false;
};

utils::Status ReadEntry(const ordered_json& j, Entry& e) {
  // Both lists start as absent, and only a key holding an array changes that. An entry without
  // "outputs" therefore differs from one with "outputs":[].
  e.Inputs.absent = true;
  e.Outputs.absent = true;
  if (j.is_null()) return {};
  if (!j.is_object()) return utils::Fail(TypeMismatch(j, "entry", "object"));
  for (const auto& [key, value] : j.items()) {
    utils::Status st;
    if (KeyMatches(key, "type")) {
      st = ReadString(value, "type", e.Type);
    } else if (KeyMatches(key, "name")) {
      st = ReadString(value, "name", e.Name);
    } else if (KeyMatches(key, "inputs")) {
      st = ReadArguments(value, "inputs", e.Inputs);
    } else if (KeyMatches(key, "outputs")) {
      st = ReadArguments(value, "outputs", e.Outputs);
    } else if (KeyMatches(key, "stateMutability")) {
      st = ReadString(value, "stateMutability", e.StateMutability);
    } else if (KeyMatches(key, "constant")) {
      st = ReadBool(value, "constant", e.Constant);
    } else if (KeyMatches(key, "payable")) {
      st = ReadBool(value, "payable", e.Payable);
    } else if (KeyMatches(key, "anonymous")) {
      st = ReadBool(value, "anonymous", e.Anonymous);
    }
    if (!st) return st;
  }
  return {};
}

utils::Status FillABI(ABI& abi, const ordered_json& j) {
  if (!j.is_array()) return utils::Fail(TypeMismatch(j, "abi", "array"));
  // All entries are read before `abi` is touched, so a malformed entry leaves it as it was. A
  // failure in the second loop comes after the tables were cleared and keeps the entries built up
  // to that point.
  std::vector<Entry> entries(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto st = ReadEntry(j[i], entries[i]); !st) return st;
  }
  abi.Methods.clear();
  abi.Events.clear();
  abi.Errors.clear();
  for (Entry& e : entries) {
    if (e.Type == "constructor") {
      // A later constructor entry overwrites an earlier one. Outputs given in the JSON are
      // dropped.
      abi.Constructor =
          NewMethod("", "", Constructor, e.StateMutability, e.Constant, e.Payable, std::move(e.Inputs), Arguments());
    } else if (e.Type == "function") {
      // The table key must be unique, while the signature needs the declared name, so both are
      // passed on. With "n0" and "n" already taken, another "n" is stored as "n1" but its
      // signature still begins with "n(".
      std::string name =
          ResolveNameConflict(e.Name, [&](std::string_view n) { return abi.Methods.contains(std::string(n)); });
      Method m = NewMethod(name, e.Name, Function, e.StateMutability, e.Constant, e.Payable, std::move(e.Inputs),
                           std::move(e.Outputs));
      abi.Methods.emplace(std::move(name), std::move(m));
    } else if (e.Type == "fallback") {
      // Relies on a default Method having type Constructor, so an unfilled slot does not pass for
      // a fallback. The receive check works the same way.
      if (abi.HasFallback()) return utils::Fail(kErrSecondFallback);
      abi.Fallback = NewMethod("", "", Fallback, e.StateMutability, e.Constant, e.Payable, Arguments(), Arguments());
    } else if (e.Type == "receive") {
      if (abi.HasReceive()) return utils::Fail(kErrSecondReceive);
      // Compares the stateMutability text only; the separate "payable" flag does not satisfy it.
      if (e.StateMutability != "payable") return utils::Fail(kErrReceiveNotPayable);
      abi.Receive = NewMethod("", "", Receive, e.StateMutability, e.Constant, e.Payable, Arguments(), Arguments());
    } else if (e.Type == "event") {
      std::string name =
          ResolveNameConflict(e.Name, [&](std::string_view n) { return abi.Events.contains(std::string(n)); });
      Event ev = NewEvent(name, e.Name, e.Anonymous, e.Inputs);
      abi.Events.emplace(std::move(name), std::move(ev));
    } else if (e.Type == "error") {
      // Errors are not renamed on a clash: the last one with a given name replaces those before
      // it.
      abi.Errors.insert_or_assign(e.Name, NewError(e.Name, e.Inputs));
    } else {
      // Kinds are compared exactly, although keys ignore case: "TYPE":"function" is accepted,
      // "type":"Function" ends here. A null entry also arrives here, with an empty type.
      return utils::Fail(fmt::format("abi: could not recognize type {} of field {}", e.Type, e.Name));
    }
  }
  return {};
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Names unnamed inputs "arg%d"; fills display items and signature types.
void NameInputs(Arguments& inputs, std::vector<std::string>& names, std::vector<std::string>& kinds) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    Argument& in = inputs[i];
    // The number is the position in the whole list, not a count of unnamed inputs: in (from,
    // unnamed, unnamed) the new names are arg1 and arg2.
    if (in.Name.empty()) in.Name = fmt::format("arg{}", i);
    names.push_back(in.Indexed ? in.Type.stringKind + " indexed " + in.Name : in.Type.stringKind + " " + in.Name);
    // Signatures carry types only, so neither names nor "indexed" can alter the hash made from
    // them.
    kinds.push_back(in.Type.stringKind);
  }
}

}  // namespace

utils::Status Argument::UnmarshalJSON(std::string_view json) {
  ordered_json j;
  try {
    // Takes the whole text as one value, so anything but whitespace after it is a parse error.
    // JSON() is laxer about this.
    j = ordered_json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return utils::Fail(std::string("argument json err: ") + e.what());
  }
  return ReadArgument(j, *this);
}

utils::Status ABI::UnmarshalJSON(std::string_view json) {
  ordered_json j;
  try {
    j = ordered_json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return utils::Fail(e.what());
  }
  // Fills the existing object in place, so after an error the caller may hold a partly filled ABI.
  // JSON() returns only the error in that case.
  return FillABI(*this, j);
}

utils::Result<ABI> JSON(std::istream& in) {
  ordered_json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return utils::Fail(e.what());
  }
  ABI abi;
  if (auto st = FillABI(abi, j); !st) return utils::Fail(st.error());
  return abi;
}

utils::Result<ABI> JSON(std::string_view text) {
  ordered_json j;
  try {
    // One value; what follows it is left unread.
    nlohmann::detail::json_sax_dom_parser<ordered_json> sax(j, true);
    // The final false turns off the end-of-input check. The true given to `sax` makes syntax
    // errors throw, which is why the returned bool can be ignored.
    ordered_json::sax_parse(text.begin(), text.end(), &sax, ordered_json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return utils::Fail(e.what());
  }
  ABI abi;
  if (auto st = FillABI(abi, j); !st) return utils::Fail(st.error());
  return abi;
}

// Either the stateMutability text or the older boolean flag is enough; IsPayable combines its two
// sources likewise.
bool Method::IsConstant() const { return StateMutability == "view" || StateMutability == "pure" || Constant; }
bool Method::IsPayable() const { return StateMutability == "payable" || Payable; }

Method NewMethod(std::string name, std::string raw_name, FunctionType fun_type, std::string mutability, bool is_const,
                 bool is_payable, Arguments inputs, Arguments outputs) {
  std::vector<std::string> input_names, types, output_names;
  for (const Argument& in : inputs) {
    // An unnamed input keeps the separating space, giving "address ", while an unnamed output
    // below shows its type alone.
    input_names.push_back(in.Type.stringKind + " " + in.Name);
    types.push_back(in.Type.stringKind);
  }
  for (const Argument& out : outputs) {
    output_names.push_back(out.Name.empty() ? out.Type.stringKind : out.Type.stringKind + " " + out.Name);
  }
  Method m;
  // Only functions get a signature and selector; for the other kinds Sig and ID stay empty. The
  // selector is the first 4 raw bytes of the hash, not hex text: "transfer(address,uint256)" gives
  // a9059cbb when printed.
  if (fun_type == Function) {
    m.Sig = raw_name + "(" + Join(types, ",") + ")";
    m.ID = common::evmutils::Keccak256(m.Sig).substr(0, 4);
  }
  // The trailing space belongs to the word, so "view" yields ") view returns(" and an empty or
  // nonpayable state yields ") returns(" without a double space.
  std::string state = mutability == "nonpayable" ? "" : mutability;
  if (!state.empty()) state += ' ';
  std::string identity;
  switch (fun_type) {
    case Function: identity = "function " + raw_name; break;
    case Fallback: identity = "fallback"; break;
    case Receive: identity = "receive"; break;
    default: identity = "constructor"; break;
  }
  m.str = identity + "(" + Join(input_names, ", ") + ") " + state + "returns(" + Join(output_names, ", ") + ")";
  // The parameters are moved from only here, since the texts above are built from them.
  m.Name = std::move(name);
  m.RawName = std::move(raw_name);
  m.Type = fun_type;
  m.StateMutability = std::move(mutability);
  m.Constant = is_const;
  m.Payable = is_payable;
  m.Inputs = std::move(inputs);
  m.Outputs = std::move(outputs);
  return m;
}

Event NewEvent(std::string name, std::string raw_name, bool anonymous, Arguments& inputs) {
  std::vector<std::string> names, kinds;
  // Must run before `inputs` is copied into the event, so that the copy and the caller's list both
  // hold the generated names.
  NameInputs(inputs, names, kinds);
  Event e;
  e.str = "event " + raw_name + "(" + Join(names, ", ") + ")";
  e.Sig = raw_name + "(" + Join(kinds, ",") + ")";
  e.ID = common::evmutils::Keccak256Hash(e.Sig);
  e.Name = std::move(name);
  e.RawName = std::move(raw_name);
  e.Anonymous = anonymous;
  e.Inputs = inputs;
  return e;
}

// Takes one name where NewEvent takes two, because errors keep their declared name as table key.
Error NewError(std::string name, Arguments& inputs) {
  std::vector<std::string> names, kinds;
  NameInputs(inputs, names, kinds);
  Error e;
  e.str = "error " + name + "(" + Join(names, ", ") + ")";
  e.Sig = name + "(" + Join(kinds, ",") + ")";
  e.ID = common::evmutils::Keccak256Hash(e.Sig);
  e.Name = std::move(name);
  e.Inputs = inputs;
  return e;
}

// Scans the methods in key order and returns a copy of the first match. Bytes after the fourth are
// ignored, so full call data can be passed.
utils::Result<Method> ABI::MethodById(std::string_view sigdata) const {
  if (sigdata.size() < 4) {
    return utils::Fail(fmt::format("data too short ({} bytes) for abi method lookup", sigdata.size()));
  }
  for (const auto& [name, m] : Methods) {
    if (m.ID == sigdata.substr(0, 4)) return m;
  }
  return utils::Fail(fmt::format("no method with id: 0x{}", common::Bytes2Hex(sigdata.substr(0, 4))));
}

utils::Result<Event> ABI::EventByID(const common::Hash& topic) const {
  for (const auto& [name, e] : Events) {
    // Compares the full 32-byte hash, not a 4-byte prefix as for methods. If events share a
    // signature, the first in key order is returned.
    if (e.ID == topic) return e;
  }
  return utils::Fail(fmt::format("no event with id: {}", topic.Hex()));
}

}  // namespace zelb_chain::evm::abi
