/*
 * Runs one contract creation or call over a runner's host store and decides what of it is kept.
 * Both Run entry points lead to runOnStore, which checks the request, copies the store, builds the
 * frame and starts the machine. In a block's run the machine's callback enters commitRun, which
 * commits the store first and then writes the gas record and the events. A run that did not commit
 * gets the copied store back. The reward contract's address is shared by all runners, so it sits
 * behind a mutex.
 */
#include "zelb_l2/l2_chain/evm/vm_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"

namespace zelb_l2::l2_chain::evm {
namespace {

using rive2duraz::engine::Log;
namespace cfg = config;

struct RewardSetting {
  std::mutex mu;
  AddressCoin address;  // guarded by mu
};

// Made on first use and never deleted, so it stays usable while other static objects are being
// destroyed. The language makes the first initialisation thread-safe.
RewardSetting& rewardSetting() {
  static RewardSetting* r = new RewardSetting;
  return *r;
}

// Joins by length, so binary parts such as a block number or a transaction hash keep their zero
// bytes.
std::string Cat(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size());
  k.append(a);
  k.append(b);
  return k;
}

// Least significant byte first whatever the host's byte order: 600 (0x258) gives 58 02 and six
// zero bytes.
std::string Uint64LE(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A record of a committed run (a plain one, or the field of a hash one):
// through the store's pending writes like every other record, so that a
// pending value or removal of its key neither hides it from readers nor,
// when the pending writes are stored, overwrites it; and straight to the
// store as well, beside the state the host store's commit wrote, so that
// it does not wait for anyone to store the pending writes.
utils::Status WriteRecord(db::leveldb::LevelDB* store, std::string_view key, std::optional<std::string_view> field,
                          std::string_view value) {
  // Both callers in commitRun only log a failure from here, so a null store does not fail the run.
  if (store == nullptr) return utils::Fail(db::leveldb::ErrNotFound);
  if (field) {
    if (auto n = store->HSet(key, *field, value); !n) return utils::Fail(n.error());
  } else if (auto st = store->Put(key, value); !st) {
    return st;
  }
  auto batch = store->NewBatch();
  db::leveldb::BatchHold hold(*batch);
  // The batch takes one flat key, so a hash field goes under the key that hEncodeHashKey makes of
  // key and field.
  batch->Put(field ? store->hEncodeHashKey(key, *field) : std::string(key), value);
  return batch->Write();
}

// The records of one committing run. A refused commit records nothing and
// is the run's failure; later failures are logged only.
utils::Status commitRun(VmRun& run, const ExecuteResult& result) {
  storage::Storage& s = *run.s;
  // Has to come before Commit, so that the code goes out with the state it belongs to. A call, or
  // a creation whose head or body came back empty, stores no code and still commits.
  if (!result.ByteCodeHead.empty() && !result.ByteCodeBody.empty()) s.SetCode(run.to, result.ResultData);
  // Committed before any record is written: the gas and event records must not describe state that
  // was refused.
  if (auto st = s.Commit(); !st) return st;

  // 1000 given and 400 left records 600. The subtraction is unsigned, so it relies on GasLeft not
  // exceeding the limit that runOnStore stored.
  const uint64_t used = run.gasLimit - result.GasLeft;
  if (auto st = WriteRecord(db::LevelTempDB, Cat(cfg::DBKEY_TxCONTRACT_GASUSED, run.txHash), std::nullopt,
                            Uint64LE(used));
      !st) {
    Log().Error("save contract_tx gas used error: {}", st.error().message());
  }

  std::vector<go_protos::ContractEventL2> events;
  if (result.StorageCache != nullptr) {
    auto built = emitContractEvent(*result.StorageCache, run.txHash);
    if (built) {
      events = std::move(*built);
    } else {
      Log().Error("{}", built.error().message());
    }
  }
  // Also reached when building the events failed. Leaving here keeps run.contractEvents from an
  // earlier run, and runOnStore hands that list out with the result.
  if (events.empty()) return {};
  // Copied before the loop below moves the strings out of events.
  run.contractEvents = events;
  const Block& block = *run.block;
  go_protos::ContractEventInfoListL2 list;
  list.ContractEvents.reserve(events.size());
  const std::string hash = utils::HexEncode(block.Hash.Bytes());
  for (auto& e : events) {
    go_protos::ContractEventInfoL2 info;
    info.BlockHeight = block.Number.Int64();
    info.BlockHash = hash;
    info.Topic = std::move(e.Topic);
    info.TxId = std::move(e.TxId);
    info.ContractAddress = std::move(e.ContractAddress);
    info.EventData = std::move(e.EventData);
    list.ContractEvents.push_back(std::move(info));
  }
  const std::string encoded = list.Marshal();
  // One hash per block height, with one field per transaction: another run with the same height
  // and txHash replaces the earlier list.
  const std::string key = Cat(cfg::DBKEY_BLOCK_EVENT, block.Number.Bytes());
  if (auto st = WriteRecord(db::Database, key, run.txHash, encoded); !st) {
    Log().Error("保存合约事件日志失败{}", st.error().message());
  }
  return {};
}

// Stops a distribute call to the reward contract outside a reward run, for creations as well.
// While no address has been set, it is the empty address that matches. A payload of three bytes
// cannot hold the selector and passes.
bool Refused(const VmRun& run, std::string_view payload) {
  return !run.isReward && run.to.Bytes() == RewardContract().Bytes() && payload.size() >= DISTRIBUTE_ID.size() &&
         payload.substr(0, DISTRIBUTE_ID.size()) == DISTRIBUTE_ID;
}

// 2^63 - 1; 2^63 is the first amount refused.
constexpr uint64_t kMaxAmount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The order of the checks decides which error a caller sees: the reward guard, then the amounts,
// then the missing store. None of them touches the store, so they need no restoring.
utils::Result<RunResult> runOnStore(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                                    bool isCreate, VmRun& run) {
  if (Refused(run, payload)) return utils::Fail(ErrMiningRewardTx);
  // Such amounts would turn into negative words.
  if (gas > kMaxAmount || gasPrice > kMaxAmount || value > kMaxAmount) return utils::Fail(ErrAmountOutOfRange);
  if (!run.s) return utils::Fail(vm::ErrStorageNotInitialized);
  storage::Storage& s = *run.s;
  run.gasLimit = gas;
  // What the store holds before the run, lookups included: a run that does
  // not commit goes back to it.
  storage::Storage before = s;
  // Set only by the committing callback after commitRun succeeded; while it is false, the copy
  // goes back once the machine has returned.
  bool committed = false;
  utils::Status commitStatus;

  auto ctx = std::make_unique<vm::environment::Context>();
  if (isCreate) {
    // A creation needs an address whose code hash is zero. A failed lookup is passed on as its own
    // error, not as a collision.
    auto h = s.GetCodeHash(run.to);
    if (!h || !h->IsZero()) {
      s = std::move(before);
      return utils::Fail(h ? ErrContractAddressCollision : h.error());
    }
    // In a creation the payload is the code itself and Message.Data stays unset; in a call the
    // payload is the input and the code comes from the store.
    ctx->Contract.Code = std::string(payload);
    ctx->Contract.Hash = Int::FromBytes(common::evmutils::Keccak256(payload));
  } else {
    auto code = s.GetCode(run.to);
    // The hash is asked for only when there is code; the zero Int merely fills the place, since
    // the next test already refuses empty code.
    auto h = code && !code->empty() ? s.GetCodeHash(run.to) : utils::Result<Int>(Int());
    if (!code || code->empty() || !h) {
      s = std::move(before);
      return utils::Fail(!code ? code.error() : code->empty() ? vm::ErrCodeIsNull : h.error());
    }
    ctx->Contract.Code = std::move(*code);
    ctx->Contract.Hash = *h;
    ctx->Message.Data = std::string(payload);
  }

  // Must be read before the default block is filled in, because from then on run.block has a
  // value.
  const bool committing = run.block.has_value();
  if (!committing) run.block = defaultBlock(run.from);
  ctx->Block = *run.block;
  ctx->Contract.Address = run.to;
  ctx->Transaction.TxHash = run.txHash;
  ctx->Transaction.Origin = run.from;
  ctx->Transaction.GasPrice = Int::FromUint64(gasPrice);
  ctx->Transaction.GasLimit = Int::FromUint64(gas);
  ctx->Message.Caller = run.from;
  ctx->Message.Value = Int::FromUint64(value);

  vm::EVMResultCallback callback;
  if (committing) {
    // Captures locals by reference, which is sound because the machine calls it before
    // ExecuteContract returns. On an error or a revert it leaves committed false.
    callback = [&run, &committed, &commitStatus](const ExecuteResult& r, const std::optional<utils::Error>& err) {
      if (err || r.ExitOpCode == vm::opcodes::REVERT) return;
      commitStatus = commitRun(run, r);
      committed = commitStatus.has_value();
    };
  } else {
    callback = [](const ExecuteResult&, const std::optional<utils::Error>& err) {
      if (!err) return;
      std::string line = "callback err info: " + err->message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  }

  // The machine gets raw pointers to the store and the context, so both must outlive it; ctx is
  // declared earlier and therefore destroyed later.
  auto evm = vm::EVM::New({.MaxStackDepth = 1024, .ExternalStore = &s, .ResultCallback = callback,
                           .Context = ctx.get()});
  vm::ExecuteOutcome out = evm->ExecuteContract(isCreate, vm::opcodes::STOP);
  // Comes before the error returns, so that failed runs and refused commits restore the store too.
  if (!committed) s = std::move(before);
  if (out.err) return utils::Fail(*out.err);
  if (!commitStatus) return utils::Fail(commitStatus.error());
  RunResult rr;
  rr.result = std::move(out.result);
  rr.result.StorageCache = nullptr;
  rr.events = run.contractEvents;
  return rr;
}

}  // namespace

AddressCoin RewardContract() {
  RewardSetting& r = rewardSetting();
  std::lock_guard lock(r.mu);
  return r.address;
}

void SetRewardContract(const AddressCoin& a) {
  RewardSetting& r = rewardSetting();
  std::lock_guard lock(r.mu);
  r.address = a;
}

utils::Result<std::vector<go_protos::ContractEventL2>> emitContractEvent(const vm::storage::ResultCache& cache,
                                                                         std::string_view txHash) {
  const std::string txId = utils::HexEncode(txHash);
  // Addresses in the order of their first log, each one's logs in the
  // order emitted.
  std::vector<std::vector<const vm::storage::Log*>> groups;
  for (const auto& [address, logs] : cache.Logs) {
    // Each group must hold at least one log, since the sort of the groups reads a[0].
    if (logs.empty()) continue;
    auto& g = groups.emplace_back();
    for (const auto& log : logs) g.push_back(&log);
    std::stable_sort(g.begin(), g.end(), [](const auto* a, const auto* b) { return a->Seq < b->Seq; });
  }
  // Logs with Seq 0 and 2 from A and Seq 1 from B come out as A0, A2, B1: grouped by address, not
  // in overall order.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a[0]->Seq < b[0]->Seq; });
  std::vector<go_protos::ContractEventL2> out;
  for (const auto& logs : groups) {
    for (const auto* p : logs) {
      const vm::storage::Log& log = *p;
      go_protos::ContractEventL2 e;
      e.TxId = txId;
      e.ContractAddress = log.Context.Contract.Address.B58String();
      // The first topic becomes Topic and the others go ahead of the data in EventData. A log
      // without topics keeps an empty Topic.
      for (size_t i = 0; i < log.Topics.size(); ++i) {
        std::string t = utils::HexEncode(log.Topics[i]);
        if (i == 0) {
          e.Topic = std::move(t);
        } else {
          e.EventData.push_back(std::move(t));
        }
      }
      // Two hex characters per byte: 32767 bytes make 65534 and pass, 32768 make 65536 and fail
      // the whole list. Topics are not counted.
      if (log.Data.size() * 2 > kMaxEventDataChars) return utils::Fail(ErrEventDataTooLong);
      e.EventData.push_back(utils::HexEncode(log.Data));
      out.push_back(std::move(e));
    }
  }
  return out;
}

Block defaultBlock(const AddressCoin& from) {
  Block b;
  b.Coinbase = from;
  b.Timestamp = Int::New(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  b.Number = Int::FromUint64(db::GetHighstBlock());
  b.GasLimit = Int::FromUint64(kDefaultBlockGasLimit);
  return b;
}

void VmRun::SetStorage(const std::optional<AddressCoin>& address) {
  s = address ? std::make_shared<storage::Storage>(storage::NewStorageWithCache(*address))
              : std::make_shared<storage::Storage>();
}

void VmRun::SetTxContext(const AddressCoin& f, const AddressCoin& t, std::string_view txhash, const Int& difficulty,
                         const Int& gas) {
  from = f;
  to = t;
  txHash = std::string(txhash);
  // Without a block the difficulty and gas are dropped, so SetBlock has to come first. This gas is
  // the block's limit; the run's own comes from Run's argument.
  if (block) {
    block->Difficulty = difficulty;
    block->GasLimit = gas;
  }
}

void VmRun::UpdateCacheObjBalance(const AddressCoin& address, uint64_t value) {
  // The object must have been loaded first, for example by SetStorage with its address.
  if (!isReward || !s || s->GetCacheObj(address) == nullptr) return;
  s->UpdateCacheObjBalance(address, Int::FromUint64(value));
}

utils::Result<RunResult> Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value, bool isCreate,
                             VmRun& run) {
  return runOnStore(payload, gas, gasPrice, value, isCreate, run);
}

utils::Result<RunResult> VmRun::Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                                    bool isCreate) {
  // The new store stays with the runner, so its later runs start from what this one left there.
  if (!s) s = std::make_shared<storage::Storage>();
  return runOnStore(payload, gas, gasPrice, value, isCreate, *this);
}

}  // namespace zelb_l2::l2_chain::evm
