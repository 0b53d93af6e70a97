/*
 * Counts a block's deposits, votes and withdrawals into the ledger's tables, the vote totals and
 * the chain store. CountDepositAndVote walks the transactions in block order and passes votes to
 * CountVoteIn and CountVoteOut, which mirror each other by VoteType. Deposit and ratio entries
 * change through Put and Drop, so that an undone count finds the old entries again.
 * CountCommunityVoteReward is a separate pass that works on the stores alone and adds mining
 * outputs to the frozen rewards of registered communities. Both passes stop at the first failed
 * read they report.
 */
#include "zelb_chain/mining/ledger/ledger_roles.h"

#include <algorithm>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_decode.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// For writes whose failure must not stop the count: the error is logged and the caller goes on.
void Logged(const Status& s) {
  if (!s) Log().Error("chain store write failed: {}", s.error().message());
}

// The block hash of a community's deposit, in the state store.
void SetCommunityHash(const db::Stores& stores, const AddressCoin& community, const std::string& hash) {
  // Without a state store the hash is silently left out.
  if (!stores.state) return;
  std::string key(cfg::DB_community_addr_hash);
  key.append(community.Bytes());
  Logged(stores.state->Set(key, hash));
}

// A change of a ledger table that the count's undo can put back.
template <class Table, class Ptr>
void Put(Table& table, const std::string& key, Ptr value) {
  // The note comes first, since it has to see the entry as it was before the change.
  NoteEntry(table, key);
  table.Store(key, std::move(value));
}
template <class Table>
void Drop(Table& table, const std::string& key) {
  NoteEntry(table, key);
  table.Delete(key);
}

// Entries are shared and const: a change stores a new object under the key. A reader or an undo
// that holds the old pointer therefore keeps the old values.
std::shared_ptr<const DepositInfo> Info(const AddressCoin& witness, const AddressCoin& self, uint64_t value,
                                        std::string name, uint64_t height) {
  return std::make_shared<const DepositInfo>(DepositInfo{witness, self, value, std::move(name), height});
}

// Needs at least one output, which the caller checks. The only error it returns is a failed
// look-up of the block hash for VoteType 1.
Status CountVoteIn(BalanceManager& l, Tx_vote_in& tx, uint64_t height) {
  const AddressCoin& a = tx.Vout[0].Address;
  const uint64_t v = tx.Vout[0].Value;
  // For VoteType 1 this is the witness a community joins, for 2 the community a light votes for; 3
  // does not use it.
  const AddressCoin target(tx.Vote);
  Put(l.lastVoteOp, a.Bytes(), std::make_shared<const uint64_t>(height));
  switch (tx.VoteType) {
    case 1: {
      Logged(db::SetDepositCommunityAddr(l.Stores(), a.Bytes(), v));
      Put(l.witnessRatio, a.Bytes(), std::make_shared<const uint16_t>(tx.Rate));
      Put(l.depositCommunity, a.Bytes(), Info(target, a, v, tx.Payload, height));
      l.setWitnessMapCommunitys(target, a);
      // A failed read ends the count with an error, while a hash that is simply not found is
      // passed over.
      auto hash = db::GetTxToBlockHash(l.Stores(), tx.Hash);
      if (!hash) return utils::Fail(hash.error());
      if (*hash) SetCommunityHash(l.Stores(), a, **hash);
      // Votes the community already holds count for its witness from now on: with 30 votes in its
      // total, the witness gains 30 here.
      if (uint64_t total = l.GetCommunityVote(a); total != 0) l.updateWitnessVote(target, total, true);
      break;
    }
    case 2: {
      std::shared_ptr<const DepositInfo> next;
      // A further vote adds to the record: 50 and then 20 make 70. The entry is const, so a copy
      // is changed and stored.
      if (auto rec = l.depositVote.Load(a.Bytes())) {
        DepositInfo d = *rec;
        d.Value += v;
        next = std::make_shared<const DepositInfo>(std::move(d));
      } else {
        // On a first vote the name comes from the light's own deposit, or stays empty without one,
        // and the light is entered under its community.
        auto light = l.depositLight.Load(a.Bytes());
        next = Info(target, a, v, light ? light->Name : std::string(), height);
        l.setCommunityMapLights(target, a);
      }
      Put(l.depositVote, a.Bytes(), next);
      // An existing vote stays with the community it was made for.
      const AddressCoin& community = next->WitnessAddr;
      l.updateCommunityVote(community, v, true);
      // If the community has no deposit, no witness gains the vote now. The community's total
      // still holds it, and the VoteType 1 case passes that total on later.
      if (auto c = l.depositCommunity.Load(community.Bytes())) l.updateWitnessVote(c->WitnessAddr, v, true);
      // The store gets the whole sum, not just the amount added.
      Logged(db::SetDepositLightVoteValue(l.Stores(), next->SelfAddr.Bytes(), next->WitnessAddr.Bytes(), next->Value));
      break;
    }
    case 3:
      Logged(db::SetDepositLightAddr(l.Stores(), a.Bytes(), v));
      Put(l.depositLight, a.Bytes(), Info(AddressCoin(), a, v, tx.Payload, height));
      break;
    default:
      break;
  }
  return {};
}

