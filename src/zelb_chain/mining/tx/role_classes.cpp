// The deposit and vote classes' checks, repeats, balance changes and
// history; what the checks read of the ledger they ask its role tables.
#include <algorithm>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/role_chain.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// Inclusive upper bound of Rate on a type 1 vote: 100 passes, 101 is refused. Types 2 and 3 have
// to carry 0.
constexpr uint16_t kRateMax = 100;


// One payer, one output that is not zero.
Status Structural(const TxBase& tx) {
  // The CheckSign methods below call this first and then read Vin[0] and Vout[0] without testing
  // sizes again; moved later, it would let them index an empty list.
  if (tx.Vin.size() != 1) return Fail(cfg::ERROR_pay_vin_too_much);
  if (tx.Vin[0].Nonce.is_zero()) return Fail(cfg::ERROR_pay_nonce_is_nil);
  // A second output would be credited beside the one the checks look at.
  if (tx.Vout_total != 1 || tx.Vout.size() != 1) return Fail(cfg::ERROR_pay_vout_too_much);
  if (tx.Vout[0].Value == 0) return Fail(cfg::ERROR_amount_zero);
  if (!SumAmounts(tx.Gas, tx.Vout)) return Fail(cfg::ERROR_params_fail);
  return {};
}

uint64_t Height(const TxContext& ctx) {
  const RoleChain& r = RolesOf(ctx);
  return r.CurrentHeight ? r.CurrentHeight() : 0;
}

// The last vote operation of a is less than the waiting time ago.
bool TooSoon(const TxContext& ctx, const RoleTables& l, const AddressCoin& a) {
  auto last = l.LastVoteOp(a.Bytes());
  // An address with no recorded vote operation passes. With a last operation at height 500 and an
  // interval of, say, 100, height 599 is still too soon and 600 is not.
  return last && Height(ctx) - *last < cfg::CancelVote_Interval;
}

// Address bytes as a list of decimal byte values, "[73 77 ...]".
std::string ByteList(const std::string& b) {
  std::string out = "[";
  for (size_t k = 0; k < b.size(); ++k) {
    if (k) out.push_back(' ');
    // The cast keeps bytes from 0x80 up positive where char is signed: 0xff prints as 255 and not
    // as -1.
    out += std::to_string(static_cast<uint8_t>(b[k]));
  }
  return out + "]";
}

// Payer charged gas + the first output at frozen height 0, with its nonce.
// What the checks refuse moves nothing, should a block carry it anyway.
TxItemCountMap ChargeSender(const TxBase& tx) {
  TxItemCountMap m;
  if (tx.Vin.empty() || !SumAmounts(tx.Gas, tx.Vout)) return m;
  const std::string& sender = tx.Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = tx.Vin[0].Nonce;
  // Gas 10 and a first output of 100 book -110. The addition cannot wrap, because SumAmounts has
  // already added the same numbers without overflow.
  m.AddItems[sender][0] = -static_cast<int64_t>(tx.Gas + (tx.Vout.empty() ? 0 : tx.Vout[0].Value));
  return m;
}

