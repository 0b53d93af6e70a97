// Multi-signature sets and the rules of classes 44, 45 and 46 (the name
// rule of 46 against the name registry below the model).
#include "zelb_chain/mining/tx/multsign.h"

#include "zelb_chain/mining/tx/role_chain.h"

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// Books the sender's side of a transaction: its nonce and a charge against the entry at frozen
// height 0. The subtraction runs in uint64_t because it wraps there, while signed overflow would
// be undefined; an entry of 30 charged 35 becomes -5. A transaction without inputs books nothing.
void MsChargeSender(TxBase& tx, TxItemCountMap& m, uint64_t amount) {
  if (tx.Vin.empty()) return;
  const std::string& sender = tx.Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = tx.Vin[0].Nonce;
  auto& own = m.AddItems[sender][0];
  own = static_cast<int64_t>(static_cast<uint64_t>(own) - amount);
}

// The checks judge at the counted chain's height, where the stored records
// stand; counting judges at the block's own height, never lower, so a name
// the checks find run out has run out there too.
uint64_t MsCheckHeight(const TxContext& ctx) {
  const RoleChain& r = RolesOf(ctx);
  // Calling an empty std::function throws, so an unset height is answered with 0 here.
  return r.CurrentHeight ? r.CurrentHeight() : 0;
}

// The lock height itself still passes: LockHeight 100 is accepted at height 100 and refused at
// 101. A refusal also writes to the main store, so this check has a side effect.
Status MsCheckLockHeight(TxMultsignBase& tx, uint64_t height, const TxContext& ctx) {
  if (tx.LockHeight >= height) return {};
  // A run-out request is dropped from the chain's cache of requests.
  DeleteMultRequest(ctx.Stores, tx.Hash);
  return std::unexpected(cfg::ERROR_tx_lockheight);
}

}  // namespace

std::string MultSetKey(const AddressCoin& a) {
  std::string key(cfg::DBKEY_multsign_set);
  key.append(a.Bytes());
  return key;
}

void DeleteMultRequest(const db::Stores& stores, std::string_view txid) {
  if (stores.main) (void)stores.main->Del({MultRequestKey(txid)});
}

