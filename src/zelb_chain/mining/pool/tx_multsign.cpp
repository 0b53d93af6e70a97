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

std::string MsSetKey(const AddressCoin& a) {
  std::string key(cfg::DBKEY_multsign_set);
  key.append(a.Bytes());
  return key;
}

// Merges of one transaction's request run one at a time.
KeyMutex<std::string>& MsRequestLocks() {
  static auto* const m = new KeyMutex<std::string>();  // lives for the process
  return *m;
}

void MsDeleteRequest(const db::Stores& stores, std::string_view txid) {
  if (stores.main) (void)stores.main->Del({MultRequestKey(txid)});
}

void MsChargeSender(TxBase& tx, TxItemCountMap& m, uint64_t amount) {
  if (tx.Vin.empty()) return;
  const std::string& sender = tx.Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = tx.Vin[0].Nonce;
  auto& own = m.AddItems[sender][0];
  own = static_cast<int64_t>(static_cast<uint64_t>(own) - amount);
}

// The checks of classes 45 and 46: the set, the sender and member keys, then
// the members' signatures against the threshold.
Status MsCheckMembers(const db::Stores& stores, TxMultsignBase& tx, bool infoOnPass) {
  if (tx.Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (tx.Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (tx.Gas > kMaxTxAmount) return std::unexpected(cfg::ERROR_params_fail);
  auto set = GetMultsignAddrSet(stores, tx.MultAddress);
  if (!set) return std::unexpected(cfg::ERROR_tx_multaddr_not_found);
  if (tx.Vin[0].Puk != mergePublicKeys(*set) || tx.Vin[0].GetPukToAddr() != tx.MultAddress) {
    return std::unexpected(cfg::ERROR_tx_check_fail);
  }
  if (tx.MultVins.size() != set->Puks.size()) return std::unexpected(cfg::ERROR_tx_check_fail);
  for (size_t i = 0; i < set->Puks.size(); ++i) {
    if (tx.MultVins[i].Puk != set->Puks[i]) return std::unexpected(cfg::ERROR_tx_check_fail);
  }
  const uint64_t n = tx.MultVins.size();
  uint64_t pass = 0;
  // Every member signs the same bytes but for the index at the end.
  auto msg = tx.GetWaitSign(0);
  if (!msg) return std::unexpected(cfg::ERROR_sign_fail);
  const size_t at = msg->size() - 8;
  for (uint64_t i = 0; i < n; ++i) {
    msg->replace(at, 8, utils::Uint64ToBytes(i));
    if (cfg::Settings().Wallet_print_serialize_hex) Log().Info("sign serialize:{}", utils::HexEncode(*msg));
    const Vin& m = tx.MultVins[i];
    if (!m.Sign.empty() && VerifyChainSign(m.Puk, *msg, m.Sign)) ++pass;
  }
  const std::string id = utils::HexEncode(tx.Hash);
  if (pass < MultSignThreshold(n)) {
    Log().Warn("Check Mult-Signature: {} Total:{} Pass:{}", id, n, pass);
    return std::unexpected(cfg::ERROR_check_sign_not_pass);
  }
  if (infoOnPass) {
    Log().Info("Check Mult-Signature: {} Total:{} Pass:{}", id, n, pass);
  } else {
    Log().Warn("Check Mult-Signature: {} Total:{} Pass:{}", id, n, pass);
  }
  if (!SumAmounts(tx.Gas, tx.Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

// Against the stored record: the record's owner and run-out decide.
Status MsNameRule(const Tx_Multsign_Name& tx, const std::optional<name::Nameinfo>& stored, uint64_t height) {
  switch (tx.NameActionType) {
    case 1:
      if (stored && !stored->CheckIsOvertime(height)) return std::unexpected(kErrNameTaken);
      return {};
    case 2:
    case 3:
    case 4:
    case 5:
      if (!stored || stored->Owner != tx.MultAddress) return std::unexpected(kErrNameNotOwner);
      return {};
    default:
      return {};
  }
}

// The checks judge at the counted chain's height, where the stored records
// stand; counting judges at the block's own height, never lower, so a name
// the checks find run out has run out there too.
uint64_t MsCheckHeight(const TxContext& ctx) {
  const RoleChain& r = RolesOf(ctx);
  return r.CurrentHeight ? r.CurrentHeight() : 0;
}

Status MsCheckLockHeight(TxMultsignBase& tx, uint64_t height, const TxContext& ctx) {
  if (tx.LockHeight >= height) return {};
  // A run-out request is dropped from the chain's cache of requests.
  MsDeleteRequest(ctx.Stores, tx.Hash);
  return std::unexpected(cfg::ERROR_tx_lockheight);
}

}  // namespace

std::string mergePublicKeys(const BigNonce& r, const std::vector<std::string>& puks) {
  std::string b = NonceBytes(r);
  for (const auto& k : puks) b.append(k);
  return keystore::v1::crypto::Sha256(b);
}

std::string mergePublicKeys(const MultsignSet& set) { return mergePublicKeys(NonceFromBytes(set.RandNum), set.Puks); }

AddressCoin MultAddressOf(const std::string& mergedKey) {
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), mergedKey);
}

std::pair<std::string, bool> ExistMultsignAddrSet(const db::Stores& stores, const AddressCoin& a) {
  if (!stores.main) return {{}, false};
  auto r = stores.main->Get(MsSetKey(a));
  if (!r || !*r || (*r)->empty()) return {{}, false};
  return {std::move(**r), true};
}

namespace {

std::optional<MultsignSet> ParseMultsignSet(const std::string& bs) {
  go_protos::MultsignSet rec;
  if (!rec.Unmarshal(bs)) return std::nullopt;
  MultsignSet set;
  set.MultAddress = AddressCoin(rec.GetMultAddress());
  set.Puks = rec.Puks;
  set.RandNum = rec.GetRandNum();
  set.Name = rec.GetName();
  return set;
}

}  // namespace

std::optional<MultsignSet> GetMultsignAddrSet(const db::Stores& stores, const AddressCoin& a) {
  auto [bs, found] = ExistMultsignAddrSet(stores, a);
  if (!found) return std::nullopt;
  return ParseMultsignSet(bs);
}

void SaveMultsignAddrSet(const db::Stores& stores, const MultsignSet& set) {
  if (!stores.main) return;
  auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); };
  go_protos::MultsignSet rec;
  rec.MultAddress = opt(set.MultAddress.Bytes());
  rec.Puks = set.Puks;
  rec.RandNum = opt(set.RandNum);
  rec.Name = opt(set.Name);
  (void)stores.main->Set(MsSetKey(set.MultAddress), rec.Marshal());
}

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