// Takes back what CountVoteIn added, with the same need for a first output. It returns no error:
// failed store writes are logged.
void CountVoteOut(BalanceManager& l, Tx_vote_out& tx, uint64_t height) {
  const AddressCoin& a = tx.Vout[0].Address;
  const uint64_t v = tx.Vout[0].Value;
  Put(l.lastVoteOp, a.Bytes(), std::make_shared<const uint64_t>(height));
  switch (tx.VoteType) {
    case 1: {
      if (auto d = l.depositCommunity.Load(a.Bytes())) {
        l.removeWitnessMapCommunitys(d->WitnessAddr, d->SelfAddr);
        // The witness loses the community's whole total, but the total itself stays, so a new
        // deposit of this community can hand it to a witness again.
        if (uint64_t total = l.GetCommunityVote(a); total != 0) l.updateWitnessVote(d->WitnessAddr, total, false);
      }
      Logged(db::RemoveDepositCommunityAddr(l.Stores(), a.Bytes()));
      Drop(l.depositCommunity, a.Bytes());
      Drop(l.witnessRatio, a.Bytes());
      break;
    }
    case 2: {
      auto r = l.depositVote.Load(a.Bytes());
      if (!r) break;
      // The checks keep a withdrawal within the vote; counting never goes below 0.
      const uint64_t taken = std::min(v, r->Value);
      // With a vote of 50, a withdrawal of 20 leaves 30; one of 80 takes 50 and leaves 0.
      const uint64_t left = r->Value - taken;
      if (left == 0) {
        // The pointer r still holds the old entry after this, and the lines below read its
        // addresses.
        Drop(l.depositVote, a.Bytes());
        l.removeCommunityMapLights(r->WitnessAddr, r->SelfAddr);
      } else {
        DepositInfo d = *r;
        d.Value = left;
        Put(l.depositVote, a.Bytes(), std::make_shared<const DepositInfo>(std::move(d)));
      }
      // Both totals fall by the amount really taken, not by the amount asked for, so they stay in
      // step with the record.
      l.updateCommunityVote(r->WitnessAddr, taken, false);
      if (auto c = l.depositCommunity.Load(r->WitnessAddr.Bytes())) l.updateWitnessVote(c->WitnessAddr, taken, false);
      Logged(db::SetDepositLightVoteValue(l.Stores(), r->SelfAddr.Bytes(), r->WitnessAddr.Bytes(), left));
      break;
    }
    case 3:
      Logged(db::RemoveDepositLightAddr(l.Stores(), a.Bytes()));
      Drop(l.depositLight, a.Bytes());
      break;
    default:
      break;
  }
}

}  // namespace

