#include "zelb_chain/mining/pool/tx_multsign.h"

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/engine/guard.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/rand.h"
#include "utils/task_pool.h"
#include "utils/time_text.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/pool/tx_roles.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// Merges of one transaction's request run one at a time.
KeyMutex<std::string>& MsRequestLocks() {
  static auto* const m = new KeyMutex<std::string>();  // lives for the process
  return *m;
}

}  // namespace

namespace {

// Whether this node's key store holds a member key of the set.
bool HoldsMemberKey(const std::optional<MultsignSet>& set, const TxContext& ctx) {
  const auto& ks = ServicesOf(ctx).Keystore;
  if (!set || !ks) return false;
  for (const auto& puk : set->Puks) {
    if (ks->FindPuk(puk)) return true;
  }
  return false;
}

}  // namespace

bool IsMultAddrParter(const TxContext& ctx, const AddressCoin& a) {
  return HoldsMemberKey(GetMultsignAddrSet(ctx.Stores, a), ctx);
}


// ---- the classes


// ---- the request flow

Status HandleMultTx(TxMultsignBase& tx, const TxContext& ctx) {
  if (!GetMultsignAddrSet(ctx.Stores, tx.MultAddress)) return std::unexpected(cfg::ERROR_tx_multaddr_not_found);
  db::leveldb::LevelDB* main = ctx.Stores.main;
  const std::string key = MultRequestKey(tx.Hash);
  {
    auto unlock = MsRequestLocks().Lock(key);
    struct Unlock {
      std::function<void()>& f;
      ~Unlock() { f(); }
    } guard{unlock};
    auto cached = main ? main->Get(key) : Result<db::leveldb::Value>(std::nullopt);
    if (cached && *cached && !(*cached)->empty()) {
      auto prev = ParseTxBaseProto(tx.Class(), &**cached);
      auto* old = prev && *prev ? dynamic_cast<TxMultsignBase*>(prev->get()) : nullptr;
      if (!old) return std::unexpected(cfg::ERROR_tx_multaddr_pending);
      if (old->MultVins.size() == tx.MultVins.size()) {
        for (size_t i = 0; i < tx.MultVins.size(); ++i) {
          Vin& now = tx.MultVins[i];
          const Vin& was = old->MultVins[i];
          if (was.Puk == now.Puk && now.Sign.empty()) now.Sign = was.Sign;
        }
      }
    }
    if (auto bs = tx.Proto(); bs && main) {
      if (main->Set(key, *bs)) (void)main->Commit({key});
    }
  }
  return tx.CheckSign(ctx);
}

Status RequestMultTx(const std::shared_ptr<TxMultsignBase>& tx, const TxContext& ctx) {
  if (!tx) return std::unexpected(cfg::ERROR_params_fail);
  static const MultTxLinks kNone;
  const MultTxLinks& links = ctx.MultLinks ? *ctx.MultLinks : kNone;
  // The bytes are taken before the merge writes into the transaction.
  if (auto bs = tx->Proto(); bs) {
    utils::RunGuarded([bs = std::move(*bs), send = links.SendMulticastMsg] {
      const std::string task = utils::GetRandomDomain() + utils::TimeFormatToNanosecondStr();
      rive2duraz::engine::AddRuntime(__FILE__, __LINE__, task);
      if (send) (void)send(cfg::MSGID_multicast_transaction, bs);
      rive2duraz::engine::DelRuntime(__FILE__, __LINE__, task);
    });
  }
  auto st = HandleMultTx(*tx, ctx);
  if (st) {
    if (auto& add = links.AddTx) (void)add(tx);
    return {};
  }
  if (st.error() == cfg::ERROR_tx_multaddr_not_found || st.error() == cfg::ERROR_tx_multaddr_pending) return st;
  return {};
}

// ---- counting

