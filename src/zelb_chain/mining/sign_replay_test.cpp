// A counted input signature is not counted again: the inputs sign neither
// their key nor their nonce, so anyone could put a counted payment's
// signature under the next nonce of its sender.
#include <gtest/gtest.h>

#include <memory>

#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/tx_manager.h"
#include "zelb_chain/mining/tx_pay.h"

namespace zelb_chain::mining {
namespace sign_replay_test {
namespace {

using testutil::ChainHarness;

uint64_t Balance(const AddressCoin& a) { return db::GetNotSpendBalance(a.Bytes()).second; }

// Genesis and blocks 2 to 5 (counted up to 3).
std::unique_ptr<ChainHarness> Started() {
  auto h = std::make_unique<ChainHarness>();
  h->Start();
  for (int i = 0; i < 4; ++i) {
    auto st = h->ImportNext();
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  return h;
}

// Imports empty blocks until the height is counted.
void CountUpTo(ChainHarness& h, uint64_t height) {
  for (int i = 0; i < 8 && h.chain->GetCurrentBlock() < height; ++i) {
    auto st = h.ImportNext();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  ASSERT_GE(h.chain->GetCurrentBlock(), height);
}

// The payment as anyone can rebuild it from its record: the same outputs
// and signature under another nonce, and so another id.
std::shared_ptr<Tx_Pay> UnderNonce(const Tx_Pay& signed_, const BigNonce& nonce) {
  auto tx = std::make_shared<Tx_Pay>(signed_);
  tx->Vin[0].Nonce = nonce;
  tx->Hash.clear();
  tx->BuildHash();
  return tx;
}

TEST(SignReplay, ACountedPayUnderTheNextNonceIsRefusedByThePoolAndTheImport) {
  auto h = Started();
  testutil::OpenAdmission open;
  const AddressCoin& payer = h->users[0].addr;
  const uint64_t before = Balance(payer);
  auto pay = h->Pay(0, 1000, h->users[1].addr);
  const uint64_t spend = pay->GetSpend();
  auto s = h->Next({pay});
  ASSERT_TRUE(h->Import(s).has_value());
  CountUpTo(*h, s.height);
  ASSERT_EQ(Balance(payer), before - spend);

  auto replay = UnderNonce(*pay, pay->Vin[0].Nonce + 1);
  ASSERT_NE(replay->GetHash(), pay->GetHash());
  ASSERT_TRUE(replay->CheckSign().has_value()) << "the signature still holds under the new nonce";
  TransactionManager& pool = h->chain->GetTransactionManager();
  auto added = pool.AddTx(replay);
  pool.WaitChecked();
  EXPECT_FALSE(added.has_value()) << "admitted by the pool";
  EXPECT_FALSE(pool.CheckedTx(replay->GetHash())) << "pending in the pool";

  auto r = h->Next({replay});
  auto imported = h->Import(r);
  EXPECT_FALSE(imported.has_value()) << "imported";
  if (imported) CountUpTo(*h, r.height);
  EXPECT_EQ(Balance(payer), before - spend) << "the payer paid " << (before - Balance(payer)) << " for one payment of "
                                            << spend;
}

}  // namespace
}  // namespace sign_replay_test
}  // namespace zelb_chain::mining
