#include "zelb_chain/mining/token/tx_build.h"

#include "zelb_chain/mining/ledger/balance_manager.h"

namespace zelb_chain::mining {
namespace {
namespace cfg = zelb_chain::config;
}  // namespace

namespace internal {

Status SignWith(TxBase& t, const std::string& prk) {
  auto sig = t.GetSign(prk, 0);
  if (!sig) return Fail(cfg::ERROR_get_sign_data_fail);
  t.Vin[0].Sign = std::move(*sig);
  return {};
}

Result<Payer> PayFrom(const RoleBuildEnv& env, const AddressCoin& src, uint64_t need) {
  std::optional<AddressCoin> from;
  if (!src.Bytes().empty()) from = src;
  auto [total, item] = env.Ledger->BuildPayVinNew(from, need);
  if (total < need) return std::unexpected(cfg::ERROR_not_enough);
  if (!item.Addr || item.Addr->Bytes().empty()) return std::unexpected(cfg::ERROR_public_key_not_exist);
  auto puk = env.Keystore->GetPukByAddr(*item.Addr);
  if (!puk) return std::unexpected(cfg::ERROR_public_key_not_exist);
  Payer p;
  p.vin.Puk = *puk;
  p.vin.Nonce = env.Ledger->FindNonce(*item.Addr) + 1;
  p.addr = *item.Addr;
  return p;
}

}  // namespace internal

}  // namespace zelb_chain::mining
