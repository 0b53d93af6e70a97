// Block counting of contract transactions: one run over the block's state,
// the records of created contracts, the events with their blooms and their
// publication.
#include <atomic>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/precompiled/reward/reward.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/vm/opcodes/opcodes.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/ledger/ledger_events.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// The gas limit written into the block context of each transaction. The gas handed to a run is a
// separate argument, chosen in countContractOneV1.
constexpr uint64_t kContractTxGasLimit = 100'000;
// Stands in for the output's value when a sender calls its own class-2 contract.
constexpr uint64_t kProxyCallValue = 100'000'000'000'000;

std::string OpName(uint8_t op) {
  return std::string(evm::vm::opcodes::String(static_cast<evm::vm::opcodes::OpCode>(op)));
}

// The block hash as a 256-bit word: left-padded, or its low 32 bytes.
std::string HashWord(const std::string& h) {
  // A 20-byte hash becomes 12 zero bytes followed by the hash; of a 40-byte one the first 8 bytes
  // are dropped.
  if (h.size() >= 32) return h.substr(h.size() - 32);
  return std::string(32 - h.size(), '\0') + h;
}

std::string BloomBytes(const Bloom& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

const std::string& Event_LogRewardHistory() { return evm::precompiled::reward::LogRewardHistoryId(); }
const std::string& Event_CommunityRewardPool() { return evm::precompiled::reward::LogCommunityRewardPoolId(); }

void LedgerSteps::CountContract(BalanceManager& bm, const BlockHeadVO& bhvo) { bm.CountContract(bhvo); }

// Runs the block's contract transactions in block order on one shared VmRun, so the fields set
// before the loop hold for the whole block and those set inside it must be renewed for each
// transaction. The events of all transactions are gathered for one block bloom, and the count of
// new contracts is written once at the end.
void BalanceManager::CountContract(const BlockHeadVO& bhvo) {
  const BlockHead& bh = bhvo.BH;
  const std::shared_ptr<ContractMachine>& machine = chain_.Machine;
  VmRun run;
  run.hasBlock = true;
  run.block.Coinbase = bh.Witness;
  run.block.Timestamp = bh.Time;
  run.block.Number = bh.Height;
  run.block.Hash = HashWord(bh.Hash);
  // A configured source that yields no address gives an empty one; the fixed precompiled address
  // serves only where no source is set.
  AddressCoin reward = chain_.RewardContract ? chain_.RewardContract().value_or(AddressCoin())
                                             : AddressCoin(evm::precompiled::RewardContract().Bytes());
  // The storage set up before the first run covers the reward contract and each address in
  // tmpCacheContract.
  std::vector<AddressCoin> preload{reward};
  for (const auto& [addr, v] : tmpCacheContract.Entries()) preload.emplace_back(addr);
  if (machine) machine->SetStorage(run, preload);

  std::atomic<uint64_t> counter{0};
  std::vector<go_protos::ContractEventInfo> blockEvents;
  for (const auto& tx : bhvo.Txs) {
    if (!tx || tx->Class() != cfg::Wallet_tx_type_contract) continue;
    // The run still carries the previous transaction's values here, so sender, receiver, hash and
    // reward flag are all set anew. A missing input or output gives an empty address rather than
    // the last one used.
    run.isReward = false;
    run.from = tx->GetVin().empty() ? AddressCoin() : tx->GetVin()[0].GetPukToAddr();
    run.to = tx->GetVout().empty() ? AddressCoin() : tx->GetVout()[0].Address;
    // The hash has to exist before it is copied into the run.
    if (tx->GetHash().empty()) tx->BuildHash();
    run.txHash = tx->GetHash();
    run.timestamp = bh.Time;
    run.height = bh.Height;
    run.block.Difficulty = 0;
    run.block.GasLimit = kContractTxGasLimit;
    auto events = countContractOneV1(run, *tx, bhvo, counter);
    blockEvents.insert(blockEvents.end(), std::make_move_iterator(events.begin()),
                       std::make_move_iterator(events.end()));
    countRewardContract(*tx);
  }
  // A failed write of the number of contracts is logged and the count goes on, unlike a failed
  // ReadStatus below, which refuses it.
  if (auto st = db::IncContractCount(Stores(), BigInt(counter.load())); !st) {
    Log().Error("更新合约数量失败:{}", st.error().message());
  }
  if (machine) {
    if (auto st = machine->ReadStatus(run); !st) CountUndo::Refuse(st.error());
  }
  // The machine's cache of contract state takes the run's state only
  // once the count holds: a refused count runs again from the stored state.
  if (machine) {
    // The run is moved away here, so ReadStatus must come before this and nothing after it may use
    // the run. The shared pointer keeps the state alive until the callback has run.
    auto kept = std::make_shared<VmRun>(std::move(run));
    CountUndo::WhenKept([machine, kept, reward] { machine->CacheStorage(*kept, reward); });
  }
  // Written for a block without events too, from an empty list.
  if (auto st = db::SaveBlockHeadBloom(Stores(), bh.Height, BloomBytes(CreateBloom(blockEvents))); !st) {
    Log().Error("保存区块bloom失败：{}", st.error().message());
  }
}

// Executes one contract transaction, as a creation or as a call, and returns its events for the
// block's bloom. A failed execution is logged and does not refuse the count. The counter rises by
// one for each successful creation and stays as it is for calls.
std::vector<go_protos::ContractEventInfo> BalanceManager::countContractOneV1(VmRun& run, TxItr& tx,
                                                                             const BlockHeadVO& bhvo,
                                                                             std::atomic<uint64_t>& counter) {
  std::vector<go_protos::ContractEventInfo> infos;
  auto* ctx = dynamic_cast<Tx_Contract*>(&tx);
  // A checked block holds no contract transaction without input or output.
  if (!ctx || ctx->Vin.empty() || ctx->Vout.empty()) return infos;
  if (ctx->Hash.empty()) ctx->BuildHash();
  const Vin& in = ctx->Vin[0];
  const Vout& out = ctx->Vout[0];
  const std::shared_ptr<ContractMachine>& machine = chain_.Machine;
  // Without a machine the outcome carries an error, so both branches below take their failure
  // path. That is why the success path of a creation can use the machine without testing it again.
  auto runIt = [&](uint64_t gas, uint64_t value, bool deploy) {
    if (!machine) {
      RunOutcome none;
      none.Err = kErrNoContractExec;
      return none;
    }
    return machine->Run(ctx->Payload, gas, ctx->GasPrice, value, deploy, run);
  };

  RunOutcome result;
  if (ctx->IsCreate()) {
    result = runIt(ctx->Gas, out.Value, true);
    const std::string name = OpName(result.Exec.ExitOpCode);
    // A reverted creation deploys nothing: it is a failure too.
    std::optional<std::string> failure;
    // An execution error takes precedence over a revert. For a revert the text is the decoded
    // reason or, if the result data cannot be decoded, the decoder's own message.
    if (result.Err) {
      failure = result.Err->message();
    } else if (result.Exec.ExitOpCode == kOpRevert) {
      auto reason = evm::abi::UnpackRevert(result.Exec.ResultData);
      failure = reason ? *reason : reason.error().message();
    }
    if (failure) {
      Log().Error("合约创建失败,错误信息：{},退出码{}", *failure, name);
    } else {
      Log().Info("合约创建成功，退出码：{}", name);
      counter.fetch_add(1, std::memory_order_acq_rel);
      // The first output's address is the new contract's address and the key of the records below.
      // Each record is written on its own: one that fails is logged and the others still follow.
      const std::string& contract = out.Address.Bytes();
      if (!ctx->GzipSource.empty()) {
        if (auto st = db::SetContractSource(Stores(), ctx->GzipSource, contract); !st) {
          Log().Info("合约源代码保存失败 {}", st.error().message());
        }
      }
      if (!ctx->GzipAbi.empty()) {
        if (auto st = db::SetContractAbi(Stores(), ctx->GzipAbi, contract); !st) {
          Log().Info("合约源abi保存失败 {}", st.error().message());
        }
      }
      if (!ctx->Payload.empty()) {
        if (auto st = db::SetContractBin(Stores(), ctx->Payload, contract); !st) {
          Log().Info("合约源bin保存失败 {}", st.error().message());
        }
      }
      if (ctx->ContractClass != cfg::NORMAL_CONTRACT) {
        if (auto st = db::SetSpecialContract(Stores(), in.GetPukToAddr().Bytes(), contract, ctx->ContractClass); !st) {
          Log().Info("特定类型合约记录失败 {}", st.error().message());
        }
      }
      const AddressCoin& creator = in.GetPukToAddr();
      // The three token checks are independent of each other, and a record is saved only where its
      // check answers ok. They need the run as the creation left it.
      if (auto [info, ok] = machine->CheckErc20(run, creator, out.Address); ok) {
        if (auto st = db::SaveErc20Info(Stores(), info); !st) Log().Error("SaveErc20Info error:{}", st.error().message());
      }
      if (auto [info, ok] = machine->CheckErc721(run, creator, out.Address); ok) {
        if (auto st = db::SaveErc721Info(Stores(), info); !st) Log().Error("SaveErc721Info error:{}", st.error().message());
      }
      if (auto [info, ok] = machine->CheckErc1155(run, creator, out.Address); ok) {
        if (auto st = db::SaveErc1155Info(Stores(), info); !st) Log().Error("SaveErc1155Info error:{}", st.error().message());
      }
    }
  } else {
    // Only a call of a class-2 contract that the sender created gets the
    // proxy's run; any other class-2 call is a normal one.
    if (ctx->IsOwnProxyCall(Stores())) {
      // Both gas and value are fixed here; the transaction's own Gas and output value play no
      // part.
      result = runIt(cfg::Mining_coin_total, kProxyCallValue, false);
    } else {
      auto free = CheckTxFreeGas(*ctx, TxRules());
      // A free-gas check that fails counts as not free, so the call then runs on the transaction's
      // own gas.
      const uint64_t gas = free && *free ? cfg::EVM_GAS_MAX : ctx->Gas;
      result = runIt(gas, out.Value, false);
    }
    const bool reverted = result.Exec.ExitOpCode == kOpRevert;
    if (result.Err || reverted) {
      const std::string name = OpName(result.Exec.ExitOpCode);
      if (reverted) {
        auto reason = evm::abi::UnpackRevert(result.Exec.ResultData);
        if (!reason) Log().Error("合约调用失败,错误信息：{},退出码{}", reason.error().message(), name);
        Log().Error("{}", "合约调用失败,退出码:" + name + ",解析出的失败原因:" + reason.value_or(std::string()));
      }
      if (result.Err) Log().Error("{}", "合约调用失败，退出码" + name + ",失败原因:" + result.Err->message());
      Log().Error("{}", "执行合约调用失败，退出码" + name);
    }
  }

  // Turns the machine's events into messages stamped with this block's height, keeping their
  // order.
  for (const auto& e : result.Events) {
    go_protos::ContractEventInfo info;
    info.BlockHeight = static_cast<int64_t>(bhvo.BH.Height);
    info.Topic = e.Topic;
    info.TxId = e.TxId;
    info.ContractAddress = e.ContractAddress;
    info.EventData = e.EventData;
    infos.push_back(std::move(info));
  }
  if (!infos.empty()) {
    // The transaction's own bloom covers just its events, while CountContract builds the block's
    // bloom from those of all transactions. Without events neither this bloom nor a message is
    // made.
    ctx->SetBloom(Stores(), BloomBytes(CreateBloom(infos)));
    go_protos::ContractEventInfoList list;
    // A copy, because the caller still needs the events for the block's bloom.
    list.ContractEvents = infos;
    // Published once the count holds: a refused count is run again.
    CountUndo::WhenKept([bus = eventBus_, list = std::move(list)]() mutable {
      // The callback gives its list away, so it can publish once only. With no bus set the events
      // still reach the bloom.
      if (bus) bus->Publish(kTopicEventContract, std::move(list));
    });
  }
  return infos;
}

}  // namespace zelb_chain::mining
