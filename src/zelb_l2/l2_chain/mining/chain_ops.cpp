#include "zelb_l2/l2_chain/mining/chain_ops.h"

#include <cstdio>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_chain/evm/vm/opcodes/opcodes.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/abi/abi.h"
#include "zelb_l2/l2_chain/evm/precompiled/ens/ens.h"
#include "zelb_l2/l2_chain/mining/balance_history.h"
#include "zelb_l2/l2_chain/mining/lookup.h"

namespace zelb_l2::l2_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace opcodes = ::zelb_chain::evm::vm::opcodes;

std::string LowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Contains(const std::vector<AddressCoin>& list, const AddressCoin& a) {
  for (const auto& x : list) {
    if (x == a) return true;
  }
  return false;
}

enum class Runner { Fresh, Package };

struct Outcome {
  uint64_t used = 0;
  Status status;
  // The revert, for PreExecNew's prints.
  bool reverted = false;
  std::string data;
};

Outcome RunPre(Tx_Contract& tx, evm::VmRun& run, Runner which) {
  Outcome out;
  if (tx.Vin.empty() || tx.Vout.empty()) {
    out.status = utils::Fail(ErrNoContractParties);
    return out;
  }
  run.from = tx.Vin.front().GetPukToAddr();
  run.to = tx.Vout.front().Address;
  run.txHash = tx.Hash;
  run.block.reset();
  const bool isCreate = tx.Action == "create";
  const uint64_t value = tx.Vout.front().Value;
  auto r = which == Runner::Fresh ? run.Run(tx.Payload, tx.Gas, tx.GasPrice, value, isCreate)
                                  : evm::Run(tx.Payload, tx.Gas, tx.GasPrice, value, isCreate, run);
  const bool revert = r && r->result.ExitOpCode == opcodes::REVERT;
  if (!r || revert) {
    const auto op = r ? r->result.ExitOpCode : opcodes::STOP;
    const std::string n(opcodes::String(op));
    std::string text;
    if (revert) {
      text = isCreate ? "预执行合约创建失败,退出码:" : "预执行合约失败,退出码:";
      text += n;
      auto reason = evm::abi::UnpackRevert(r->result.ResultData);
      if (reason) {
        text += ",失败原因:" + *reason;
      } else {
        text += reason.error().message();
      }
      out.reverted = true;
      out.data = r->result.ResultData;
    } else {
      text = isCreate ? "预执行合约创建失败，退出码" : "预执行合约调用失败，退出码";
      text += n + ",失败原因:" + r.error().message();
    }
    out.status = utils::Fail(text);
    return out;
  }
  out.used = tx.Gas - r->result.GasLeft;
  if (out.used > kMaxPreExecGas && run.to.Bytes() != evm::RewardContract().Bytes()) {
    out.status = utils::Fail(ErrGasSpendTooMany);
  }
  return out;
}

}  // namespace

bool CheckDomainOf(TxBase& tx) {
  for (const auto& v : tx.Vout) {
    if (v.Domain.empty()) continue;
    // Without an input there is no asker: the domain cannot be shown to resolve.
    if (tx.Vin.empty()) return false;
    const std::string from = tx.Vin.front().GetPukToAddr().B58String();
    if (!evm::precompiled::ens::CheckDomainResolve(from, v.Domain, v.GetAddrStr(),
                                                   static_cast<int64_t>(v.DomainType))) {
      return false;
    }
  }
  return true;
}

uint64_t RewardOf(TxBase& tx) {
  if (tx.Type != 1 || tx.Vin.empty()) return 0;
  auto bh = db::GetTxToBlockHash(tx.Hash);
  if (!bh) return 0;
  auto head = LoadBlockHeadByHash(*bh);
  if (!head) return 0;
  auto list = getMineTx(tx.Hash, head->Height);
  if (!list) return 0;
  const std::string me = LowerText(tx.Vin.front().GetPukToAddr().B58String());
  uint64_t reward = 0;
  for (const auto& e : *list) {
    if (LowerText(e.Into) == me && e.From.empty()) reward = static_cast<uint64_t>(e.Reward & 0xffffffffffffffffULL);
  }
  return reward;
}