// The cheap shape and key comparisons come before any signature is verified. The members' keys are
// taken from the stored set, never from the transaction alone, so a set must have been saved for
// MultAddress before classes 45 and 46 can pass.
Status CheckMultMembers(const db::Stores& stores, TxMultsignBase& tx, bool infoOnPass) {
  if (tx.Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (tx.Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (tx.Gas > kMaxTxAmount) return std::unexpected(cfg::ERROR_params_fail);
  auto set = GetMultsignAddrSet(stores, tx.MultAddress);
  if (!set) return std::unexpected(cfg::ERROR_tx_multaddr_not_found);
  // Ties the sender to the set from both sides: its key must be the hash merged from the stored
  // number and keys, and that key must lead to MultAddress.
  if (tx.Vin[0].Puk != mergePublicKeys(*set) || tx.Vin[0].GetPukToAddr() != tx.MultAddress) {
    return std::unexpected(cfg::ERROR_tx_check_fail);
  }
  if (tx.MultVins.size() != set->Puks.size()) return std::unexpected(cfg::ERROR_tx_check_fail);
  // Position matters as well as membership: input i must carry the set's key i, since i is also
  // the index that member signs.
  for (size_t i = 0; i < set->Puks.size(); ++i) {
    if (tx.MultVins[i].Puk != set->Puks[i]) return std::unexpected(cfg::ERROR_tx_check_fail);
  }
  const uint64_t n = tx.MultVins.size();
  uint64_t pass = 0;
  // Every member signs the same bytes but for the index at the end.
  auto msg = tx.GetWaitSign(0);
  if (!msg) return std::unexpected(cfg::ERROR_sign_fail);
  // The index fills the last 8 bytes of the message, so it is serialised once and only those bytes
  // are rewritten for each member. A signature made for index 0 therefore does not verify as index
  // 1. The message must be at least 8 bytes long.
  const size_t at = msg->size() - 8;
  for (uint64_t i = 0; i < n; ++i) {
    msg->replace(at, 8, utils::Uint64ToBytes(i));
    if (cfg::Settings().Wallet_print_serialize_hex) Log().Info("sign serialize:{}", utils::HexEncode(*msg));
    const Vin& m = tx.MultVins[i];
    // A missing or failing signature is not counted but does not end the check, so members may
    // still be unsigned once enough others have signed.
    if (!m.Sign.empty() && VerifyChainSign(m.Puk, *msg, m.Sign)) ++pass;
  }
  const std::string id = utils::HexEncode(tx.Hash);
  if (pass < MultSignThreshold(n)) {
    Log().Warn("Check Mult-Signature: {} Total:{} Pass:{}", id, n, pass);
    return std::unexpected(cfg::ERROR_check_sign_not_pass);
  }
  // The flag chooses only the log level of a pass; the result is the same.
  if (infoOnPass) {
    Log().Info("Check Mult-Signature: {} Total:{} Pass:{}", id, n, pass);
  } else {
    Log().Warn("Check Mult-Signature: {} Total:{} Pass:{}", id, n, pass);
  }
  // The same test opens CountTxItemsNew of these classes, so amounts refused here book nothing
  // there either.
  if (!SumAmounts(tx.Gas, tx.Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

// Key order is part of the hash: the same keys in another order give another merged key and so
// another address.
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
  // Without a main store no address has a set, and CheckMultMembers then ends with
  // ERROR_tx_multaddr_not_found.
  if (!stores.main) return {{}, false};
  auto r = stores.main->Get(MultSetKey(a));
  if (!r || !*r || (*r)->empty()) return {{}, false};
  return {std::move(**r), true};
}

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

std::optional<MultsignSet> GetMultsignAddrSet(const db::Stores& stores, const AddressCoin& a) {
  auto [bs, found] = ExistMultsignAddrSet(stores, a);
  if (!found) return std::nullopt;
  return ParseMultsignSet(bs);
}

void SaveMultsignAddrSet(const db::Stores& stores, const MultsignSet& set) {
  if (!stores.main) return;
  // Empty strings are left unset in the record instead of being written as empty fields; the
  // getters in ParseMultsignSet read them back as empty.
  auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); };
  go_protos::MultsignSet rec;
  rec.MultAddress = opt(set.MultAddress.Bytes());
  rec.Puks = set.Puks;
  rec.RandNum = opt(set.RandNum);
  rec.Name = opt(set.Name);
  (void)stores.main->Set(MultSetKey(set.MultAddress), rec.Marshal());
}

// Integer division rounds down before the 1 is added: 3 members need 3 signatures, 4 need 3, 5
// need 4. For n = 0 the result is 1, so an empty set can never pass.
uint64_t MultSignThreshold(uint64_t n) { return n * 2 / 3 + 1; }

std::string MultRequestKey(std::string_view txid) {
  std::string key(cfg::DBKEY_multsign_request_tx);
  key.append(txid);
  return key;
}

Status NameActionRule(const Tx_Multsign_Name& tx, const std::optional<name::Nameinfo>& stored, uint64_t height) {
  switch (tx.NameActionType) {
    case 1:
      // A live record refuses the registration whoever owns it, even the sender itself.
      if (stored && !stored->CheckIsOvertime(height)) return std::unexpected(kErrNameTaken);
      return {};
    case 2:
    case 3:
    case 4:
    case 5:
      // Height plays no part here: the owner of a record that has run out may still act on it as
      // long as the record is stored.
      if (!stored || stored->Owner != tx.MultAddress) return std::unexpected(kErrNameNotOwner);
      return {};
    default:
      return {};
  }
}

Status NameActionAllowed(const db::Stores& stores, const Tx_Multsign_Name& tx, uint64_t height) {
  return NameActionRule(tx, name::FindNameToNet(stores, tx.Account), height);
}

// ---- the classes

void TxMultsignBase::BuildHash() {
  // A hash already present is kept, so fields changed afterwards reach it only once Hash is
  // cleared. The result is 8 bytes of class followed by the 32-byte digest, 40 bytes in all.
  if (!Hash.empty()) return;
  std::string h = utils::Uint64ToBytes(FixedClass());
  h.append(utils::Hash_SHA3_256(Serialize()));
  Hash = std::move(h);
}

std::string TxMultsignBase::SignsOutsideSerialize() {
  std::string out;
  // Each signature is preceded by its length in 8 bytes, which keeps the boundaries distinct: "ab"
  // and "" give other bytes than "a" and "b". An unsigned member still adds its 8 bytes.
  for (const auto& m : MultVins) out.append(utils::Uint64ToBytes(m.Sign.size())).append(m.Sign);
  return out;
}

void TxMultsignBase::CountTxHistory(uint64_t height, const TxContext& ctx) {
  const auto& ks = ServicesOf(ctx).Keystore;
  const auto& add = ServicesOf(ctx).BalanceHistoryAdd;
  // History needs both the key store, to recognise this node's addresses, and the sink for the
  // item; lacking either, nothing is recorded.
  if (!ks || !add) return;
  go_protos::HistoryItem in;
  in.IsIn = true;
  in.Type = Type;
  in.Txid = Hash;
  in.Height = height;
  for (const auto& v : Vout) {
    // Only outputs to addresses in the key store are listed, one entry per output, so an address
    // paid twice appears twice. A transaction paying none of them leaves no item.
    if (ks->FindAddress(v.Address)) in.OutAddr.push_back(v.Address.Bytes());
  }
  if (!in.OutAddr.empty()) (void)add(std::move(in));
}

// The set is not looked up in the store: this transaction brings it. The sender signs as an
// ordinary single input, and the members contribute their keys.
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
  // Recomputes the address from RandNum and the keys in their given order, so a changed number,
  // key or order no longer matches MultAddress.
  if (MultAddressOf(mergePublicKeys(RandNum, puks)) != MultAddress) return std::unexpected(cfg::ERROR_tx_check_fail);
  if (!SumAmounts(Gas, Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

// What the checks refuse moves nothing, should a block carry it anyway.
TxItemCountMap Tx_Multsign_Addr::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // Only Gas is charged and no output is credited.
  if (SumAmounts(Gas, Vout)) MsChargeSender(*this, m, Gas);
  return m;
}

Status Tx_Multsign_Pay::CheckSign(const TxContext& ctx) { return CheckMultMembers(ctx.Stores, *this, false); }
Status Tx_Multsign_Pay::CheckLockHeight(uint64_t height, const TxContext& ctx) {
  return MsCheckLockHeight(*this, height, ctx);
}

TxItemCountMap Tx_Multsign_Pay::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  auto total = SumAmounts(Gas, Vout);
  if (!total) return m;
  // Outputs are added up per address and frozen height, so repeated ones accumulate. With Gas 5
  // and a single output of 30 back to the sender at frozen height 0, the entry goes to 30 and, if
  // the total is 35, ends at -5.
  for (const auto& v : Vout) {
    auto& e = m.AddItems[v.Address.Bytes()][v.FrozenHeight];
    e = static_cast<int64_t>(static_cast<uint64_t>(e) + v.Value);
  }
  MsChargeSender(*this, m, *total);
  return m;
}

Status Tx_Multsign_Name::CheckSign(const TxContext& ctx) {
  // The members are checked first, so the name record is read only for a transaction whose
  // signatures reached the threshold.
  if (auto s = CheckMultMembers(ctx.Stores, *this, true); !s) return s;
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
  // An empty map leaves out the sender's nonce too, not just the amounts.
  if (!total) return m;
  // The deposit of a registration stays with the name record.
  MsChargeSender(*this, m, NameActionType == 1 ? *total : Gas);
  return m;
}

}  // namespace zelb_chain::mining
