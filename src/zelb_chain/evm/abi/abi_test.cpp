/*
 * Checks how JSON descriptions become ABI tables: naming of overloads, rejected entries, key
 * matching, display texts, and lookup by selector or topic. Each test loads a small inline
 * description and inspects the resulting object or the exact error text. Several expectations
 * depend on the order of entries or keys in the JSON, so reordering a description can change the
 * result.
 */
#include "zelb_chain/evm/abi/abi.h"

#include <sstream>

#include <gtest/gtest.h>

#include "utils/testing/want_error.h"

#include "zelb_chain/evm/common/bytes.h"

namespace zelb_chain::evm::abi {
namespace abi_test {

// Selectors are stored as raw bytes; this makes them readable in comparisons.
std::string Hex(std::string_view b) { return common::Bytes2Hex(b); }

// Covers the three ways of handling a repeated name: methods and events get a number appended,
// errors are overwritten.
TEST(AbiJson, OverloadsAndTables) {
  auto abi = JSON(std::string_view(R"([
    {"type":"function","name":"n0","inputs":[]},
    {"type":"function","name":"n","inputs":[{"name":"a","type":"uint8"}]},
    {"type":"function","name":"n","inputs":[{"name":"a","type":"uint16"}]},
    {"type":"function","name":"n","inputs":[{"name":"a","type":"uint32"}]},
    {"type":"event","name":"n","inputs":[]},
    {"type":"event","name":"n","inputs":[{"name":"x","type":"bool"}]},
    {"type":"error","name":"E","inputs":[{"name":"a","type":"uint8"}]},
    {"type":"error","name":"E","inputs":[{"name":"b","type":"string"}]}
  ])"));
  ASSERT_TRUE(abi) << abi.error();
  std::vector<std::string> names;
  for (const auto& [k, m] : abi->Methods) names.push_back(k);
  // "n0" is declared first and holds that key, so the three "n" functions become "n", "n1" and
  // "n2". The map lists its keys sorted, whatever the order in the JSON.
  EXPECT_EQ(names, (std::vector<std::string>{"n", "n0", "n1", "n2"}));
  EXPECT_EQ(abi->Methods.at("n").Sig, "n(uint8)");
  EXPECT_EQ(abi->Methods.at("n1").Sig, "n(uint16)");
  EXPECT_EQ(abi->Methods.at("n2").Sig, "n(uint32)");
  EXPECT_EQ(abi->Methods.at("n0").Sig, "n0()");
  // The number goes into the key only; the declared name survives in RawName and in the signature.
  EXPECT_EQ(abi->Methods.at("n1").RawName, "n");
  EXPECT_EQ(abi->Events.size(), 2u);
  // Events are checked for clashes against their own table, so "n0" is free here although a method
  // already uses it.
  EXPECT_EQ(abi->Events.at("n0").Sig, "n(bool)");
  ASSERT_EQ(abi->Errors.size(), 1u);
  // The second "E" replaced the first, hence the string parameter and a table of size one.
  EXPECT_EQ(abi->Errors.at("E").Sig, "E(string)");
  EXPECT_FALSE(abi->HasFallback());
  EXPECT_FALSE(abi->HasReceive());
}

// Each case must fail with the given error, written either as literal text or as one of the shared
// error constants. The "Function" case pins that kinds are case-sensitive, and the entry with no
// type leaves two spaces in its message where the empty type is printed.
TEST(AbiJson, EntryErrors) {
  struct Case {
    std::string json;
    utils::testutil::WantError err;
  };
  const Case cases[] = {
      {R"([{"type":"Function","name":"f"}])", "abi: could not recognize type Function of field f"},
      {R"([{"name":"f"}])", "abi: could not recognize type  of field f"},
      {R"([{"type":"fallback"},{"type":"fallback"}])", kErrSecondFallback},
      {R"([{"type":"receive","stateMutability":"payable"},{"type":"receive","stateMutability":"payable"}])",
       kErrSecondReceive},
      {R"([{"type":"receive","stateMutability":"nonpayable"}])", kErrReceiveNotPayable},
      {R"([{"type":"function","name":"f","inputs":[{"type":"uint"}]}])", "unsupported arg type: uint"},
      {R"([{"type":"function","name":"f","inputs":[{"type":7}]}])",
       "argument json err: json: cannot unmarshal number into field type of type string"},
      {R"([{"type":"function","name":"f","constant":"yes"}])",
       "json: cannot unmarshal string into field constant of type bool"},
      {R"({"type":"function"})", "json: cannot unmarshal object into field abi of type array"},
  };
  for (const Case& c : cases) {
    auto abi = JSON(std::string_view(c.json));
    // Stops at the first description that loads by mistake, since there would be no error to
    // compare.
    ASSERT_FALSE(abi) << c.json;
    EXPECT_TRUE(c.err.Matches(abi.error())) << abi.error() << " want " << c.err;
  }
  // Cut-off text has to come back as a returned error, not as an exception.
  EXPECT_FALSE(JSON(std::string_view("[{")));
}

TEST(AbiJson, KeysStreamsAndAbsentLists) {
  // Keys match without case, the last matching key wins, unknown keys are
  // ignored, and the text after the first value is left unread.
  std::istringstream in(R"([{"TYPE":"function","name":"x","Name":"f","extra":1,
    "Inputs":[{"NAME":"a","Type":"address","INTERNALTYPE":"address"}],
    "stateMutability":"view"},
    {"type":"fallback","stateMutability":"pure"},
    {"type":"receive","stateMutability":"payable"},
    {"type":"event","name":"E","anonymous":true}] trailing garbage {)");
  auto abi = JSON(in);
  ASSERT_TRUE(abi) << abi.error();
  // "name":"x" and "Name":"f" differ in case, so the parsed object holds both, and the later one
  // sets the name.
  ASSERT_TRUE(abi->Methods.contains("f"));
  const Method& f = abi->Methods.at("f");
  EXPECT_EQ(f.Inputs.size(), 1u);
  EXPECT_EQ(f.Inputs[0].Name, "a");
  // The entry has no "outputs" key, which is recorded as absent, while the "Inputs" key on the
  // same entry makes that list present.
  EXPECT_TRUE(f.Outputs.absent);
  EXPECT_FALSE(f.Inputs.absent);
  EXPECT_TRUE(f.IsConstant());
  EXPECT_FALSE(f.IsPayable());
  // The slot counts as filled because building the fallback changed its Type from the default
  // Constructor.
  EXPECT_TRUE(abi->HasFallback());
  EXPECT_TRUE(abi->HasReceive());
  EXPECT_TRUE(abi->Receive.IsPayable());
  EXPECT_TRUE(abi->Events.at("E").Anonymous);
  EXPECT_TRUE(abi->Events.at("E").Inputs.absent);
  EXPECT_EQ(abi->Fallback.String(), "fallback() pure returns()");