// Counts only the first output of each transaction, in block order, since later votes build on
// earlier entries. An error from a vote stops the walk at that transaction.
Status CountDepositAndVote(BalanceManager& l, const BlockHeadVO& bhvo) {
  const uint64_t height = bhvo.BH.Height;
  for (const auto& tx : bhvo.Txs) {
    if (!tx) continue;
    // CountVoteIn looks up the block by this hash, so it must be built before the vote is counted.
    tx->BuildHash();
    const uint64_t cls = tx->Class();
    if (GetTransactionCtrl(cls)) continue;  // counted by its controller
    if (cls != cfg::Wallet_tx_type_deposit_in && cls != cfg::Wallet_tx_type_deposit_out &&
        cls != cfg::Wallet_tx_type_vote_in && cls != cfg::Wallet_tx_type_vote_out) {
      continue;
    }
    // Without an output (or, withdrawing, a payer) there is nothing to count.
    if (tx->GetVout().empty()) continue;
    const Vout& o = tx->GetVout()[0];
    if (cls == cfg::Wallet_tx_type_deposit_in) {
      const AddressCoin& a = o.Address;
      Logged(db::SetDepositWitnessAddr(l.Stores(), a.Bytes(), o.Value));
      Put(l.depositWitness, a.Bytes(), Info(AddressCoin(), a, o.Value, tx->GetPayload(), height));
      if (o.CheckIsSelf(l.TxRules())) {
        l.SetNodeWitness(std::make_shared<const TxItem>(TxItem{.Addr = a, .Value = o.Value, .Name = tx->GetPayload()}));
        std::atomic<bool>& mining = l.Chain().Parts->AlreadyMining;
        // Noted before either setting can raise the flag. Nothing here lowers it again, not even a
        // withdrawal.
        NoteValue(mining);
        if (cfg::Settings().InitNode) mining.store(true);
        if (cfg::Settings().SubmitDepositin) mining.store(true);
      }
    } else if (cls == cfg::Wallet_tx_type_deposit_out) {
      if (tx->GetVin().empty()) continue;
      // The payer's deposit goes, wherever it is paid out.
      const Vin& in = tx->GetVin()[0];
      const AddressCoin& a = in.GetPukToAddr();
      Logged(db::RemoveDepositWitnessAddr(l.Stores(), a.Bytes()));
      Drop(l.depositWitness, a.Bytes());
      // If the payer is this node, it no longer has a witness entry of its own.
      if (in.CheckIsSelf(l.TxRules())) l.SetNodeWitness(nullptr);
    } else if (cls == cfg::Wallet_tx_type_vote_in) {
      if (auto* v = dynamic_cast<Tx_vote_in*>(tx.get())) {
        if (auto st = CountVoteIn(l, *v, height); !st) return st;
      }
    } else if (auto* v = dynamic_cast<Tx_vote_out*>(tx.get())) {
      CountVoteOut(l, *v, height);
    }
  }
  return {};
}

// Follows block order: a community registered by a vote counts for mining outputs that come after
// it, and one removed no longer does.
Status CountCommunityVoteReward(const db::Stores& stores, const BlockHeadVO& bhvo) {
  for (const auto& tx : bhvo.Txs) {
    if (!tx) continue;
    const uint64_t cls = tx->Class();
    if (cls == cfg::Wallet_tx_type_mining) {
      for (const auto& o : tx->GetVout()) {
        const std::string& a = o.Address.Bytes();
        auto registered = db::HasCommunityAddr(stores, a);
        if (!registered) return utils::Fail(registered.error());
        if (!*registered) continue;
        auto frozen = db::ReadCommunityVoteRewardFrozen(stores, a);
        if (!frozen) return utils::Fail(frozen.error());
        // Read anew for each output, so several outputs to one community add up: 100 frozen, then
        // 40 and 15, give 155. A missing record counts as 0.
        db::SetCommunityVoteRewardFrozen(stores, a, frozen->value_or(0) + o.Value);
      }
    } else if (cls == cfg::Wallet_tx_type_vote_in) {
      auto* v = dynamic_cast<Tx_vote_in*>(tx.get());
      if (!v || v->VoteType != 1 || v->Vout.empty()) continue;
      const AddressCoin& a = v->Vout[0].Address;
      SetCommunityHash(stores, a, bhvo.BH.Hash);
      db::SetCommunityAddr(stores, a.Bytes());
      // A failed read must not reset a frozen reward to 0.
      auto frozen = db::ReadCommunityVoteRewardFrozen(stores, a.Bytes());
      if (!frozen) return utils::Fail(frozen.error());
      // Only a community without a record starts at 0; one that registers again keeps its frozen
      // amount.
      if (!*frozen) db::SetCommunityVoteRewardFrozen(stores, a.Bytes(), 0);
    } else if (cls == cfg::Wallet_tx_type_vote_out) {
      auto* v = dynamic_cast<Tx_vote_out*>(tx.get());
      if (!v || v->VoteType != 1 || v->Vin.empty()) continue;
      // Ends the registration alone; the frozen reward is not touched here.
      db::RemoveCommunityAddr(stores, v->Vin[0].GetPukToAddr().Bytes());
    }
  }
  return {};
}

Status LedgerSteps::countDepositAndVote(BalanceManager& l, const BlockHeadVO& bhvo) {
  return CountDepositAndVote(l, bhvo);
}
Status LedgerSteps::countCommunityVoteReward(BalanceManager& l, const BlockHeadVO& bhvo) {
  return CountCommunityVoteReward(l.Stores(), bhvo);
}

}  // namespace zelb_chain::mining