namespace {

void MsStoreName(const db::Stores& stores, const name::Nameinfo& rec) {
  if (!stores.state) return;
  auto bs = rec.Proto();
  if (!bs) return;
  std::string key(cfg::Name);
  key.append(rec.Name);
  (void)stores.state->Set(key, *bs);
}

// A credit onto a balance that cannot be read refuses the count: onto 0
// it would wipe the balance.
void MsCredit(const db::Stores& stores, const AddressCoin& a, uint64_t value) {
  auto bal = db::ReadNotSpendBalance(stores, a.Bytes());
  if (!bal) {
    CountUndo::Refuse(bal.error());
    return;
  }
  (void)db::SetNotSpendBalance(stores, a.Bytes(), *bal + value);
}

// The stored bytes of a's set (none for an empty record), for counting: a
// failed read refuses the count (and answers none meanwhile).
std::optional<std::string> MsReadSet(const db::Stores& stores, const AddressCoin& a) {
  if (!stores.main) return std::nullopt;
  auto r = stores.main->Get(MultSetKey(a));
  if (!r) {
    if (r.error() != db::leveldb::errKeySize) CountUndo::Refuse(r.error());
    return std::nullopt;
  }
  if (!*r || (*r)->empty()) return std::nullopt;
  return std::move(**r);
}

void MsCountName(BalanceManager& bm, Tx_Multsign_Name& tx, uint64_t height) {
  const db::Stores& stores = bm.Chain().Stores;
  auto& deposits = bm.otherDeposit.Names;
  // The chain's own table of names: the ledger always holds its parts.
  std::shared_ptr<name::NameTable> names(bm.Chain().Parts, &bm.Chain().Parts->Names);
  const std::string n = tx.Account;
  // The chain's table of names and deposits go back with a refused count.
  auto note = [&] {
    NoteEntry(deposits, n);
    if (CountUndo* undo = CountUndo::Current()) {
      undo->Note([names, n, was = names->Get(n)] {
        if (was) {
          names->Add(*was);
        } else {
          names->Del(n);
        }
      });
    }
  };
  auto drop = [&] {
    note();
    names->Del(n);
    deposits.Delete(n);
  };
  auto keep = [&](const name::Nameinfo& r) {
    note();
    names->Add(r);
    auto item = std::make_shared<const TxItem>(TxItem{.Addr = r.Owner, .Value = r.Deposit, .Name = {}});
    deposits.Store(n, std::move(item));
  };
  auto keepRule = [&](const name::Nameinfo& r, const AddressCoin& owner) {
    auto bs = MsReadSet(stores, owner);
    if (HoldsMemberKey(bs ? ParseMultsignSet(*bs) : std::nullopt, bm.TxRules())) {
      keep(r);
    } else {
      drop();
    }
  };
  // Without an output there is no owner to act for.
  if (tx.Vout.empty()) return;
  const AddressCoin owner = tx.Vout[0].Address;
  // An unreadable record is not a free name: the count is refused.
  auto read = name::ReadNameToNet(stores, n);
  if (!read) {
    CountUndo::Refuse(read.error());
    return;
  }
  std::optional<name::Nameinfo> stored = std::move(*read);
  // A block the checks should have refused changes no name all the same.
  if (auto s = NameActionRule(tx, stored, height); !s) {
    if (!stored) return;  // actions 2 to 5 on a name that does not exist
    Log().Error("name action {} on {} not counted: {}", utils::HexEncode(tx.Hash), n, s.error().message());
    // The outputs a registration was charged for were to be its deposit:
    // only the gas is kept.
    if (tx.NameActionType == 1 && !tx.Vin.empty()) {
      if (auto total = SumAmounts(tx.Gas, tx.Vout)) MsCredit(stores, tx.Vin[0].GetPukToAddr(), *total - tx.Gas);
    }
    return;
  }
  switch (tx.NameActionType) {
    case 1: {
      // A run-out record gives way, and its deposit goes back to its owner.
      if (stored) MsCredit(stores, stored->Owner, stored->Deposit);
      name::Nameinfo r;
      r.Name = n;
      r.Owner = owner;
      r.Txid = tx.Hash;
      r.NetIds = tx.NetIds;
      r.AddrCoins = tx.AddrCoins;
      r.Height = height;
      r.Deposit = tx.Vout[0].Value;
      r.IsMultName = true;
      keepRule(r, owner);
      MsStoreName(stores, r);
      break;
    }
    case 2: {
      auto& r = stored;
      r->Owner = owner;
      if (MsReadSet(stores, owner)) {
        r->IsMultName = true;
        keepRule(*r, owner);
      } else {
        r->IsMultName = false;
        const auto& ks = ServicesOf(bm.TxRules()).Keystore;
        if (ks && ks->FindAddress(owner)) {
          keep(*r);
        } else {
          drop();
        }
      }
      MsStoreName(stores, *r);
      break;
    }
    case 3:
    case 4: {
      auto& r = stored;
      if (tx.NameActionType == 3) {
        r->Height = height;
      } else {
        r->NetIds = tx.NetIds;
        r->AddrCoins = tx.AddrCoins;
      }
      r->IsMultName = true;
      keepRule(*r, r->Owner);
      MsStoreName(stores, *r);
      break;
    }
    case 5: {
      // The deposit goes back to the recorded owner, not to the output.
      MsCredit(stores, stored->Owner, stored->Deposit);
      drop();
      if (stores.state) {
        std::string key(cfg::Name);
        key.append(n);
        (void)stores.state->Del({key});
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void CountMultTx(BalanceManager& bm, const BlockHeadVO& bhvo) {
  const db::Stores& stores = bm.Chain().Stores;
  for (const auto& p : bhvo.Txs) {
    if (!p) continue;
    switch (p->Class()) {
      case cfg::Wallet_tx_type_multsign_addr:
        if (auto* t = dynamic_cast<Tx_Multsign_Addr*>(p.get())) {
          MultsignSet set;
          set.MultAddress = t->MultAddress;
          for (const auto& m : t->MultVins) set.Puks.push_back(m.Puk);
          set.RandNum = NonceBytes(t->RandNum);
          set.Name = t->Comment;
          SaveMultsignAddrSet(stores, set);
        }
        break;
      case cfg::Wallet_tx_type_multsign_pay:
        DeleteMultRequest(stores, p->GetHash());
        break;
      case cfg::Wallet_tx_type_multsign_name:
        if (auto* t = dynamic_cast<Tx_Multsign_Name*>(p.get())) MsCountName(bm, *t, bhvo.BH.Height);
        DeleteMultRequest(stores, p->GetHash());
        break;
      default:
        break;
    }
  }
}

}  // namespace zelb_chain::mining
