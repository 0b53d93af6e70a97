#include "zelb_chain/mining/genesis.h"

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/sign.h"
#include "rive2duraz/engine/log.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/pool/sign_replay.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/witness/witness_backup.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {

namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// Counted state in the stores: any state record, or the main store's
// highest-block or snapshot height record (block heads and transactions
// alone are stored before counting and are no state).
Result<bool> StoresHoldState(const db::Stores& stores) {
  if (stores.state) {
    auto it = stores.state->NewIterator();
    if (it.First() && it.Valid()) return true;
    if (auto s = it.Error(); !s) return std::unexpected(s.error());
  }
  if (stores.main) {
    for (auto key : {cfg::Block_Highest, cfg::DBKEY_snapshot_height}) {
      auto v = stores.main->Get(key);
      if (!v) return std::unexpected(v.error());
      if (*v) return true;
    }
  }
  return false;
}

std::string PukOfPrk(const std::string& prk) { return prk.size() == 64 ? prk.substr(32) : std::string(); }

template <class T>
void SignFirst(T& tx, const std::string& prk) {
  if (auto sig = tx.GetSign(prk, 0)) tx.SetSign(0, std::move(*sig));
  tx.BuildHash();
}

}  // namespace

Result<BlockHeadVO> BuildGenesisBlock(const GenesisOptions& o) {
  if (o.Witnesses.empty()) return std::unexpected(kErrGenesisNoWitness);
  // The first election of a chain without blocks: every candidate has no
  // votes, so the first of them in deposit order are elected, and the
  // production order starts with the address nearest the random value of
  // no blocks.
  std::vector<std::string> elected;
  for (const auto& w : o.Witnesses) {
    const std::string puk = PukOfPrk(w.Prk);
    if (puk.empty()) return std::unexpected(kErrGenesisNoWitness);
    if (elected.size() < static_cast<size_t>(cfg::Witness_backup_max)) {
      elected.push_back(keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), puk).Bytes());
    }
  }
  const std::string first = NewAddrASC(utils::Hash_SHA3_256(""), elected).Sort().front();
  size_t p = 0;
  while (keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), PukOfPrk(o.Witnesses[p].Prk)).Bytes() != first) ++p;
  const std::string& producerPrk = o.Witnesses[p].Prk;
  const std::string producerPuk = PukOfPrk(producerPrk);
  const AddressCoin producer = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), producerPuk);

  auto reward = std::make_shared<Tx_reward>();
  Vin in;
  in.Puk = producerPuk;
  reward->Vin.push_back(std::move(in));
  reward->Vin_total = 1;
  for (const auto& b : o.Balances) {
    Vout v;
    v.Address = b.Addr;
    v.Value = b.Value;
    reward->AllReward += b.Value;
    reward->Vout.push_back(std::move(v));
  }
  reward->Vout_total = reward->Vout.size();
  reward->LockHeight = 1 + cfg::Wallet_tx_lockHeight;
  SignFirst(*reward, producerPrk);

  BlockHeadVO bhvo;
  bhvo.Txs.push_back(reward);
  const uint64_t deposit = o.Deposit ? o.Deposit : cfg::Mining_deposit;
  for (const auto& w : o.Witnesses) {
    const std::string puk = PukOfPrk(w.Prk);
    if (puk.empty()) return std::unexpected(kErrGenesisNoWitness);
    auto dep = std::make_shared<Tx_deposit_in>();
    dep->Puk = puk;
    dep->Rate = w.Rate;
    Vin v;
    v.Puk = puk;
    v.Nonce = 1;
    dep->Vin.push_back(std::move(v));
    dep->Vin_total = 1;
    Vout out;
    out.Address = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), puk);
    out.Value = deposit;
    dep->Vout.push_back(std::move(out));
    dep->Vout_total = 1;
    dep->LockHeight = 1 + cfg::Wallet_tx_lockHeight;
    dep->Payload = w.Name;
    SignFirst(*dep, w.Prk);
    bhvo.Txs.push_back(std::move(dep));
  }

  BlockHead& bh = bhvo.BH;
  bh.Height = 1;
  bh.GroupHeight = 1;
  bh.Time = o.Time;
  bh.Witness = producer;
  for (const auto& tx : bhvo.Txs) bh.Tx.push_back(tx->GetHash());
  bh.NTx = bh.Tx.size();
  bh.BuildMerkleRoot();
  bh.Sign = keystore::adapter::Sign(producerPrk, bh.Serialize());
  bh.BuildBlockHash();
  return bhvo;
}

