/*
 * Builds, checks, counts and stores the transaction that pays out a block's reward. The total
 * AllReward travels as eight extra bytes behind the base bytes, both in the serialization the id
 * is made from and in the bytes to sign, so changing it alters the id and breaks the signature.
 * CheckSign has to hand the same eight bytes to VerifyInputs. The bloom takes another path: it is
 * kept in the main store under the transaction's hash, so BuildHash must run before GetBloom or
 * SetBloom.
 */
#include "zelb_chain/mining/tx/tx_reward.h"

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/protos/go_protos/tx_reward.pb.h"

namespace zelb_chain::mining {
namespace {
namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

std::string RewardBloomKey(std::string_view hash) {
  std::string key(cfg::DBKEY_tx_bloom);
  key.append(hash);
  return key;
}
}  // namespace

go_protos::TxBase ProtoBaseShort(const TxBase& tx) {
  go_protos::TxBase p = tx.ToProtoBase();
  // Clears a copy: the transaction itself keeps its domains and its GasUsed.
  for (auto& v : p.Vout) {
    v.Domain.reset();
    v.DomainType = 0;
  }
  p.GasUsed = 0;
  return p;
}

std::string Tx_reward::Serialize() { return TxBase::Serialize() + utils::Uint64ToBytes(AllReward); }

void Tx_reward::BuildHash() {
  // A hash that is already set stays, even if fields change afterwards.
  if (Hash.empty()) BuildHashOf(Serialize());
}

std::optional<std::string> Tx_reward::GetWaitSign(uint64_t i) {
  auto b = GetSignSerialize(std::nullopt, i);
  // Must append exactly what CheckSign passes to VerifyInputs, or no signature made here verifies.
  if (b) b->append(utils::Uint64ToBytes(AllReward));
  return b;
}

Status Tx_reward::CheckSign(const TxContext&) {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  // A reward must carry nonce 0; CountTxItemsNew accordingly sets no nonce.
  if (!Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (auto s = VerifyInputs(utils::Uint64ToBytes(AllReward)); !s) return s;
  if (!SumAmounts(Gas, Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

// A sum that cannot be formed reports the largest value, not a small wrapped one.
uint64_t Tx_reward::GetSpend() { return SumAmounts(Gas, Vout, UINT64_MAX).value_or(UINT64_MAX); }

TxItemCountMap Tx_reward::CountTxItemsNew(uint64_t height) {
  TxItemCountMap m;
  // Rewards reach the balances once, with the first block; later blocks'
  // rewards are distributed by the ledger. Outputs the check refuses move
  // nothing.
  if (height != 1 || !SumAmounts(Gas, Vout)) return m;
  for (const auto& v : Vout) m.AddItems[v.Address.Bytes()][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  return m;
}

std::string Tx_reward::GetVOJSON() {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO(w);
  w.Key("AllReward").Uint(AllReward);
  w.EndObject();
  return w.Take();
}

Result<std::string> Tx_reward::Proto() {
  go_protos::TxReward rec;
  rec.TxBase = ProtoBaseShort(*this);
  rec.AllReward = AllReward;
  return rec.Marshal();
}

void Tx_reward::CountTxHistory(uint64_t height, const TxContext& ctx) {
  go_protos::HistoryItem in;
  in.IsIn = true;
  in.Type = Type;
  in.Txid = Hash;
  in.Height = height;
  const TxServices& s = ServicesOf(ctx);
  const auto& ks = s.Keystore;
  for (const auto& v : Vout) {
    if (ks && ks->FindAddress(v.Address)) in.OutAddr.push_back(v.Address.Bytes());
  }
  // Without a keystore, or when no output pays one of its addresses, no history is written.
  if (!in.OutAddr.empty() && s.BalanceHistoryAdd) (void)s.BalanceHistoryAdd(std::move(in));
}

std::string Tx_reward::GetBloom(const db::Stores& stores) {
  if (stores.main == nullptr) return {};
  auto r = stores.main->Get(RewardBloomKey(Hash));
  // A failed read and a missing bloom look alike to the caller: both give an empty string.
  if (!r || !*r) return {};
  return **r;
}

void Tx_reward::SetBloom(const db::Stores& stores, std::string bloom) {
  if (stores.main == nullptr) return;
  if (auto s = stores.main->Save(RewardBloomKey(Hash), std::move(bloom)); !s) {
    Log().Error("chain store write failed: {}", s.error().message());
  }
}

}  // namespace zelb_chain::mining