// Every output credited, the payer charged gas.
TxItemCountMap CreditOutputs(const TxBase& tx) {
  TxItemCountMap m;
  if (!SumAmounts(tx.Gas, tx.Vout)) return m;
  // Adds rather than assigns, since several outputs may share an address and frozen height.
  for (const auto& v : tx.Vout) m.AddItems[v.Address.Bytes()][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  if (tx.Vin.empty()) return m;
  const std::string& sender = tx.Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = tx.Vin[0].Nonce;
  // The slot may already hold a credit when the payer is also a receiver: an output of 100 at
  // frozen height 0 and gas 10 leave 90. Otherwise it starts at 0 and ends at -10.
  auto& own = m.AddItems[sender][0];
  // Unsigned subtraction wraps by rule, where an overflowing signed one would be undefined
  // behaviour.
  own = static_cast<int64_t>(static_cast<uint64_t>(own) - tx.Gas);
  return m;
}

void AddOnce(std::vector<std::string>& list, const std::string& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

// A deposit paid by the node: output 0 only.
void HistoryOut(const TxBase& tx, uint64_t height, const TxContext& ctx) {
  const auto& ks = ServicesOf(ctx).Keystore;
  const auto& add = ServicesOf(ctx).BalanceHistoryAdd;
  if (!ks || !add) return;
  go_protos::HistoryItem item;
  item.IsIn = false;
  item.Type = tx.Type;
  item.Txid = tx.Hash;
  item.Height = height;
  for (const auto& v : tx.Vin) {
    // Keys the keystore does not know are left out; if none is known, the node paid nothing here
    // and no entry is written.
    if (auto info = ks->FindPuk(v.Puk)) AddOnce(item.InAddr, info->Addr.Bytes());
  }
  if (item.InAddr.empty()) return;
  if (!tx.Vout.empty()) {
    item.OutAddr.push_back(tx.Vout[0].Address.Bytes());
    item.Value = tx.Vout[0].Value;
  }
  (void)add(std::move(item));
}

// A deposit paid back to the node.
void HistoryIn(const TxBase& tx, uint64_t height, const TxContext& ctx) {
  const auto& ks = ServicesOf(ctx).Keystore;
  const auto& add = ServicesOf(ctx).BalanceHistoryAdd;
  if (!ks || !add) return;
  go_protos::HistoryItem item;
  item.IsIn = true;
  item.Type = tx.Type;
  item.Txid = tx.Hash;
  item.Height = height;
  for (const auto& v : tx.Vout) {
    if (!ks->FindAddress(v.Address)) continue;
    // The address is listed once but each of its outputs counts: 30 and 20 to one address give a
    // single OutAddr and Value 50.
    AddOnce(item.OutAddr, v.Address.Bytes());
    item.Value += v.Value;
  }
  if (item.OutAddr.empty()) return;
  for (const auto& v : tx.Vin) {
    auto info = ks->FindPuk(v.Puk);
    // A payer unknown to the keystore keeps its place as an empty string, so InAddr has one entry
    // per input in the order of Vin.
    item.InAddr.push_back(info ? info->Addr.Bytes() : std::string());
  }
  (void)add(std::move(item));
}

// A type 2 vote asks with light false, because its voter must hold a light deposit already and
// would otherwise be refused for it.
bool HasRoleDeposit(const db::Stores& stores, const std::string& a, bool light) {
  return db::GetDepositCommunityAddr(stores, a) != 0 || db::GetDepositWitnessAddr(stores, a) != 0 ||
         (light && db::GetDepositLightAddr(stores, a) != 0);
}

}  // namespace

// The first match decides: 1 when findWitness accepts the address, 2 for a community deposit, 3
// for a light deposit, 4 for none of these. An address with both deposits counts as 2. Without a
// state store only the witness test can answer, and an address that fails it comes out as 4.
int AddrRole(const db::Stores& stores, const std::function<bool(const AddressCoin&)>& findWitness,
             const AddressCoin& a) {
  if (findWitness && findWitness(a)) return 1;
  if (stores.state && db::GetDepositCommunityAddr(stores, a.Bytes()) != 0) return 2;
  if (stores.state && db::GetDepositLightAddr(stores, a.Bytes()) != 0) return 3;
  return 4;
}

int RoleOf(const TxContext& ctx, const AddressCoin& a) {
  return AddrRole(ctx.Stores, RolesOf(ctx).HaveWitness, a);
}

// ---- 2

Status Tx_deposit_in::CheckSign(const TxContext&) {
  if (auto s = Structural(*this); !s) return s;
  if (Vout[0].Value != cfg::Mining_deposit) return Fail(cfg::ERROR_deposit_witness);
  return VerifyInputs(OwnSignBytes());
}

// True lets the transaction stand beside those in list, false reports a conflict; the other
// classes' versions answer the same way.
bool Tx_deposit_in::CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext& ctx) {
  if (Vout.empty()) return false;
  for (const auto& e : list) {
    if (e->Class() != cfg::Wallet_tx_type_deposit_in || e->GetVout().empty()) continue;
    const AddressCoin& to = e->GetVout()[0].Address;
    if (to == Vout[0].Address || db::GetDepositWitnessAddr(ctx.Stores, to.Bytes()) != 0) return false;
  }
  return true;
}