Status InstallGenesis(Chain& chain, BlockHeadVO genesis) {
  if (chain.GetCurrentBlock() != 0 || !chain.GetCurrentBlockHash().empty()) {
    return std::unexpected(kErrGenesisNotEmpty);
  }
  // The genesis's state reaches the stores only with its snapshot: state
  // found here was counted by a run whose install did not finish, and
  // counting the genesis into it would pay its balances again.
  const db::Stores& stores = chain.Stores();
  if (auto held = StoresHoldState(stores); !held) {
    return std::unexpected(held.error());
  } else if (*held) {
    return std::unexpected(kErrGenesisStoresHoldState);
  }
  auto [prevRead, saved] = SaveBlockHead(chain, genesis);
  if (!saved) return saved;
  BlockHead& bh = genesis.BH;
  if (auto s = chain.GetBalance().CountBalanceForBlock(genesis); !s) return s;
  if (auto s = CountSigns(stores, genesis.Txs, 1, 0); !s) return s;
  chain.WitnessBackup->CountWitness(genesis.Txs);
  // Clears the not-imported markers of the stored transactions.
  chain.GetTransactionManager().DelTx(genesis.Txs);
  chain.SetCurrentBlock(1, bh.Hash);
  chain.SetStartingBlock(1, static_cast<uint64_t>(bh.Time));
  chain.SetHighestBlock(1);
  if (auto s = db::SaveHighstBlock(stores, 1); !s) return s;

  auto& wc = *chain.WitnessChain;
  wc.BuildWitnessGroup(true, false);
  WitnessSmallGroup* first = wc.GetCurrGroup();
  if (!first) return std::unexpected(kErrGenesisNoSlot);
  size_t at = first->Witness.size();
  for (size_t i = 0; i < first->Witness.size(); ++i) {
    if (first->Witness[i]->Addr == bh.Witness) {
      at = i;
      break;
    }
  }
  if (at == first->Witness.size()) return std::unexpected(kErrGenesisNoSlot);
  // Slot times from the block's time, one block time apart.
  const int64_t step = std::chrono::duration_cast<std::chrono::seconds>(cfg::Settings().Mining_block_time).count();
  for (size_t i = 0; i < first->Witness.size(); ++i) {
    first->Witness[i]->CreateBlockTime = bh.Time + (static_cast<int64_t>(i) - static_cast<int64_t>(at)) * step;
  }
  Witness* slot = first->Witness[at].get();
  auto blk = std::make_unique<Block>();
  blk->Schedule = &wc;
  blk->Id = bh.Hash;
  blk->Height = 1;
  blk->PreBlockID = bh.Previousblockhash;
  Block* b = slot->SetBlock(std::move(blk));
  auto rec = std::make_shared<Group>();
  rec->Height = first->Height;
  rec->Blocks.push_back(b);
  b->Group = rec;
  b->isCount.store(true);
  first->BlockGroup = rec;
  first->IsBuildGroup = true;
  first->IsCount.store(true);
  // Group 1 is confirmed by this block alone: its other slots missed
  // nothing, so none is judged for the blacklist.
  for (auto& w : first->Witness) w->CheckIsMining = true;
  // The schedule ahead, as the import of a first-group block lays it out.
  wc.BuildWitnessGroup(false, false);
  wc.SetCurrGroup(first->NextGroup.get());
  wc.BuildWitnessGroup(false, true);
  if (stores.main && stores.state) {
    // One step with its snapshot record: a kill before it leaves empty
    // state to install into again, after it a chain to restore.
    auto& wm = chain.WorkMode();
    wm.GetLock();
    auto s = snapshot::SaveFirst(stores, 1);
    wm.BackLock();
    if (!s) return s;
  } else {
    for (auto* store : {stores.main, stores.state}) {
      if (!store) continue;
      if (auto s = store->StoreSnap({}, db::leveldb::Emptying::AfterSuccess); !s) return s;
    }
  }
  Log().Info("genesis installed: block 1 {} by {}", utils::HexEncode(bh.Hash), bh.Witness.B58String());
  return {};
}

}  // namespace zelb_chain::mining
