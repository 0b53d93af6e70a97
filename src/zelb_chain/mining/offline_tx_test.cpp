#include "zelb_chain/mining/offline_tx.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/log_capture.h"

namespace zelb_chain::mining {
namespace {

using rive2duraz::engine::testing::LogCapture;

struct Resolved {
  std::unique_ptr<OfflineTxItr> rec;
  Status status;
};

Resolved Resolve(std::string_view method, std::string_view text) {
  auto rec = NewOfflineTxParams(method);
  EXPECT_TRUE(rec) << method;
  if (!rec) return {nullptr, std::unexpected(Error("no record"))};
  auto s = rec->ResolveAndCheck(text);
  return {std::move(rec), s};
}

constexpr std::string_view kVote = R"("srcAddress":"IMsrc","amount":10000000000000,"gas":5,"gasPrice":2)";

TEST(OfflineTxParams, RefusalsTable) {
  struct Case {
    const char* method;
    std::string text;
    std::string want;            // the error's text
    const Error* cause = nullptr;  // what it wraps
  };
  const std::vector<Case> cases = {
      {"transfer", R"({"srcaddress":"","address":"IMto","amount":5})", "SrcAddress must be required",
       &kErrMustBeRequired},
      {"transfer", R"({"address":"IMto","amount":5})", "SrcAddress must be required", &kErrMustBeRequired},
      {"transfer", R"({"srcaddress":"IMs","amount":5})", "Address must be required", &kErrMustBeRequired},
      {"transfer", R"({"srcaddress":"IMs","address":"IMto","amount":0})", "Amount must be gt 0", &kErrFieldRule},
      {"addCommunity", R"({"srcAddress":"IMs","witnessAddress":"IMw","amount":10000000000000,"gas":1,"gasPrice":1,"rate":101})",
       "Rate must be le 100", &kErrFieldRule},
      {"addCommunity", R"({"srcAddress":"IMs","witnessAddress":"IMw","amount":10000000000001,"gas":1,"gasPrice":1,"rate":100})",
       "Community node deposit is 100000"},
      {"addCommunity", R"({"srcAddress":"IMs","witnessAddress":"IMw","amount":10000000000000,"gas":0,"gasPrice":1})",
       "Gas must be gt 0", &kErrFieldRule},
      {"addLight", R"({"srcAddress":"IMs","amount":100000000001,"gas":1,"gasPrice":1})", "Light node deposit is 1000"},
      {"addLight", R"({"srcAddress":"IMs","amount":100000000000,"gas":1})", "GasPrice must be gt 0", &kErrFieldRule},
      {"addVote", R"({"srcAddress":"IMs","amount":1,"gas":1,"gasPrice":1})", "CommunityAddress must be required",
       &kErrMustBeRequired},
      {"cancelVote", R"({"srcAddress":"IMs","communityAddress":"IMc","amount":0,"gas":1,"gasPrice":1})",
       "Amount must be gt 0", &kErrFieldRule},
      {"cancelCommunity", R"({"amount":1,"gas":1,"gasPrice":1})", "SrcAddress must be required", &kErrMustBeRequired},
      {"cancelLight", R"({"srcAddress":"IMs","amount":1,"gasPrice":1})", "Gas must be gt 0", &kErrFieldRule},
      {"transferErc20", R"({"srcAddress":"IMs","contractAddress":"IMc","toAddress":"IMt","gas":1,"gasPrice":1})",
       "Amount must be required", &kErrMustBeRequired},
      {"rewardWithdraw", R"({"srcAddress":"IMs","gas":0,"gasPrice":1})", "Gas must be gt 0", &kErrFieldRule},
      // The JSON reader's refusals: wrong types, bad text.
      {"transfer", R"({"srcaddress":"IMs","address":"IMto","amount":-5})",
       "json: cannot unmarshal number -5 into field Amount of type uint64"},
      {"transfer", R"({"srcaddress":"IMs","address":"IMto","amount":1.5})",
       "json: cannot unmarshal number 1.5 into field Amount of type uint64"},
      {"transfer", R"({"srcaddress":"IMs","address":"IMto","amount":1e2})",
       "json: cannot unmarshal number 1e2 into field Amount of type uint64"},
      {"transfer", R"({"srcaddress":"IMs","address":"IMto","amount":"5"})",
       "json: cannot unmarshal string into field Amount of type uint64"},
      {"transfer", R"({"srcaddress":7,"address":"IMto","amount":5})",
       "json: cannot unmarshal number 7 into field SrcAddress of type string"},
      {"transfer", R"({"srcaddress":"IMs","address":["IMto"],"amount":5})",
       "json: cannot unmarshal array into field Address of type string"},
      {"transfer", R"({"srcaddress":"IMs","address":"IMto","amount":5,"gas":true})",
       "json: cannot unmarshal bool into field Gas of type uint64"},
      {"addCommunity", R"({"srcAddress":"IMs","witnessAddress":"IMw","amount":10000000000000,"gas":1,"gasPrice":1,"rate":65536})",
       "json: cannot unmarshal number 65536 into field Rate of type uint16"},
      {"transferErc20", R"({"srcAddress":"IMs","contractAddress":"IMc","toAddress":"IMt","amount":"1","gas":1,"gasPrice":1,"decimal":256})",
       "json: cannot unmarshal number 256 into field Decimal of type uint8"},
      {"transfer", R"([1,2])", "json: cannot unmarshal array into a parameter record"},
      {"transfer", R"("text")", "json: cannot unmarshal string into a parameter record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Resolve(c.method, c.text);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), c.want);
    if (c.cause) EXPECT_TRUE(r.status.error().Is(*c.cause));
  }
  // Text that is not JSON: the reader's own error.
  for (std::string_view bad : {"", "{", R"({"amount":})", "{\"a\":1}x"}) {
    auto r = Resolve("transfer", bad);
    ASSERT_FALSE(r.status.has_value()) << bad;
    EXPECT_NE(r.status.error().message().find("parse error"), std::string::npos) << r.status.error().message();
  }
}

TEST(OfflineTxParams, DecodingRules) {
  // Keys without case, unknown keys ignored, the last duplicate wins, null
  // leaves a field, nested values of unknown keys skipped.
  auto r = Resolve("transfer",
                   R"({"srcAddress":"IMa","ADDRESS":"IMb","amount":1,"Amount":2,"x":{"amount":9,"y":[1,{"z":2}]},)"
                   R"("comment":"c1","comment":null,"gasprice":0,"gas":18446744073709551615})");
  ASSERT_TRUE(r.status) << r.status.error().message();
  auto tx = r.rec->BuildTx();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->SrcAddress, "IMa");
  EXPECT_EQ(tx->Address, "IMb");
  EXPECT_EQ(tx->Amount, 2u);
  EXPECT_EQ(tx->Comment, "c1");
  EXPECT_EQ(tx->Gas, 18446744073709551615u);
  EXPECT_EQ(tx->GasPrice, 1u);  // 0 becomes 1
  EXPECT_FALSE(tx->isContract);
  EXPECT_EQ(tx->VoteType, 0);
  EXPECT_EQ(tx->Tag, "");

  // A key left out keeps what the record held; a fresh record holds nothing.
  ASSERT_TRUE(r.rec->ResolveAndCheck(R"({"amount":3})"));
  EXPECT_EQ(r.rec->BuildTx()->Comment, "c1");
  EXPECT_EQ(r.rec->BuildTx()->Amount, 3u);
  auto next = Resolve("transfer", R"({"srcaddress":"IMa","address":"IMb","amount":3})");
  ASSERT_TRUE(next.status);
  EXPECT_EQ(next.rec->BuildTx()->Comment, "");
  EXPECT_EQ(next.rec->BuildTx()->Gas, 0u);
  // A wrong type leaves its field and the rest is still read.
  auto typed = Resolve("transfer", R"({"srcaddress":"IMa","amount":-1,"address":"IMz"})");
  ASSERT_FALSE(typed.status);
  ASSERT_TRUE(typed.rec->ResolveAndCheck(R"({"amount":4})"));
  EXPECT_EQ(typed.rec->BuildTx()->Address, "IMz");
}

TEST(OfflineTxParams, BuiltDescriptions) {
  struct Case {
    const char* method;
    std::string text;
    std::string addr, comment, tag;
    uint16_t voteType, rate;
    uint64_t amount;
  };
  const std::vector<Case> cases = {
      {"addCommunity", std::string(R"({"witnessAddress":"IMw","name":"n1","rate":100,"Tag":"t",)") + std::string(kVote) + "}",
       "IMw", "n1", "votein", 1, 100, 10000000000000},
      {"cancelCommunity", std::string("{") + std::string(kVote) + "}", "", "", "voteout", 1, 0, 10000000000000},
      {"addLight", R"({"srcAddress":"IMsrc","amount":100000000000,"gas":5,"gasPrice":2,"name":"l1"})", "", "l1",
       "votein", 3, 0, 100000000000},
      {"cancelLight", R"({"srcAddress":"IMsrc","amount":7,"gas":5,"gasPrice":2})", "", "", "voteout", 3, 0, 7},
      {"addVote", R"({"srcAddress":"IMsrc","communityAddress":"IMc","amount":7,"gas":5,"gasPrice":2})", "IMc", "",
       "votein", 2, 0, 7},
      {"cancelVote", R"({"srcAddress":"IMsrc","communityAddress":"IMc","amount":7,"gas":5,"gasPrice":2})", "IMc", "",
       "voteout", 2, 0, 7},
      {"rewardWithdraw", R"({"srcAddress":"IMsrc","amount":7,"gas":5,"gasPrice":2})", "", "", "reward", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = Resolve(c.method, c.text);
    ASSERT_TRUE(r.status) << r.status.error().message();
    auto tx = r.rec->BuildTx();
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->SrcAddress, "IMsrc");
    EXPECT_EQ(tx->Address, c.addr);
    EXPECT_EQ(tx->Comment, c.comment);
    EXPECT_EQ(tx->Tag, c.tag);
    EXPECT_EQ(tx->VoteType, c.voteType);
    EXPECT_EQ(tx->Rate, c.rate);
    EXPECT_EQ(tx->Amount, c.amount);
    EXPECT_EQ(tx->Gas, 5u);
    EXPECT_EQ(tx->GasPrice, 2u);
    EXPECT_FALSE(tx->isContract);
  }
}

TEST(OfflineTxParams, Erc20Transfer) {
  const std::string base = R"({"srcAddress":"IMs","contractAddress":"IMc","toAddress":"IM)" + std::string(40, '1') +
                           R"(","gas":9,"gasPrice":3,)";
  auto r = Resolve("transferErc20", base + R"("amount":"1.5","decimal":18})");
  ASSERT_TRUE(r.status) << r.status.error().message();
  auto tx = r.rec->BuildTx();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->isContract);
  EXPECT_EQ(tx->Address, "IMc");
  EXPECT_EQ(tx->Amount, 0u);
  EXPECT_EQ(tx->Gas, 9u);
  // transfer(address, uint256): selector, the recipient word, 1.5 × 10^18.
  ASSERT_EQ(tx->Comment.size(), 8u + 64 + 64);
  EXPECT_EQ(tx->Comment.substr(0, 8), "a9059cbb");
  EXPECT_EQ(tx->Comment.substr(72), std::string(48, '0') + "14d1120d7b160000");
  for (std::string_view amount : {"0", "abc"}) {
    LogCapture logs;
    auto z = Resolve("transferErc20", base + R"("amount":")" + std::string(amount) + R"("})");
    ASSERT_TRUE(z.status) << amount;
    EXPECT_EQ(z.rec->BuildTx(), nullptr) << amount;
    EXPECT_EQ(logs.Count("amount cannot be zero"), 1) << amount;
  }
}

