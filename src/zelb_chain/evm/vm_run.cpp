/*
 * Runs a contract over a host store and persists the outcome when the run has a block. Both Run
 * entries apply the refusal check and then share one path, which builds the top frame's context,
 * picks a block and a result callback, and starts the machine. The callback of a committing run
 * stores code, commits state and writes the records; it hands the events back through the VmRun,
 * from which they are copied into the result. The stores must be set before a host store is made,
 * and the block before the transaction context.
 */
#include "zelb_chain/evm/vm_run.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"

namespace zelb_chain::evm {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

// Plain concatenation without a separator; views carry their length, so zero bytes in hashes and
// numbers survive.
std::string Cat(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size());
  k.append(a);
  k.append(b);
  return k;
}

// Writes the records of one committing run. Failures are logged only.
void commitRun(VmRun& run, const ExecuteResult& result, const Block& block) {
  storage::Storage& s = *run.s;
  // Both parts are non-empty only for a creation with bytes left after its finishing instruction;
  // otherwise no code is stored but the rest still commits. SetCode has to precede Commit to be
  // part of it.
  if (!result.ByteCodeHead.empty() && !result.ByteCodeBody.empty()) s.SetCode(run.to, result.ResultData);
  s.Commit();

  db::leveldb::LevelDB* mainDb = s.MainStore();
  // runOnStore set gasLimit to the gas given, so 100000 given and 99000 left makes 1000. The
  // subtraction is unsigned and needs GasLeft to be no larger than gasLimit.
  const uint64_t used = run.gasLimit - result.GasLeft;
  if (mainDb == nullptr) {
    Log().Error("save contract_tx gas used error: {}", db::kErrStoreNotOpen.message());
  } else if (auto st = mainDb->Save(Cat(cfg::DBKEY_TxCONTRACT_GASUSED, run.txHash), utils::Uint64ToBytes(used));
             !st) {
    Log().Error("save contract_tx gas used error: {}", st.error().message());
  }

  // Big-endian bytes without leading zeros: block 258 gives 01 02. Events and internal transfers
  // share this key ending, with the transaction hash as the field, so one block's transactions sit
  // side by side.
  const std::string number = block.Number.Bytes();
  std::vector<go_protos::ContractEvent> events;
  if (result.StorageCache != nullptr) {
    // A broken limit leaves events empty: the error is logged and no event is stored, but the
    // state committed above stays.
    auto built = emitContractEvent(*result.StorageCache, run.txHash);
    if (built) {
      events = std::move(*built);
    } else {
      Log().Error("{}", built.error().message());
    }
  }
  if (!events.empty()) {
    // runOnStore reads this after the machine returns to fill the result's events.
    run.contractEvents = events;
    go_protos::ContractEventInfoList list;
    list.ContractEvents.reserve(events.size());
    // Leading zero bytes are dropped here as well, so a hash starting with 00 gives 62 digits, not
    // 64.
    const std::string hash = utils::HexEncode(block.Hash.Bytes());
    for (const auto& e : events) {
      go_protos::ContractEventInfo info;
      info.BlockHeight = block.Number.Int64();
      info.BlockHash = hash;
      info.Topic = e.Topic;
      info.TxId = e.TxId;
      info.ContractAddress = e.ContractAddress;
      info.EventData = e.EventData;
      list.ContractEvents.push_back(std::move(info));
    }
    const std::string encoded = list.Marshal();
    if (mainDb == nullptr) {
      Log().Error("保存合约事件日志失败{}", db::kErrStoreNotOpen.message());
    } else if (auto st = mainDb->HSet(Cat(cfg::DBKEY_BLOCK_EVENT, number), run.txHash, encoded); !st) {
      Log().Error("保存合约事件日志失败{}", st.error().message());
    }
  }

  // Unlike events, this record is also written when there is nothing to report, as "null".
  const std::string internal =
      result.StorageCache != nullptr ? emitContractInternalTx(*result.StorageCache) : std::string("null");
  if (mainDb == nullptr) {
    Log().Error("保存合约内部交易失败{}", db::kErrStoreNotOpen.message());
  } else if (auto st = mainDb->HSet(Cat(cfg::DBKEY_INTERNAL_TX, number), run.txHash, internal); !st) {
    Log().Error("保存合约内部交易失败{}", st.error().message());
  }
}

}  // namespace