  // An absent list cannot be unpacked by name; an empty one can.
  auto u = abi->Unpack("f", "");
  // "f" exists in the table; it is the absent output list that makes the lookup fail, with the
  // same message as for the unknown name "none".
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "abi: could not locate named method or event: f");
  EXPECT_EQ(abi->Unpack("E", "").error().message(), "abi: could not locate named method or event: E");
  EXPECT_EQ(abi->Unpack("none", "").error().message(), "abi: could not locate named method or event: none");
  // Same call with "outputs":[]: the list is present but empty, so unpacking no data succeeds and
  // yields no values.
  auto g = JSON(std::string_view(R"([{"type":"function","name":"g","outputs":[]}])"));
  ASSERT_TRUE(g);
  auto empty = g->Unpack("g", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // A string input is read the same way as a stream.
  Argument arg;
  ASSERT_TRUE(arg.UnmarshalJSON(R"({"name":"v","type":"uint8[2]","indexed":true})"));
  EXPECT_EQ(arg.Type.String(), "uint8[2]");
  EXPECT_TRUE(arg.Indexed);
  auto bad = arg.UnmarshalJSON("{");
  ASSERT_FALSE(bad);
  // Only the start is compared, because the rest of the message is the JSON library's own wording.
  EXPECT_TRUE(bad.error().message().starts_with("argument json err: "));
}

TEST(AbiJson, DisplayTextsAndIds) {
  auto abi = JSON(std::string_view(R"([
    {"type":"function","name":"transfer","stateMutability":"nonpayable",
     "inputs":[{"name":"to","type":"address"},{"name":"value","type":"uint256"}],
     "outputs":[{"name":"","type":"bool"}]},
    {"type":"function","name":"balanceOf","stateMutability":"view",
     "inputs":[{"name":"","type":"address"}],"outputs":[{"name":"bal","type":"uint256"}]},
    {"type":"function","name":"plain","inputs":[],"outputs":[]},
    {"type":"constructor","inputs":[{"name":"s","type":"string"}],"stateMutability":"payable"},
    {"type":"event","name":"Transfer","inputs":[{"name":"from","type":"address","indexed":true},
     {"name":"","type":"address","indexed":true},{"name":"","type":"uint256"}]},
    {"type":"error","name":"Insufficient","inputs":[{"name":"","type":"uint256"},{"name":"need","type":"uint256"}]}
  ])"));
  ASSERT_TRUE(abi) << abi.error();
  const Method& t = abi->Methods.at("transfer");
  EXPECT_EQ(t.Sig, "transfer(address,uint256)");
  // The first 4 hash bytes of "transfer(address,uint256)", as used by ERC-20 tokens.
  EXPECT_EQ(Hex(t.ID), "a9059cbb");
  EXPECT_EQ(t.String(), "function transfer(address to, uint256 value) returns(bool)");
  // The space after "address" is where the missing input name would stand; "view" is shown, while
  // "nonpayable" on transfer above is not.
  EXPECT_EQ(abi->Methods.at("balanceOf").String(), "function balanceOf(address ) view returns(uint256 bal)");
  EXPECT_EQ(Hex(abi->Methods.at("balanceOf").ID), "70a08231");
  EXPECT_EQ(abi->Methods.at("plain").String(), "function plain() returns()");
  EXPECT_EQ(abi->Constructor.String(), "constructor(string s) payable returns()");
  // Constructors are not called by selector, so both signature and selector stay empty.
  EXPECT_TRUE(abi->Constructor.Sig.empty());
  EXPECT_TRUE(abi->Constructor.ID.empty());

  const Event& e = abi->Events.at("Transfer");
  // The unnamed inputs sit at positions 1 and 2, which gives arg1 and arg2; "from" at position 0
  // uses up a number without needing it.
  EXPECT_EQ(e.String(), "event Transfer(address indexed from, address indexed arg1, uint256 arg2)");
  EXPECT_EQ(e.Inputs[1].Name, "arg1");
  EXPECT_EQ(e.Inputs[2].Name, "arg2");
  EXPECT_TRUE(e.Inputs[1].Indexed);
  // Neither the generated names nor "indexed" appear here, so the event id below depends on the
  // name and types alone.
  EXPECT_EQ(e.Sig, "Transfer(address,address,uint256)");
  EXPECT_EQ(e.ID.Hex(), "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");

  const Error& err = abi->Errors.at("Insufficient");
  EXPECT_EQ(err.String(), "error Insufficient(uint256 arg0, uint256 need)");
  EXPECT_EQ(err.Sig, "Insufficient(uint256,uint256)");

  // Bytes after the selector stand in for packed arguments and must not disturb the lookup.
  auto m = abi->MethodById(t.ID + "rest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "transfer");
  // One byte short of a selector gives a length error, not the "no method" message of the next
  // check.
  EXPECT_EQ(abi->MethodById("\xa9\x05\x9c").error().message(), "data too short (3 bytes) for abi method lookup");
  EXPECT_EQ(abi->MethodById(std::string("\x01\x02\x03\xff", 4)).error().message(), "no method with id: 0x010203ff");
  auto ev = abi->EventByID(e.ID);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Name, "Transfer");
  EXPECT_EQ(abi->EventByID(common::Hash()).error().message(), "no event with id: 0x" + std::string(64, '0'));

  // NewEvent names unnamed inputs in the caller's list.
  Arguments in(2);
  in[0].Type = *NewType("uint8", "", {});
  in[1].Type = *NewType("bool", "", {});
  in[1].Name = "ok";
  Event made = NewEvent("x", "x", true, in);
  // Read from `in`, not from the event, to show that the caller's own list was changed.
  EXPECT_EQ(in[0].Name, "arg0");
  EXPECT_EQ(made.Sig, "x(uint8,bool)");
}

TEST(AbiJson, LaterErrorReplacesEarlierAndFirstFailureKeepsRest) {
  // Uses the member function on a local object because JSON() would return the error alone, and
  // the partly filled tables could not be examined.
  ABI abi;
  auto st = abi.UnmarshalJSON(R"([{"type":"function","name":"a"},{"type":"bogus","name":"b"}])");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "abi: could not recognize type bogus of field b");
  // "a" was built before the unknown kind was met in the second pass, and nothing is rolled back.
  EXPECT_TRUE(abi.Methods.contains("a"));
}

}  // namespace abi_test
}  // namespace zelb_chain::evm::abi