void CountTxHistoryOf(TxBase& tx, uint64_t height) {
  if (auto* nft = dynamic_cast<Tx_nft*>(&tx)) return CountNftHistory(*nft, height);
  auto ks = Keystore();
  HistoryItem out, in;
  for (HistoryItem* h : {&out, &in}) {
    h->Type = tx.Type;
    h->Txid = tx.Hash;
    h->Height = height;
    if (tx.Type == 4) h->Payload = tx.Payload;
  }
  in.IsIn = true;
  for (const auto& v : tx.Vin) {
    auto info = ks ? ks->FindPuk(v.Puk) : std::nullopt;
    const AddressCoin a = info ? info->Addr : AddressCoin();
    in.InAddr.push_back(a);
    if (info && !Contains(out.InAddr, a)) out.InAddr.push_back(a);
  }
  for (const auto& v : tx.Vout) {
    out.OutAddr.push_back(v.Address);
    out.Value += v.Value;
    if (ks && ks->FindAddress(v.Address)) {
      in.Value += v.Value;
      if (!Contains(in.OutAddr, v.Address)) in.OutAddr.push_back(v.Address);
    }
  }
  if (!out.InAddr.empty()) {
    (void)balanceHistoryManager().Add(std::move(out));
  } else if (!in.OutAddr.empty()) {
    (void)balanceHistoryManager().Add(std::move(in));
  }
}

void CountNftHistory(Tx_nft& tx, uint64_t height) {
  auto ks = Keystore();
  HistoryItem out;
  out.Type = tx.Type;
  out.Txid = tx.Hash;
  out.Height = height;
  for (const auto& v : tx.Vin) {
    auto info = ks ? ks->FindPuk(v.Puk) : std::nullopt;
    if (info && !Contains(out.InAddr, info->Addr)) out.InAddr.push_back(info->Addr);
  }
  if (!tx.Vout.empty()) {
    out.OutAddr.push_back(tx.Vout.front().Address);
    out.Value = tx.Vout.front().Value;
  }
  if (!out.InAddr.empty()) (void)balanceHistoryManager().Add(std::move(out));
}

uint64_t GasUsedOf(TxItr& tx) { return GetContractTxGasUsed(tx.GetHash()); }

void InstallChainOps() {
  TxHooks& h = Hooks();
  h.CheckDomain = [](TxItr& tx) {
    auto* b = dynamic_cast<TxBase*>(&tx);
    return b != nullptr && CheckDomainOf(*b);
  };
  h.CountTxHistory = [](TxItr& tx, uint64_t height) {
    if (auto* b = dynamic_cast<TxBase*>(&tx)) CountTxHistoryOf(*b, height);
  };
  h.Reward = [](TxItr& tx) {
    auto* b = dynamic_cast<TxBase*>(&tx);
    return b != nullptr ? RewardOf(*b) : uint64_t{0};
  };
  h.GasUsed = [](TxItr& tx) { return GasUsedOf(tx); };
}

Status PreExec(Tx_Contract& tx) {
  evm::VmRun run;
  return RunPre(tx, run, Runner::Fresh).status;
}

Result<uint64_t> PreExecNew(Tx_Contract& tx) {
  evm::VmRun run;
  Outcome o = RunPre(tx, run, Runner::Fresh);
  if (o.reverted) {
    if (tx.Action == "create") {
      Log().Error("666666666666666666666666666666666666666");
    } else {
      Log().Error("55555555555555555555555555555");
      std::string line = "[";
      for (size_t i = 0; i < o.data.size(); ++i) {
        if (i != 0) line += ' ';
        line += std::to_string(static_cast<uint8_t>(o.data[i]));
      }
      line += "]\n" + utils::HexEncode(tx.Payload) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      Log().Error("555555555555555555555555555551");
    }
  }
  if (!o.status) return utils::Fail(o.status.error());
  return o.used;
}

Status PreExecV1(Tx_Contract& tx, evm::VmRun& run) { return RunPre(tx, run, Runner::Package).status; }

}  // namespace zelb_l2::l2_chain::mining
