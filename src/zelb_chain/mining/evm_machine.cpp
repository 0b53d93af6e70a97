/*
 * Adapts the EVM interpreter to the ContractMachine interface. A run carries its interpreter
 * context in VmRun::s, which Inner builds on first need; Synced then copies the ledger's fields
 * into it before a run or a token probe. The interpreter's answer goes back through Outcome, and
 * the gas limit is written back to the run. The reward decoders only convert values into the
 * ledger's types and need no run.
 */
#include "zelb_chain/mining/evm_machine.h"

#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/precompiled/reward/reward.h"
#include "zelb_chain/evm/precompiled/token/token.h"
#include "zelb_chain/evm/vm_run.h"
#include "zelb_chain/mining/ledger/contract_run.h"

namespace zelb_chain::mining {
namespace {

using evm::Int;

// The run's interpreter context, made over the machine's stores on first
// use.
evm::VmRun& Inner(const db::Stores& stores, VmRun& run) {
  // The stores are set at creation only: a later SetStores reaches contexts made after it, not one
  // that already sits in run.s.
  if (!run.s) {
    auto ev = std::make_shared<evm::VmRun>();
    ev->stores = stores;
    run.s = std::move(ev);
  }
  return *static_cast<evm::VmRun*>(run.s.get());
}

// The interpreter's context from the ledger's view of the run.
evm::VmRun& Synced(const db::Stores& stores, VmRun& run) {
  // The context is reused between calls, so each field is overwritten here; gasLimit is not among
  // them, as it travels the other way after a run.
  evm::VmRun& ev = Inner(stores, run);
  ev.from = run.from;
  ev.to = run.to;
  ev.txHash = run.txHash;
  ev.timestamp = run.timestamp;
  ev.height = run.height;
  ev.isReward = run.isReward;
  ev.payload = run.payload;
  if (run.hasBlock) {
    evm::Block b;
    b.Coinbase = run.block.Coinbase;
    b.Timestamp = Int::FromUint64(static_cast<uint64_t>(run.block.Timestamp));
    b.Number = Int::FromUint64(run.block.Number);
    b.Difficulty = Int::FromUint64(run.block.Difficulty);
    b.GasLimit = Int::FromUint64(run.block.GasLimit);
    b.Hash = Int::FromBytes(run.block.Hash);
    ev.block = b;
  } else {
    // Without the reset, a context reused for a run that has no block would still show the block
    // of an earlier call.
    ev.block.reset();
  }
  return ev;
}

// On failure only Err is set, and the other fields keep their defaults. On success the output
// bytes stand in both Exec.ResultData and Result, and the events are moved out, which is fine
// because r is this function's own copy.
RunOutcome Outcome(utils::Result<evm::RunResult> r) {
  RunOutcome out;
  if (!r) {
    out.Err = r.error();
    return out;
  }
  out.Exec.ResultData = r->result.ResultData;
  out.Exec.GasLeft = r->result.GasLeft;
  out.Exec.ExitOpCode = static_cast<uint8_t>(r->result.ExitOpCode);
  out.Result = out.Exec.ResultData;
  out.Events = std::move(r->events);
  return out;
}

// Keeps the low 64 bits and drops the rest without clamping: 2^64 + 5 becomes 5, not UINT64_MAX.
uint64_t TruncLow64(const db::BigInt& v) { return static_cast<uint64_t>(v & db::BigInt(UINT64_MAX)); }

class EvmContractMachine : public ContractMachine {
 public:
  explicit EvmContractMachine(const db::Stores& stores) : stores_(stores) {}

  void SetStores(const db::Stores& stores) override { stores_ = stores; }

  void SetStorage(VmRun& run, const std::vector<AddressCoin>& addrs) override {
    // Goes through Inner, not Synced: sender, target and height are not refreshed here, only when
    // a run or a probe starts.
    Inner(stores_, run).SetStorage(addrs);
  }

  RunOutcome Run(std::string_view payload, uint64_t gasLimit, uint64_t gasPrice, uint64_t value, bool deploy,
                 VmRun& run) override {
    evm::VmRun& ev = Synced(stores_, run);
    // Storage set up earlier through SetStorage is kept; only a context that has none gets one,
    // with an empty address list.
    if (!ev.s) ev.SetStorage({});
    RunOutcome out = Outcome(evm::Run(payload, gasLimit, gasPrice, value, deploy, ev));
    run.gasLimit = ev.gasLimit;
    return out;
  }

