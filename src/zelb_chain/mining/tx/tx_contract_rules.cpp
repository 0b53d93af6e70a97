// The contract class's rules that read nothing above the model: its
// signature check, its balance changes, its repeats among other contract
// transactions (on the chain's contract machine) and the proxy test of its
// calls. Its pre-execution is the ledger's (ledger/contract_run.cpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/codec.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/tx/count_refusal.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

std::string ContractKey(std::string_view prefix, std::string_view rest) {
  std::string k(prefix);
  k.append(rest);
  return k;
}

}  // namespace

bool Tx_Contract::IsOwnProxyCall(const db::Stores& stores) const {
  if (ContractClass != cfg::CLOUD_STORAGE_PROXY_CONTRACT || IsCreate() || Vin.empty() || Vout.empty()) return false;
  if (stores.main == nullptr) return false;
  auto r = stores.main->HGet(ContractKey(cfg::DBKEY_SPECIAL_CONTRACT, Vin[0].GetPukToAddr().Bytes()),
                             utils::Uint64ToBytes(cfg::CLOUD_STORAGE_PROXY_CONTRACT));
  if (!r) {
    // Counting on this thread is refused: the call's charges hang on it.
    if (r.error() != db::leveldb::ErrNotFound && r.error() != db::leveldb::errKeySize) RefuseCount(r.error());
    return false;
  }
  return r->has_value() && **r == Vout[0].Address.Bytes();
}

Status Tx_Contract::CheckSign(const TxContext& ctx) {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero() && !IsOwnProxyCall(ctx.Stores)) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total > cfg::Mining_pay_vout_max) return std::unexpected(cfg::ERROR_pay_vout_too_much);
  if (auto s = VerifyInputs(OwnSignBytes()); !s) return s;
  if (!ChargedGas()) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

TxItemCountMap Tx_Contract::CountTxItemsNew(uint64_t height) { return CountTxItemsIn(height, {}); }

TxItemCountMap Tx_Contract::CountTxItemsIn(uint64_t, const db::Stores& stores) {
  TxItemCountMap m;
  // What the check refuses moves nothing, should a block carry it anyway.
  auto cost = ChargedGas();
  if (Vin.empty() || !cost || IsOwnProxyCall(stores)) return m;
  const std::string& sender = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = Vin[0].Nonce;
  m.AddItems[sender][0] = -static_cast<int64_t>(*cost);
  return m;
}

bool Tx_Contract::CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext& ctx) {
  if (Vin.empty() || Vout.empty()) return true;
  const std::string& sender = Vin[0].GetPukToAddr().Bytes();
  ContractMachine* m = ctx.Machine;
  std::optional<VotePayload> own;
  db::BigInt removed = 0;
  for (const auto& item : list) {
    auto* other = dynamic_cast<Tx_Contract*>(item.get());
    if (!other || other->Vin.empty()) continue;
    const std::string& otherSender = other->Vin[0].GetPukToAddr().Bytes();
    if (otherSender == sender && other->Vin[0].Nonce == Vin[0].Nonce) return false;
    if (!m || other->Vout.empty() || otherSender != sender || !m->IsRewardContract(other->Vout[0].Address)) continue;
    if (!own) own = m->UnpackPayloadV1(Payload);
    VotePayload theirs = m->UnpackPayloadForCheck(other->Payload);
    if (own->Kind != 0 && own->Add) {
      if (theirs.Kind != 0) return false;
    } else if (!own->Add && (own->Kind == 1 || own->Kind == 3)) {
      if (theirs.Kind == own->Kind) return false;
    } else if (!own->Add && own->Kind == 2) {
      removed += theirs.Amount;
      auto lights = m->GetLightList({Vin[0].GetPukToAddr()});
      uint64_t vote = lights.empty() ? 0 : lights[0].Vote;
      if (removed > vote) return false;
    }
  }
  return true;
}

}  // namespace zelb_chain::mining