uint64_t MultSignThreshold(uint64_t n) { return n * 2 / 3 + 1; }

std::string MultRequestKey(std::string_view txid) {
  std::string key(cfg::DBKEY_multsign_request_tx);
  key.append(txid);
  return key;
}

// ---- the classes

void TxMultsignBase::BuildHash() {
  if (!Hash.empty()) return;
  std::string h = utils::Uint64ToBytes(FixedClass());
  h.append(utils::Hash_SHA3_256(Serialize()));
  Hash = std::move(h);
}

std::string TxMultsignBase::SignsOutsideSerialize() {
  std::string out;
  for (const auto& m : MultVins) out.append(utils::Uint64ToBytes(m.Sign.size())).append(m.Sign);
  return out;
}

void TxMultsignBase::CountTxHistory(uint64_t height, const TxContext& ctx) {
  const auto& ks = ServicesOf(ctx).Keystore;
  const auto& add = ServicesOf(ctx).BalanceHistoryAdd;
  if (!ks || !add) return;
  go_protos::HistoryItem in;
  in.IsIn = true;
  in.Type = Type;
  in.Txid = Hash;
  in.Height = height;
  for (const auto& v : Vout) {
    if (ks->FindAddress(v.Address)) in.OutAddr.push_back(v.Address.Bytes());
  }
  if (!in.OutAddr.empty()) (void)add(std::move(in));
}