  RunOutcome RunFresh(VmRun& run, std::string_view payload, uint64_t gasLimit, uint64_t gasPrice, uint64_t value,
                      bool deploy) override {
    evm::VmRun& ev = Synced(stores_, run);
    // Calls the context's own Run member, not the free evm::Run, and leaves out the storage setup
    // that Run above does first.
    RunOutcome out = Outcome(ev.Run(payload, gasLimit, gasPrice, value, deploy));
    run.gasLimit = ev.gasLimit;
    return out;
  }

  bool IsRewardContract(const AddressCoin& a) override { return mining::IsRewardContract(a); }

  VotePayload UnpackPayloadV1(std::string_view payload) override {
    auto p = evm::precompiled::reward::UnpackPayloadV1(payload);
    // Amount is not filled from this decoder and keeps its default; callers that need it use
    // UnpackPayloadForCheck.
    VotePayload v;
    v.Kind = p.kind;
    v.Target = p.address;
    v.Add = p.add;
    return v;
  }

  VotePayload UnpackPayloadForCheck(std::string_view payload) override {
    auto p = evm::precompiled::reward::UnpackPayloadForCheck(payload);
    VotePayload v;
    v.Kind = p.kind;
    v.Target = p.address;
    v.Add = p.add;
    v.Amount = p.amount;
    return v;
  }

  std::vector<Light> GetLightList(const std::vector<AddressCoin>& addrs) override {
    std::vector<Light> out;
    for (const auto& l : evm::precompiled::reward::GetLightList(stores_, addrs)) {
      Light x;
      x.Addr = evm::common::evmutils::AddressToAddressCoin(l.Addr.Bytes());
      x.C = 0;
      // Vote, score and height are big integers on the interpreter's side, so anything above 64
      // bits is cut off here.
      x.Vote = TruncLow64(l.Vote);
      x.Score = TruncLow64(l.Score);
      x.Cname = l.Cname;
      x.BlockHeight = TruncLow64(l.BlockHeight);
      x.Name = l.Name;
      x.Ratio = l.Ratio;
      out.push_back(std::move(x));
    }
    return out;
  }

  void CacheStorage(VmRun& run, const AddressCoin& addr) override {
    Inner(stores_, run).CacheStorage(objects_, addr);
  }

  utils::Status ReadStatus(VmRun& run) override {
    const evm::VmRun& ev = Inner(stores_, run);
    // Before any storage exists there is no read to report on, so a default Status is returned.
    // Asking still creates the context if the run had none.
    return ev.s ? ev.s->ReadStatus() : utils::Status{};
  }

  std::pair<db::Erc20Info, bool> CheckErc20(VmRun& run, const AddressCoin& from, const AddressCoin& c) override {
    // The check gets its own context by value, so what it changes there does not land in the
    // fields of the run's context.
    evm::VmRun probe = probeOf(run, from, c);
    return evm::precompiled::token::CheckErc20(probe, from, c);
  }
  std::pair<db::Erc721Info, bool> CheckErc721(VmRun& run, const AddressCoin& from, const AddressCoin& c) override {
    evm::VmRun probe = probeOf(run, from, c);
    return evm::precompiled::token::CheckErc721(probe, from, c);
  }
  std::pair<db::Erc1155Info, bool> CheckErc1155(VmRun& run, const AddressCoin& from,
                                                const AddressCoin& c) override {
    evm::VmRun probe = probeOf(run, from, c);
    return evm::precompiled::token::CheckErc1155(probe, from, c);
  }

 private:
  // The chain's stores every run of this machine reads and commits to.
  db::Stores stores_;
  // The records its runs cached: this machine's own.
  evm::ContractObjectCache objects_;

  // A read-only copy of the run's context aimed at the new contract.
  evm::VmRun probeOf(VmRun& run, const AddressCoin& from, const AddressCoin& contract) {
    evm::VmRun probe;
    probe.stores = stores_;
    // Syncing first brings hash, time and height up to date in the run's context, from which they
    // are copied. Sender and target come from the arguments instead, and the run's storage,
    // payload and block are not carried over.
    const evm::VmRun& ev = Synced(stores_, run);
    probe.from = from;
    probe.to = contract;
    probe.txHash = ev.txHash;
    probe.timestamp = ev.timestamp;
    probe.height = ev.height;
    return probe;
  }
};

}  // namespace

std::shared_ptr<ContractMachine> NewEvmContractMachine(const db::Stores& stores) {
  return std::make_shared<EvmContractMachine>(stores);
}

}  // namespace zelb_chain::mining
