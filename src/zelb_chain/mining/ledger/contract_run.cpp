// The contract class's pre-execution on the chain's contract machine: what
// the ledger's count, the schedule's selection and the pool run.
#include "zelb_chain/mining/ledger/contract_run.h"

#include <chrono>

#include "keystore/v2/config/check_hash.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/ntp/ntp.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/vm/opcodes/opcodes.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// The failure text of a run that reverted or failed.
Error RunFailure(bool deploy, const RunOutcome& out) {
  const std::string name(evm::vm::opcodes::String(static_cast<evm::vm::opcodes::OpCode>(out.Exec.ExitOpCode)));
  if (out.Exec.ExitOpCode == kOpRevert) {
    auto reason = evm::abi::UnpackRevert(out.Exec.ResultData);
    const char* head = deploy ? "预执行合约创建失败,退出码:" : "预执行合约失败,退出码:";
    if (reason) return Error(head + name + ",失败原因:" + *reason);
    return Error(head + name + reason.error().message());
  }
  const char* head = deploy ? "预执行合约创建失败，退出码" : "预执行合约调用失败，退出码";
  return Error(head + name + ",失败原因:" + (out.Err ? out.Err->message() : std::string()));
}

bool Failed(const RunOutcome& out) { return out.Err.has_value() || out.Exec.ExitOpCode == kOpRevert; }

enum class PreForm { kPreExec, kPreExecNew, kPreExecV1 };

}  // namespace

bool IsRewardContract(const AddressCoin& a) {
  const auto& r = evm::precompiled::RewardContract();
  return !r.empty() && r.Bytes() == a.Bytes();
}

namespace {

// The run common to the three forms; the gas used on success.
Result<uint64_t> PreExecute(Tx_Contract& tx, const TxContext& ctx, PreForm form, VmRun* shared) {
  // Nothing to run without a caller and a contract.
  if (tx.Vin.empty() || tx.Vout.empty()) return std::unexpected(cfg::ERROR_params_fail);
  ContractMachine* m = ctx.Machine;
  if (!m) return std::unexpected(kErrNoContractExec);
  const bool deploy = tx.IsCreate();
  uint64_t gasLimit = tx.Gas;
  if (!deploy) {
    auto free = CheckTxFreeGas(tx, ctx);
    if (free && *free) gasLimit = cfg::EVM_GAS_MAX;
  }
  VmRun own;
  VmRun& run = shared ? *shared : own;
  run.from = tx.Vin[0].GetPukToAddr();
  run.to = tx.Vout[0].Address;
  run.txHash = tx.Hash;
  uint64_t value = tx.Vout[0].Value;
  RunOutcome out;
  uint64_t runGas = gasLimit;
  auto started = rive2duraz::ntp::GetNtpTime();
  if (form == PreForm::kPreExecV1) {
    run.hasBlock = false;
    if (!deploy && tx.IsOwnProxyCall(ctx.Stores)) {
      runGas = cfg::Mining_coin_total;
      value = 100'000'000'000'000;
    }
    out = m->Run(tx.Payload, runGas, tx.GasPrice, value, deploy, run);
  } else {
    out = m->RunFresh(run, tx.Payload, gasLimit, tx.GasPrice, value, deploy);
  }
  if (Failed(out)) return std::unexpected(RunFailure(deploy, out));
  // An own proxy's run gets far more gas than the transaction names; what it
  // used is measured against what it was given, or every such call would
  // read as a wrapped, huge use.
  const uint64_t used = runGas - out.Exec.GasLeft;
  if (form == PreForm::kPreExecNew) {
    auto took = rive2duraz::ntp::GetNtpTime() - started;
    Log().Info("count block 合约 time:{}",
               keystore::v2::config::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  }
  if (used > cfg::EVM_GAS_MAX && !IsRewardContract(run.to)) return std::unexpected(kErrGasSpendTooMany);
  return used;
}

}  // namespace

Status Tx_Contract::PreExec(const TxContext& ctx) {
  auto r = PreExecute(*this, ctx, PreForm::kPreExec, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<uint64_t> Tx_Contract::PreExecNew(const TxContext& ctx) {
  return PreExecute(*this, ctx, PreForm::kPreExecNew, nullptr);
}

Status Tx_Contract::PreExecV1(const TxContext& ctx, VmRun& run) {
  auto r = PreExecute(*this, ctx, PreForm::kPreExecV1, &run);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace zelb_chain::mining