utils::Result<std::vector<go_protos::ContractEvent>> emitContractEvent(const vm::storage::ResultCache& cache,
                                                                       std::string_view txHash) {
  const std::string txId = utils::HexEncode(txHash);
  std::vector<go_protos::ContractEvent> out;
  for (const auto& [address, logs] : cache.Logs) {
    for (const auto& log : logs) {
      // Fifteen topics pass and sixteen fail; the early return discards the events already built
      // for other logs.
      if (log.Topics.size() > kMaxTopics) return utils::Fail(ErrTooManyTopics);
      go_protos::ContractEvent e;
      e.TxId = txId;
      e.ContractAddress = log.Context.Contract.Address.B58String();
      for (size_t i = 0; i < log.Topics.size(); ++i) {
        std::string t = utils::HexEncode(log.Topics[i]);
        // The first topic becomes Topic and the others go to EventData in order. A log without
        // topics skips these checks and keeps an empty Topic.
        if (i == 0) {
          if (t.empty()) return utils::Fail(ErrTopicEmpty);
          // The limit counts hex digits, two per byte: 127 bytes make 254 and pass, 128 make 256
          // and fail.
          if (t.size() > kMaxTopicChars) return utils::Fail(ErrTopicTooLong);
          e.Topic = std::move(t);
        } else {
          e.EventData.push_back(std::move(t));
        }
      }
      std::string data = utils::HexEncode(log.Data);
      if (data.size() > kMaxEventDataChars) return utils::Fail(ErrEventDataTooLong);
      // The data goes last, even when empty, so a log with topics 1, 2, 3 has EventData {2, 3,
      // data}.
      e.EventData.push_back(std::move(data));
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string emitContractInternalTx(const vm::storage::ResultCache& cache) {
  std::string out;
  for (const auto& [address, txs] : cache.InternalTxs) {
    for (const auto& tx : txs) {
      // The empty string doubles as the "first element" flag: the first transfer opens the array,
      // later ones add a comma.
      out.push_back(out.empty() ? '[' : ',');
      out += tx.ToJson();
    }
  }
  if (out.empty()) return "null";
  out.push_back(']');
  return out;
}

Block defaultBlock(const db::Stores& stores, const AddressCoin& from, int64_t timestamp, uint64_t height) {
  Block b;
  b.Coinbase = from;
  // Zero means "not given" for the time and the height alike, so neither can be requested as a
  // real 0.
  if (timestamp == 0) {
    timestamp = std::chrono::duration_cast<std::chrono::seconds>(rive2duraz::ntp::GetNtpTime().time_since_epoch())
                    .count();
  }
  b.Timestamp = Int::New(timestamp);
  b.Number = Int::FromUint64(height != 0 ? height : db::GetHighstBlock(stores));
  b.GasLimit = Int::FromUint64(kDefaultBlockGasLimit);
  return b;
}

void ContractObjectCache::Put(const std::string& addressText, const storage::StateObject& obj) {
  std::lock_guard lock(mu_);
  // A later record for the same address replaces the earlier one.
  objs_.insert_or_assign(addressText, obj);
}

std::optional<storage::StateObject> ContractObjectCache::Get(const std::string& addressText) const {
  std::lock_guard lock(mu_);
  auto it = objs_.find(addressText);
  if (it == objs_.end()) return std::nullopt;
  // The copy is made while the lock is held, so the caller has no reference to an entry that
  // another thread may replace.
  return it->second;
}

// Reads stores as they are now, so they must be set first. The previous store is let go, with
// whatever it had not committed.
void VmRun::SetStorage(const std::vector<AddressCoin>& addresses) {
  if (addresses.empty()) {
    s = std::make_shared<storage::Storage>(stores);
  } else {
    s = storage::Storage::NewStorageWithCache(stores, addresses);
  }
}

void VmRun::SetTxContext(const AddressCoin& f, const AddressCoin& t, std::string_view txhash, int64_t ts, uint64_t h,
                         const Int& difficulty, const Int& gas) {
  from = f;
  to = t;
  txHash = std::string(txhash);
  timestamp = ts;
  height = h;
  // Without a block these two values are dropped, so SetBlock must come first. The gas goes to the
  // block's limit; the run's own gasLimit is set when it starts.
  if (block) {
    block->Difficulty = difficulty;
    block->GasLimit = gas;
  }
}

void VmRun::CacheStorage(ContractObjectCache& cache, const AddressCoin& address) {
  if (!s) return;
  const storage::StateObject* obj = s->GetCacheObj(address);
  // With no record in the store, an earlier copy in the cache stays as it was.
  if (obj == nullptr) return;
  cache.Put(address.B58String(), *obj);
}

void VmRun::UpdateCacheObjBalance(const AddressCoin& address, uint64_t value) {
  if (!isReward || !s || s->GetCacheObj(address) == nullptr) return;
  s->UpdateCacheObjBalance(address, Int::FromUint64(value));
}

namespace {

// Compares the first four payload bytes, so d0558c34ff is refused while the shorter d0558c goes on
// and fails later for lack of code.
bool Refused(const VmRun& run, std::string_view payload) {
  return !run.isReward && run.to == precompiled::RewardContract() && payload.size() >= DISTRIBUTE_ID.size() &&
         payload.substr(0, DISTRIBUTE_ID.size()) == DISTRIBUTE_ID;
}

// The checks come before the machine starts, so a refusal here moves no value, though gasLimit and
// payload may already be updated.
utils::Result<RunResult> runOnStore(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                                    bool isCreate, VmRun& run) {
  if (!run.s) return utils::Fail(vm::ErrStorageNotInitialized);
  storage::Storage& s = *run.s;
  run.gasLimit = gas;

  auto ctx = std::make_unique<vm::environment::Context>();
  if (isCreate) {
    auto h = s.GetCodeHash(run.to);
    if (!h) return utils::Fail(h.error());
    // A non-zero code hash means that code already sits at the address, and a creation must not
    // replace it.
    if (!h->IsZero()) return utils::Fail(vm::ErrContractAddressCollision);
    // In a creation the payload is the code to run, so the message data stays empty and
    // run.payload is left alone.
    ctx->Contract.Code = std::string(payload);
    ctx->Contract.Hash = Int::FromBytes(common::evmutils::Keccak256(payload));
  } else {
    auto code = s.GetCode(run.to);
    if (!code) return utils::Fail(code.error());
    if (code->empty()) return utils::Fail(vm::ErrCodeIsNull);
    auto h = s.GetCodeHash(run.to);
    if (!h) return utils::Fail(h.error());
    ctx->Contract.Code = std::move(*code);
    ctx->Contract.Hash = *h;
    run.payload = std::string(payload);
    ctx->Message.Data = std::string(payload);
  }

  // The default block serves this run only: the VmRun stays read-only.
  const bool committing = run.block.has_value();
  // The hash goes into each stored event, so its absence is caught before anything executes.
  if (committing && run.block->Hash.IsZero()) return utils::Fail(ErrCommitNeedsBlock);
  ctx->Block = committing ? *run.block : defaultBlock(s.Stores(), run.from, run.timestamp, run.height);
  ctx->Contract.Address = run.to;
  ctx->Transaction.TxHash = run.txHash;
  ctx->Transaction.Origin = run.from;
  // The amounts are read unsigned, as the transactions carry them. From
  // 2^63 on a signed reading would give a negative gas price, which the
  // contract reads as a word near 2^256, and a negative gas whose magnitude
  // is not the gas given; a value that large is above every balance there
  // can be and is refused by the transfer either way.
  ctx->Transaction.GasPrice = Int::FromUint64(gasPrice);
  ctx->Transaction.GasLimit = Int::FromUint64(gas);
  ctx->Message.Caller = run.from;
  ctx->Message.Value = Int::FromUint64(value);

  // Cleared first so that a run which reverts or emits nothing does not return the previous run's
  // events.
  if (committing) run.contractEvents.clear();
  vm::EVMResultCallback callback;
  if (committing) {
    callback = [&run, block = ctx->Block](const ExecuteResult& r, const std::optional<utils::Error>& err) {
      // A revert arrives without an error, so it has to be tested separately to keep its writes
      // from being committed.
      if (err || r.ExitOpCode == vm::opcodes::REVERT) return;
      commitRun(run, r, block);
    };
  } else {
    callback = [](const ExecuteResult&, const std::optional<utils::Error>& err) {
      if (!err) return;
      std::string line = "callback err info: " + err->message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  }

  // The machine gets bare pointers to the store and the context; ctx is declared before evm and so
  // is destroyed after it.
  auto evm = vm::EVM::New({.MaxStackDepth = 1024, .ExternalStore = &s, .ResultCallback = callback,
                           .Context = ctx.get()});
  vm::ExecuteOutcome out = evm->ExecuteContract(isCreate, vm::opcodes::STOP);
  if (out.err) return utils::Fail(*out.err);
  RunResult rr;
  rr.result = std::move(out.result);
  // Cleared only now because the callback, which has already run, reads the events and transfers
  // through it.
  rr.result.StorageCache = nullptr;
  if (committing) rr.events = run.contractEvents;
  return rr;
}

}  // namespace

utils::Result<RunResult> Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value, bool isCreate,
                             VmRun& run) {
  if (Refused(run, payload)) return utils::Fail(ErrMiningRewardTx);
  return runOnStore(payload, gas, gasPrice, value, isCreate, run);
}

utils::Result<RunResult> VmRun::Run(std::string_view payload, uint64_t gas, uint64_t gasPrice, uint64_t value,
                                    bool isCreate) {
  if (Refused(*this, payload)) return utils::Fail(ErrMiningRewardTx);
  // Made after the refusal check, so a refused call keeps the store it had.
  s = std::make_shared<storage::Storage>(stores);
  return runOnStore(payload, gas, gasPrice, value, isCreate, *this);
}

}  // namespace zelb_chain::evm
