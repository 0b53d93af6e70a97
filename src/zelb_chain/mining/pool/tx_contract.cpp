// The contract class's hooks and the node's builder of contract
// transactions; its checks, balance changes and repeats are the model's
// (tx/tx_contract_rules.cpp), its pre-execution the ledger's
// (ledger/contract_run.cpp).
#include "zelb_chain/mining/pool/tx_contract.h"

#include <chrono>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/v2/config/check_hash.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/vm/opcodes/opcodes.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/contract_run.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

}  // namespace

// Both hooks accept any transaction and cast it themselves. For one that is not a contract
// transaction, PreExecNew returns an error while ContractAction answers "create". The lambdas
// capture nothing, so they depend on no object's lifetime.
void InstallContractServices(TxServices& s) {
  s.PreExecNew = [](TxItr& tx, const TxContext& ctx) -> Result<uint64_t> {
    auto* c = dynamic_cast<Tx_Contract*>(&tx);
    if (!c) return std::unexpected(cfg::ERROR_tx_check_fail);
    return c->PreExecNew(ctx);
  };
  s.ContractAction = [](TxItr& tx) -> std::string {
    auto* c = dynamic_cast<Tx_Contract*>(&tx);
    return c ? c->Action : std::string("create");
  };
}

// Builds, signs and pre-executes one contract transaction, then hands it to the ledger. Without a
// contract address it is a creation at a derived address, with one a call to that address.
// AddLockTx comes last, so a build that fails at any step never reaches it.
Result<std::shared_ptr<Tx_Contract>> CreateTxContractNew(const ContractBuildEnv& env, const AddressCoin& src,
                                                        const std::optional<AddressCoin>& contract, uint64_t amount,
                                                        uint64_t gas, uint64_t frozenHeight, std::string_view pwd,
                                                        std::string_view comment, std::string_view source,
                                                        uint64_t contractClass, uint64_t gasPrice,
                                                        std::string_view abi) {
  if (!env.Ledger || !env.Keystore) return std::unexpected(cfg::ERROR_params_fail);
  const TxContext& ctx = env.Tx ? *env.Tx : NoTxContext();
  // The comment is read as hex text, and its decoded bytes become the payload.
  std::string payload = comment.empty() ? std::string() : evm::common::Hex2Bytes(comment);
  std::string zipSource, zipAbi;
  if (!source.empty()) {
    auto z = evm::common::ZipBytes(source);
    if (!z) return std::unexpected(z.error());
    zipSource = std::move(*z);
  }
  if (!abi.empty()) {
    auto z = evm::common::ZipBytes(abi);
    if (!z) return std::unexpected(z.error());
    zipAbi = std::move(*z);
  }
  const uint64_t height = env.CurrentHeight ? env.CurrentHeight() : 0;
  auto [total, item] = env.Ledger->BuildPayVinNew(src, amount + gas);
  // A single item has to cover the amount and the gas together, as the transaction is built with
  // one input.
  if (total < amount + gas || !item.Addr) return std::unexpected(cfg::ERROR_not_enough);
  auto puk = env.Keystore->GetPukByAddr(*item.Addr);
  if (!puk) return std::unexpected(cfg::ERROR_public_key_not_exist);
  // Fixed before the loop, because a new contract's address is derived from it; all tries below
  // share this nonce and target.
  BigNonce nonce = env.Ledger->FindNonce(*item.Addr) + 1;
  AddressCoin target;
  std::string action;
  if (!contract) {
    // Address and nonce together seed the new address, so the same sender's next creation lands
    // elsewhere. When src is empty, the address the ledger chose to pay stands in for it.
    std::string seed = src.Bytes().empty() ? item.Addr->Bytes() : src.Bytes();
    seed.append(NonceBytes(nonce));
    target = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), seed);
    action = "create";
  } else {
    target = *contract;
    action = "call";
  }
  auto keys = env.Keystore->GetKeyByPuk(*puk, pwd);
  if (!keys) return std::unexpected(keys.error());
  std::shared_ptr<Tx_Contract> tx;
  // Looks for an id that is not stored yet. Each try raises the lock height by one, from height +
  // Wallet_tx_lockHeight up to 9,999 above that, and needs its own signature and id. A fresh
  // object carries over neither from the try before.
  for (uint64_t i = 0; i < 10'000; ++i) {
    auto t = std::make_shared<Tx_Contract>();
    mining::Vin vin;
    vin.Puk = *puk;
    vin.Nonce = nonce;
    t->Vin_total = 1;
    t->Vin.push_back(std::move(vin));
    mining::Vout vout;
    vout.Value = amount;
    vout.Address = target;
    vout.FrozenHeight = frozenHeight;
    t->Vout_total = 1;
    t->Vout.push_back(std::move(vout));
    t->Gas = gas;
    t->LockHeight = height + cfg::Wallet_tx_lockHeight + i;
    t->Payload = payload;
    t->Action = action;
    t->GzipSource = zipSource;
    t->GzipAbi = zipAbi;
    t->ContractClass = contractClass;
    t->GasPrice = gasPrice;
    // Signing waits until the fields above are filled in, and the id is built only once the
    // signature is in place.
    auto sig = t->GetSign(keys->prk, 0);
    if (!sig) return std::unexpected(cfg::ERROR_get_sign_data_fail);
    t->Vin[0].Sign = std::move(*sig);
    t->BuildHash();
    if (!t->CheckHashExist(env.Ledger->Stores())) {
      tx = std::move(t);
      break;
    }
  }
  // Every lock height gave an id that is stored already.
  if (!tx) return std::unexpected(cfg::ERROR_tx_check_fail);
  auto used = tx->PreExecNew(ctx);
  if (!used) {
    Log().Error("预执行失败{} {}", utils::HexEncode(tx->Hash), used.error().message());
    return std::unexpected(used.error());
  }
  // The signature and the id were made before this value was known, so neither may depend on it.
  tx->GasUsed = *used;
  env.Ledger->AddLockTx(tx);
  return tx;
}

}  // namespace zelb_chain::mining