TxItemCountMap Tx_deposit_in::CountTxItemsNew(uint64_t height) {
  // At height 1 the deposit moves nothing: neither amount nor gas nor nonce enters the map.
  if (height == 1) return {};
  return ChargeSender(*this);
}

void Tx_deposit_in::CountTxHistory(uint64_t height, const TxContext& ctx) { HistoryOut(*this, height, ctx); }

// ---- 3

Status Tx_deposit_out::CheckSign(const TxContext& ctx) {
  if (auto s = Structural(*this); !s) return s;
  // An output to this node is also compared with the ledger's own record, where a missing ledger
  // counts as no deposit. The store look-up further down runs for every node.
  if (Vout[0].CheckIsSelf(ctx)) {
    const RoleTables* ledger = RolesOf(ctx).Ledger;
    auto own = ledger ? ledger->OwnDepositIn() : std::nullopt;
    if (!own) return Fail(cfg::ERROR_deposit_not_exist);
    if (*own != Vout[0].Value) return Fail(cfg::ERROR_deposit_witness);
  }
  // Only the key that paid a witness deposit takes it back, and all of it.
  const uint64_t deposit = db::GetDepositWitnessAddr(ctx.Stores, Vin[0].GetPukToAddr().Bytes());
  if (deposit == 0) return Fail(cfg::ERROR_deposit_not_exist);
  if (deposit != Vout[0].Value) return Fail(cfg::ERROR_deposit_witness);
  // CheckBase verifies the signature over the common fields alone, while the other three classes
  // here append OwnSignBytes(); a signer of this class has to leave such bytes out.
  return CheckBase();
}

bool Tx_deposit_out::CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext& ctx) {
  if (Vin.empty()) return false;
  const AddressCoin& self = Vin[0].GetPukToAddr();
  for (const auto& e : list) {
    if (e->Class() != cfg::Wallet_tx_type_deposit_out || e->GetVin().empty()) continue;
    const AddressCoin& from = e->GetVin()[0].GetPukToAddr();
    // A deposit goes back whole, so a second withdrawal by the same key would have nothing left to
    // take.
    if (from == self || db::GetDepositWitnessAddr(ctx.Stores, from.Bytes()) == 0) return false;
  }
  return true;
}

TxItemCountMap Tx_deposit_out::CountTxItemsNew(uint64_t) { return CreditOutputs(*this); }

void Tx_deposit_out::CountTxHistory(uint64_t height, const TxContext& ctx) { HistoryIn(*this, height, ctx); }

// ---- 7