Status Tx_Multsign_Addr::CheckSign(const TxContext&) {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (Gas > kMaxTxAmount) return std::unexpected(cfg::ERROR_params_fail);
  auto msg = GetWaitSign(0);
  if (!msg) return std::unexpected(cfg::ERROR_sign_fail);
  if (cfg::Settings().Wallet_print_serialize_hex) Log().Info("sign serialize:{}", utils::HexEncode(*msg));
  if (!VerifyChainSign(Vin[0].Puk, *msg, Vin[0].Sign)) return std::unexpected(cfg::ERROR_sign_fail);
  std::vector<std::string> puks;
  puks.reserve(MultVins.size());
  for (const auto& m : MultVins) puks.push_back(m.Puk);
  if (MultAddressOf(mergePublicKeys(RandNum, puks)) != MultAddress) return std::unexpected(cfg::ERROR_tx_check_fail);
  if (!SumAmounts(Gas, Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

// What the checks refuse moves nothing, should a block carry it anyway.
TxItemCountMap Tx_Multsign_Addr::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (SumAmounts(Gas, Vout)) MsChargeSender(*this, m, Gas);
  return m;
}

Status Tx_Multsign_Pay::CheckSign(const TxContext& ctx) { return MsCheckMembers(ctx.Stores, *this, false); }
Status Tx_Multsign_Pay::CheckLockHeight(uint64_t height, const TxContext& ctx) {
  return MsCheckLockHeight(*this, height, ctx);
}

TxItemCountMap Tx_Multsign_Pay::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  auto total = SumAmounts(Gas, Vout);
  if (!total) return m;
  for (const auto& v : Vout) {
    auto& e = m.AddItems[v.Address.Bytes()][v.FrozenHeight];
    e = static_cast<int64_t>(static_cast<uint64_t>(e) + v.Value);
  }
  MsChargeSender(*this, m, *total);
  return m;
}

Status NameActionAllowed(const db::Stores& stores, const Tx_Multsign_Name& tx, uint64_t height) {
  return MsNameRule(tx, name::FindNameToNet(stores, tx.Account), height);
}

Status Tx_Multsign_Name::CheckSign(const TxContext& ctx) {
  if (auto s = MsCheckMembers(ctx.Stores, *this, true); !s) return s;
  return NameActionAllowed(ctx.Stores, *this, MsCheckHeight(ctx));
}

// The pool skips the signature check of a block's transaction it admitted,
// and the stored record may have changed since: packing and the block's
// import ask again here.
bool Tx_Multsign_Name::CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext& ctx) {
  auto s = NameActionAllowed(ctx.Stores, *this, MsCheckHeight(ctx));
  if (!s) Log().Warn("name action {} refused: {}", utils::HexEncode(Hash), s.error().message());
  return s.has_value();
}
Status Tx_Multsign_Name::CheckLockHeight(uint64_t height, const TxContext& ctx) {
  return MsCheckLockHeight(*this, height, ctx);
}

TxItemCountMap Tx_Multsign_Name::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  auto total = SumAmounts(Gas, Vout);
  if (!total) return m;
  // The deposit of a registration stays with the name record.
  MsChargeSender(*this, m, NameActionType == 1 ? *total : Gas);
  return m;
}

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

void LedgerSteps::CountMultTx(BalanceManager& bm, const BlockHeadVO& bhvo) { mining::CountMultTx(bm, bhvo); }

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
  auto r = stores.main->Get(MsSetKey(a));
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
  if (auto s = MsNameRule(tx, stored, height); !s) {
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
        MsDeleteRequest(stores, p->GetHash());
        break;
      case cfg::Wallet_tx_type_multsign_name:
        if (auto* t = dynamic_cast<Tx_Multsign_Name*>(p.get())) MsCountName(bm, *t, bhvo.BH.Height);
        MsDeleteRequest(stores, p->GetHash());
        break;
      default:
        break;
    }
  }
}

}  // namespace zelb_chain::mining
