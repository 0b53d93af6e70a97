// One block import's speed work behind one object, made once per import:
// the state reads begun ahead on the pool while the block is written, the
// batched reads of the block's keys, the kept transactions and their count
// collected ahead, the release hold and the work handed to the pool. The
// import's rules ask it plain questions (counted?, the stored nonce, the
// spendable balance, seen before?) and it answers from what it read ahead
// while the state store had no write since, else from one batched read of
// the block, else key by key from the store: every source gives the same
// answer, only sooner or later. The witness check asks it each
// transaction's signature check, which it runs for the block's payments
// side by side on the pool and the asking thread once told which are due.
//
// Threads: one plan belongs to the importing thread; the pool tasks it
// starts are its own and done once it is destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/string_hash.h"
#include "utils/task_pool.h"
#include "zelb_chain/db/big.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/pool/coin_charges.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/pool/id_set.h"
#include "zelb_chain/mining/pool/sign_replay.h"
#include "zelb_chain/mining/tx/tx_itr.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {

class CountAhead;
class ImportAside;
class ImportReads;
class SignsAhead;
struct ImportValues;
class TransactionManager;

class ImportPlan final : public CountPlan, public TxSignAnswers {
 public:
  // What the plan holds for.
  enum class Scope : uint8_t {
    kImport,  // a whole import: its release hold, block loads and pool work
    kCount,   // counting alone: the pool's part runs in place
  };

  explicit ImportPlan(Scope scope = Scope::kImport);
  // The check of a block alone, answered from reads begun before it (none:
  // from the store).
  explicit ImportPlan(std::shared_ptr<ImportReads> reads);
  ~ImportPlan();
  ImportPlan(const ImportPlan&) = delete;
  ImportPlan& operator=(const ImportPlan&) = delete;

  // ---- storing the block

  // Begins the state reads of txs on the pool (their ids final). `ledger`:
  // balances count.
  void ReadAhead(const db::Stores& stores, const std::vector<TxItrPtr>& txs, bool ledger);

  // ---- the check of the block's transactions

  // Readies the answers about txs: takes what was read ahead, or reads the
  // block's counted markers and nonces in one batch each, and meanwhile
  // takes in the ids and charges of the uncounted blocks below (`earlier`,
  // at `heights`). Call once, before the questions below.
  void BeginCheck(const std::vector<TxItrPtr>& txs,
                  std::span<const std::shared_ptr<const std::vector<TxItrPtr>>> earlier,
                  std::span<const uint64_t> heights, ChainView view);
  // Calls each(i) for every transaction of the block in order, stopping at
  // the first failure, which it returns.
  Status EachTx(const std::function<Status(size_t)>& each) const;
  // Whether id came before, in the block or an uncounted block below; from
  // now on it has.
  bool SeenBefore(std::string_view id) { return !seen_.Insert(id); }
  // What the uncounted blocks below take from the address once counted.
  uint64_t SpentBefore(std::string_view addr) const;
  // Whether txs[i] is counted in a block already.
  Result<bool> Counted(size_t i);
  // The nonce stored for txs[i]'s sender. Asked in block order, once for
  // each transaction that carries a nonce.
  Result<db::BigInt> StoredNonce(size_t i);
  // What addr may spend before the block; `role`: its part in txs[i].
  uint64_t Spendable(size_t i, ChargeRole role, std::string_view addr);
  // Whether the store may hold too-big balance marks.
  bool BigMarks() const { return bigMarks_; }
  // The block's counted-signature identities and the store's value of each.
  struct Signs {
    const SignIds& ids;
    const std::vector<db::leveldb::Value>& counted;
  };
  Result<Signs> CountedSigns();

  // ---- the witness check's signatures

  // Begins the signature checks of the plain payments among the asked
  // transactions on the pool; the other classes are checked when asked.
  void WillAsk(const std::vector<TxItrPtr>& txs, std::span<const char> admitted, const TxContext& ctx) override;
  // Waits for txs[i]'s check begun ahead, doing other checks not yet begun
  // meanwhile; checks it here when none was.
  Status SignOf(size_t i) override;

  // ---- the attached block and counting

  // The attached block keeps its payments as imported, and their count is
  // collected ahead on the pool (done before the plan ends).
  void Keep(Block& b, const BlockHeadVO& imported);
  // The same for any block, with no plan to wait for the count.
  static void KeepOn(Block& b, const BlockHeadVO& imported);
  // Counting of a block begins, with what was collected ahead for it (none:
  // null). The ledger then asks CountAheadFor.
  void CountingWith(std::shared_ptr<CountAhead> ahead) { counting_ = std::move(ahead); }
  CountAhead* CountAheadFor(const BlockHeadVO& bhvo) const override;
  // A counted block's transactions leave the pool, their not-imported
  // markers the store, and the pool's overtime entries of height go;
  // `counted` runs once the markers are gone, before the pool's part. In a
  // whole import the pool's part runs beside the rest of it, in order, done
  // at Settle or the end.
  void RemoveCounted(TransactionManager& pool, std::vector<TxItrPtr> txs, uint64_t height,
                     const std::function<void()>& counted);
  // Waits for what was handed off (a snapshot reads the pool as left).
  void Settle();

 private:
  void fillEarlier(std::span<const std::shared_ptr<const std::vector<TxItrPtr>>> earlier,
                   std::span<const uint64_t> heights, size_t ids);

  // Declared in the order they begin: destroyed, the reads and the count
  // end first, the release hold last.
  std::optional<utils::ReleaseHold> releases_;
  std::unique_ptr<ImportAside> aside_;
  std::optional<BlockTxsScope> loads_;
  std::shared_ptr<ImportReads> reads_;
  std::shared_ptr<CountAhead> attached_;  // the attached block's count, joined at the end
  std::shared_ptr<CountAhead> counting_;  // the block being counted
  std::shared_ptr<SignsAhead> signs_;      // stopped and joined at the end
  const std::vector<TxItrPtr>* signTxs_ = nullptr;
  const TxContext* signCtx_ = nullptr;  // WillAsk's, which outlives the questions
  std::vector<uint32_t> signAt_;  // per transaction its item ahead

  // The check's answers.
  const std::vector<TxItrPtr>* txs_ = nullptr;
  ImportValues* ahead_ = nullptr;
  ChainView view_;
  bool bigMarks_ = true, rewardsFrozen_ = true, coinLocks_ = false;
  Result<std::vector<db::leveldb::Value>> countedRead_;
  Result<std::vector<db::leveldb::Value>> noncesRead_;
  size_t nonceAt_ = 0;
  internal::IdSet seen_;
  // The uncounted blocks below, whose ids and addresses the maps view.
  std::vector<std::shared_ptr<const std::vector<TxItrPtr>>> earlier_;
  using SpentMap = std::unordered_map<std::string_view, uint64_t, utils::DigestTailHash, std::equal_to<>>;
  SpentMap earlierSpent_;
  std::deque<std::string> earlierKeys_;  // the keys no transaction holds
  std::optional<SignIds> ownSigns_;
  std::vector<db::leveldb::Value> ownSignValues_;
};

}  // namespace zelb_chain::mining
