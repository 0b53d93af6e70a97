/*
 * Takes the offline builders from the registry and follows a request through them: JSON text goes
 * into ResolveAndCheck, which decodes and then checks, and BuildTx makes the unsigned description
 * from the fields. The row tables pin the exact error texts, with an empty text for success, and
 * the later tests pin error identity, default values and the contract call input. A fresh builder
 * is taken for each request, because a parameter record keeps what it has read.
 */
#include "zelb_l2/l2_chain/mining/offline.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/precompiled/precompiled.h"

namespace zelb_l2::l2_chain::mining {
namespace {

std::string Text(const utils::Status& st) { return st ? "" : st.error().message(); }

// The kind must be registered: the result of find is dereferenced without a test for end().
std::unique_ptr<OfflineTxItr> New(std::string_view kind) { return offlineTxHandler().find(kind)->second(); }

TEST(L2Offline, TransferRows) {
  struct Row {
    const char* json;
    const char* want;
  };
  // Decoding comes before the check, and the check stops at the first failing field in declaration
  // order, so amount 0 with gas 0 reports only Amount. Amount is unsigned, which is why -1 fails
  // while decoding.
  const Row rows[] = {
      {R"({"address":"B","amount":1,"gas":1})", "SrcAddress must be required"},
      {R"({"srcaddress":"A","amount":1,"gas":1})", "Address must be required"},
      {R"({"srcaddress":"A","address":"B","amount":0,"gas":1})", "Amount must be gt 0"},
      {R"({"srcaddress":"A","address":"B","amount":1,"gas":0})", "Gas must be gt 0"},
      {R"({"srcaddress":"A","address":"B","amount":0,"gas":0})", "Amount must be gt 0"},
      {R"({"SRCADDRESS":"A","Address":"B","AMOUNT":1,"gas":1})", ""},
      {R"({"srcAddress":"A","address":"B","amount":1,"gas":1,"other":[1]})", ""},
      {R"({"srcaddress":"A","address":"B","amount":"1","gas":1})", "json: cannot unmarshal string into field amount"},
      {R"({"srcaddress":"A","address":"B","amount":-1,"gas":1})", "json: cannot unmarshal number into field amount"},
      {R"([1])", "json: cannot unmarshal array into a parameter record"},
  };
  for (const auto& r : rows) {
    // Absent keys keep their values, so a shared builder could pass the second row, which leaves
    // out the address, with the "B" of the first.
    auto b = New("transfer");
    EXPECT_EQ(Text(b->ResolveAndCheck(r.json)), r.want) << r.json;
  }
  auto bad = New("transfer");
  EXPECT_FALSE(bad->ResolveAndCheck("{"));

  auto b = New("transfer");
  ASSERT_TRUE(b->ResolveAndCheck(R"({"srcaddress":"A","address":"B","amount":7,"gas":3,"comment":"hi"})"));
  auto tx = b->BuildTx();
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->isContract);
  EXPECT_EQ(tx->SrcAddress, "A");
  EXPECT_EQ(tx->Address, "B");
  EXPECT_EQ(tx->Amount, 7u);
  EXPECT_EQ(tx->Gas, 3u);
  // The request names no price and OfflineTx starts at 0, so the 1 is put in by the builder. A
  // given price, 9 below, is kept.
  EXPECT_EQ(tx->GasPrice, 1u);
  EXPECT_EQ(tx->Comment, "hi");
  auto priced = New("transfer");
  ASSERT_TRUE(priced->ResolveAndCheck(R"({"srcaddress":"A","address":"B","amount":7,"gas":3,"gasPrice":9})"));
  EXPECT_EQ(priced->BuildTx()->GasPrice, 9u);
}

TEST(L2Offline, ErrorsKeepTheirIdentity) {
  auto st = validateStruct(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "param must be struct");
  // The text has gained "param" in front, yet the error still matches the constant it was made
  // from.
  EXPECT_TRUE(st.error().Is(ErrStruct));
  auto b = New("transfer");
  auto req = b->ResolveAndCheck("{}");
  ASSERT_FALSE(req);
  EXPECT_TRUE(req.error().Is(ErrReuqired));
  EXPECT_FALSE(req.error().Is(ErrStruct));
}

TEST(L2Offline, Erc20Rows) {
  struct Row {
    std::string json;
    const char* want;
  };
  // The amount is a string here because it may have a fraction, so a bare number is refused.
  // Decimal is a uint8_t: 256 is one past its limit of 255.
  const Row rows[] = {
      {R"({"contractAddress":"C","toAddress":"T","amount":"1","gas":1,"gasPrice":1})", "SrcAddress must be required"},
      {R"({"srcaddress":"A","contractAddress":"C","toAddress":"T","amount":"1","gas":1,"gasPrice":1})", ""},
      {R"({"srcAddress":"A","toAddress":"T","amount":"1","gas":1,"gasPrice":1})", "ContractAddress must be required"},
      {R"({"srcAddress":"A","contractAddress":"C","amount":"1","gas":1,"gasPrice":1})", "ToAddress must be required"},
      {R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","gas":1,"gasPrice":1})", "Amount must be required"},
      {R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","amount":"1","gasPrice":1})", "Gas must be gt 0"},
      {R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","amount":"1","gas":1,"gasPrice":0})",
       "GasPrice must be gt 0"},
      {R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","amount":1,"gas":1,"gasPrice":1})",
       "json: cannot unmarshal number into field amount"},
      {R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","amount":"1","gas":1,"gasPrice":1,"decimal":256})",
       "json: cannot unmarshal number into field decimal"},
  };
  for (const auto& r : rows) {
    auto b = New("transferErc20");
    EXPECT_EQ(Text(b->ResolveAndCheck(r.json)), r.want) << r.json;
  }
}

TEST(L2Offline, Erc20Builds) {
  auto b = New("transferErc20");
  ASSERT_TRUE(b->ResolveAndCheck(
      R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","amount":"1.5","decimal":2,"gas":5,"gasPrice":2})"));
  auto tx = b->BuildTx();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->isContract);
  EXPECT_EQ(tx->SrcAddress, "A");
  // The transaction goes to the contract and moves no coins itself. The recipient "T" and the
  // token amount travel in Comment as the hex of the call input.
  EXPECT_EQ(tx->Address, "C");
  EXPECT_EQ(tx->Amount, 0u);
  EXPECT_EQ(tx->Gas, 5u);
  EXPECT_EQ(tx->GasPrice, 2u);
  EXPECT_EQ(tx->Comment, utils::HexEncode(evm::precompiled::BuildErc20TransferBigInput("T", 150)));
  // Amount 1.5 with 2 decimals is 150, which is 0x96. This pins the number without the help of
  // BuildErc20TransferBigInput.
  EXPECT_EQ(tx->Comment.substr(tx->Comment.size() - 4), "0096");

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  rive2duraz::engine::Log().AddCapture(sink);
  auto abc = New("transferErc20");
  ASSERT_TRUE(abc->ResolveAndCheck(
      R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","amount":"abc","gas":5,"gasPrice":2})"));
  // "abc" passes the check, which only asks for a non-empty string; BuildTx then reads it as zero.
  EXPECT_EQ(abc->BuildTx(), nullptr);
  // The sink writes into out by reference, so it has to be removed while out still exists.
  rive2duraz::engine::Log().RemoveCapture(sink);
  EXPECT_NE(out.str().find("amount cannot be zero"), std::string::npos);

  // A second request without "amount" does not see the first one's.
  auto second = New("transferErc20");
  EXPECT_EQ(Text(second->ResolveAndCheck(
                R"({"srcAddress":"A","contractAddress":"C","toAddress":"T","gas":5,"gasPrice":2})")),
            "Amount must be required");
  EXPECT_EQ(offlineTxHandler().size(), 2u);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::mining