TEST(OfflineTxParams, RegistryAndValidator) {
  std::vector<std::string> names;
  for (const auto& [name, make] : offlineTxHandler()) {
    names.push_back(name);
    auto a = make(), b = make();
    EXPECT_NE(a.get(), b.get());  // every request its own record
  }
  EXPECT_EQ(names, (std::vector<std::string>{"addCommunity", "addLight", "addVote", "cancelCommunity", "cancelLight",
                                             "cancelVote", "rewardWithdraw", "transfer", "transferErc20"}));
  EXPECT_EQ(NewOfflineTxParams("Transfer"), nullptr);
  EXPECT_EQ(NewOfflineTxParams("nope"), nullptr);

  auto notRecord = ValidateParams(nullptr);
  ASSERT_FALSE(notRecord);
  EXPECT_EQ(notRecord.error().message(), "param must be struct");
  EXPECT_TRUE(notRecord.error().Is(kErrMustBeStruct));
  uint64_t v = 3;
  uint16_t h = 3;
  std::string text;
  struct Rule {
    ParamField field;
    std::string want;  // empty: passes
  };
  const std::vector<Rule> rules = {
      {{"V", "v", &v, "eq:3"}, ""},
      {{"V", "v", &v, "eq:4"}, "V must be eq 4"},
      {{"V", "v", &v, "gt:2"}, ""},
      {{"V", "v", &v, "gt:3"}, "V must be gt 3"},
      {{"V", "v", &v, "le:3"}, ""},
      {{"V", "v", &v, "le:2"}, "V must be le 2"},
      {{"V", "v", &v, "ne:3"}, "V must be ne 3"},
      {{"H", "h", &h, "le:3"}, ""},
      {{"H", "h", &h, "gt:3"}, "H must be gt 3"},
      {{"V", "v", &v, "required"}, ""},  // only texts can be missing
      {{"T", "t", &text, "required"}, "T must be required"},
      {{"T", "t", &text, ""}, ""},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.field.rule);
    std::vector<ParamField> one{r.field};
    auto s = ValidateParams(&one);
    if (r.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), r.want);
    }
  }
  // The first failing field in declared order stops the check.
  std::vector<ParamField> two{{"T", "t", &text, "required"}, {"V", "v", &v, "eq:4"}};
  EXPECT_EQ(ValidateParams(&two).error().message(), "T must be required");
}

}  // namespace
}  // namespace zelb_chain::mining