Status Tx_vote_in::CheckSign(const TxContext& ctx) {
  if (auto s = Structural(*this); !s) return s;
  // Roles and ledger records below are looked up for the receiving address, not for the paying
  // key.
  const AddressCoin& self = Vout[0].Address;
  const AddressCoin target(Vote);
  const RoleTables* ledger = RolesOf(ctx).Ledger;
  // Type 1 lets an address of role 4 become a community node behind a witness, type 2 is a light
  // node's vote for a community node, and type 3 lets an address of role 4 become a light node. A
  // case that passes breaks out to the shared signature check.
  switch (VoteType) {
    case 1: {
      if (int role = RoleOf(ctx, self); role != 4) {
        Log().Error("The voting address is already another role {}", role);
        return Fail(cfg::ERROR_role_type);
      }
      if (int role = RoleOf(ctx, target); role != 1) {
        Log().Error("the voted address must be is witness,role {}", role);
        return Fail(cfg::ERROR_role_type);
      }
      if (Vout[0].Value != cfg::Mining_vote) return Fail(cfg::ERROR_vote_amount_error);
      if (Rate > kRateMax) return Fail(cfg::ERROR_rate_error);
      if (!ledger) return Fail(cfg::ERROR_tx_check_fail);
      // The count excludes this vote: were the limit 50, a count of 49 would admit the fiftieth
      // community and 50 would refuse.
      if (ledger->CommunityCount() >= static_cast<size_t>(cfg::Max_Community_Count)) {
        return Fail(kErrCommunityLimit);
      }
      break;
    }
    case 2: {
      if (Rate != 0) return Fail(cfg::ERROR_rate_error);
      const int role = RoleOf(ctx, self);
      if (role == 1 || role == 2) {
        Log().Error("The voting address is already another role {}", role);
        return Fail(cfg::ERROR_role_type);
      }
      if (role == 4) {
        Log().Error("Become a light node first, role {}", role);
        return Fail(cfg::ERROR_role_type);
      }
      if (int t = RoleOf(ctx, target); t != 2) {
        Log().Error("the voted address must be community nodes, role {}", t);
        return Fail(cfg::ERROR_role_type);
      }
      if (!ledger) return Fail(cfg::ERROR_tx_check_fail);
      // A light node that already votes may add to the same community but not pick a second one,
      // and skips the limit because it takes no new place. A first vote is measured against
      // Max_Light_Count, unless CommunityLights has no answer for the target.
      if (auto rec = ledger->LightVote(self.Bytes())) {
        if (rec->first != target) return Fail(kErrMultipleCommunities);
      } else if (auto lights = ledger->CommunityLights(target.Bytes());
                 lights && *lights >= static_cast<size_t>(cfg::Max_Light_Count)) {
        return Fail(kErrLightLimit);
      }
      break;
    }
    case 3: {
      if (Rate != 0) return Fail(cfg::ERROR_rate_error);
      // Becoming a light node names no community; the vote for one is a separate type 2
      // transaction.
      if (!Vote.empty()) return Fail(cfg::ERROR_deposit_light_vote);
      if (Vout[0].Value != cfg::Mining_light_min) return Fail(cfg::ERROR_vote_amount_error);
      const int role = RoleOf(ctx, self);
      if (role == 1 || role == 2) {
        Log().Error("The voting address is already another role, role {}", role);
        return Fail(cfg::ERROR_role_type);
      }
      if (role == 3) {
        Log().Error("It's already a light node, role {}", role);
        return Fail(cfg::ERROR_role_type);
      }
      break;
    }
    default:
      // Any other type would burn its amount into no deposit.
      return Fail(cfg::ERROR_role_type);
  }
  return VerifyInputs(OwnSignBytes());
}

bool Tx_vote_in::CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext& ctx) {
  if (Vout.empty()) return false;
  const std::string& self = Vout[0].Address.Bytes();
  if (VoteType == 1 || VoteType == 3) {
    if (HasRoleDeposit(ctx.Stores, self, true)) return false;
  } else if (VoteType == 2) {
    if (HasRoleDeposit(ctx.Stores, self, false)) return false;
    auto voted = db::GetVoteAddr(ctx.Stores, self);
    if (voted && *voted != Vote) return false;
  }
  for (const auto& e : list) {
    auto* other = dynamic_cast<Tx_vote_in*>(e.get());
    if (!other || other->Class() != cfg::Wallet_tx_type_vote_in || other->Vout.empty()) continue;
    if (other->Vout[0].Address.Bytes() != self) continue;
    if (VoteType == 1 || VoteType == 3) return false;
    // A type 2 vote passes beside a listed type 3 and beside type 2 votes for the same target.
    // Order matters: type 3 followed by type 2 is accepted, type 2 followed by type 3 is not.
    if (VoteType == 2 && (other->VoteType == 1 || (other->VoteType == 2 && other->Vote != Vote))) return false;
  }
  return true;
}

TxItemCountMap Tx_vote_in::CountTxItemsNew(uint64_t) { return ChargeSender(*this); }

void Tx_vote_in::CountTxHistory(uint64_t height, const TxContext& ctx) { HistoryOut(*this, height, ctx); }

// Writes the full record under the key that CheckHashExist tests, so Hash has to be built before.
// A failed write is logged and not reported to the caller.
void Tx_vote_in::SetVoteAddr(const db::Stores& stores, const AddressCoin&) {
  if (!stores.main) return;
  auto rec = Proto();
  if (!rec) return;
  std::string key(cfg::DBKEY_Block_tx);
  key.append(Hash);
  if (auto s = stores.main->Save(key, *rec); !s) Log().Error("chain store write failed: {}", s.error().message());
}

// ---- 8

Status Tx_vote_out::CheckSign(const TxContext& ctx) {
  if (auto s = Structural(*this); !s) return s;
  const AddressCoin& self = Vout[0].Address;
  // The signer withdraws only its own deposit or vote.
  if (Vin[0].GetPukToAddr() != self) return Fail(cfg::ERROR_tx_check_fail);
  // With other types refused here, the last else below can only mean type 3.
  if (VoteType < 1 || VoteType > 3) return Fail(cfg::ERROR_role_type);
  const RoleTables* ledger = RolesOf(ctx).Ledger;
  if (!ledger) return Fail(cfg::ERROR_tx_check_fail);
  const uint64_t value = Vout[0].Value;
  if (VoteType == 1) {
    auto rec = ledger->CommunityDeposit(self.Bytes());
    if (!rec) return Fail(cfg::ERROR_deposit_not_exist);
    if (*rec != value) return Fail(cfg::ERROR_vote_amount_error);
    // The amount came from the ledger; the role comes from the witness test and the store. An
    // address that is a witness reports 1 and is refused even with a community deposit on record.
    if (RoleOf(ctx, self) != 2) return Fail(cfg::ERROR_role_type);
    if (TooSoon(ctx, *ledger, self)) return Fail(cfg::ERROR_cancel_vote_too_often);
  } else if (VoteType == 2) {
    auto rec = ledger->LightVote(self.Bytes());
    if (!rec) return Fail(cfg::ERROR_vote_amount_error);
    if (TooSoon(ctx, *ledger, self)) return Fail(cfg::ERROR_cancel_vote_too_often);
    // A vote can be withdrawn in parts: with 500 voted, 200 passes and 501 fails. The waiting time
    // is tested first, so its error wins when both apply.
    if (rec->second < value) return Fail(cfg::ERROR_vote_amount_error);
  } else {
    // A light deposit goes back whole, names no community and has no waiting time.
    if (!Vote.empty()) return Fail(cfg::ERROR_deposit_light_vote);
    auto rec = ledger->LightDeposit(self.Bytes());
    if (!rec) return Fail(cfg::ERROR_deposit_not_exist);
    if (*rec != value) return Fail(cfg::ERROR_vote_amount_error);
  }
  return VerifyInputs(OwnSignBytes());
}

bool Tx_vote_out::CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext& ctx) {
  if (Vin.empty() || Vout.empty()) return false;
  const std::string& self = Vin[0].GetPukToAddr().Bytes();
  const uint64_t value = Vout[0].Value;
  if (VoteType == 1) {
    if (db::GetDepositCommunityAddr(ctx.Stores, self) == 0) return false;
  } else if (VoteType == 2) {
    const uint64_t v = db::GetDepositLightVoteValue(ctx.Stores, self, Vote);
    if (v == 0 || v < value) {
      Log().Info("验证不通过:{} {}", v, value);
      return false;
    }
  } else if (VoteType == 3) {
    if (db::GetDepositLightAddr(ctx.Stores, self) == 0) return false;
    Log().Info("{}", ByteList(self));
    // While any part of the vote is left the light deposit stays locked: the vote has to be
    // withdrawn by type 2 transactions first.
    if (auto voted = db::GetVoteAddr(ctx.Stores, self)) {
      const uint64_t v = db::GetDepositLightVoteValue(ctx.Stores, self, *voted);
      if (v != 0) {
        Log().Info("验证不通过:{} {}", v, value);
        return false;
      }
    }
  }
  uint64_t total = 0;
  for (const auto& e : list) {
    auto* other = dynamic_cast<Tx_vote_out*>(e.get());
    if (!other || other->Class() != cfg::Wallet_tx_type_vote_out || other->Vout.empty()) continue;
    if (other->Vout[0].Address.Bytes() != self) continue;
    if (VoteType != 2 || other->VoteType != 2) continue;
    const uint64_t before = total;
    total += value;
    const uint64_t v = db::GetDepositLightVoteValue(ctx.Stores, self, Vote);
    if (v < total) {
      Log().Info("验证不通过:{} {} {}", v, value, before);
      return false;
    }
  }
  return true;
}

TxItemCountMap Tx_vote_out::CountTxItemsNew(uint64_t) { return CreditOutputs(*this); }

void Tx_vote_out::CountTxHistory(uint64_t height, const TxContext& ctx) { HistoryIn(*this, height, ctx); }

}  // namespace zelb_chain::mining
