// The state store's values the import check of one block needs (counted
// markers, the senders' nonces, counted signatures, the payers' spendable
// balances), read on a pool task while the import stores the block, so the
// check finds them ready. They count only while the state store had no
// write since the reads began: the check then reads the store itself, as
// without them.
//
// Safe to share between the importing thread and its one pool task; the
// values are the importer's once Take returned them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/sync.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/pool/sign_replay.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

// Rewards and swap orders carry the producer's key without a nonce.
bool NoncedTx(TxItr& tx);

struct ImportValues {
  static constexpr uint32_t kNone = UINT32_MAX;
  bool bigMarks = true, rewardsFrozen = true;
  std::vector<db::leveldb::Value> counted;  // per transaction
  std::vector<db::leveldb::Value> nonces;   // per nonced transaction
  SignIds signIds;                          // the counted-signature identities
  std::vector<db::leveldb::Value> signs;    // per entry of signIds.Keys()
  std::vector<uint64_t> spendable;          // per payer address
  // Per transaction its payer's entry of spendable, and a transfer's
  // paying address's; kNone when it pays nothing.
  std::vector<uint32_t> payer, payee;
};

class ImportReads {
  struct Private {};

 public:
  // Takes the store's write count, then starts the reads of txs on the
  // pool (unless onPool is false); null without a state store or
  // transactions. `ledger`: balances count (a chain without a ledger has
  // none to spend).
  static std::shared_ptr<ImportReads> Start(const db::Stores& stores, const std::vector<TxItrPtr>& txs, bool ledger,
                                            bool onPool = true);
  ImportReads(Private, const db::Stores& stores, const std::vector<TxItrPtr>& txs, bool ledger);

  // Does the reads not yet begun on this thread (tests: all of them before
  // a write).
  void ReadNow() { (void)Work(); }

  // Does the reads not yet begun and waits (bounded) for those under way;
  // the values when they are for txs, all reads succeeded and the store had
  // no write since Start, else null. Once only.
  ImportValues* Take(const std::vector<TxItrPtr>& txs);
  // No write to the state store since Start.
  bool Unchanged() const;
  // Does or waits for (bounded) what is left, so that no read outlives the
  // import, also one that is refused before its check.
  void Join() noexcept;

 private:
  struct Part {
    uint8_t family;
    uint32_t from, to;
  };
  // Either thread; false when the other one prepared and did not finish in time.
  bool Work();
  void Prepare();
  void Read(const Part& p);
  void Finish();

  // The chain's stores the reads are of; store_ is the state store.
  const db::Stores stores_;
  db::leveldb::LevelDB* const store_;
  const uint64_t writes_;
  const std::vector<TxItrPtr> txs_;
  const bool ledger_;
  std::atomic<bool> claimed_{false};  // the prepare is taken
  utils::Latch prepared_;
  // Written by Prepare before prepared_, then by each part in its own range.
  std::vector<std::string_view> countedKeys_, nonceKeys_, addrs_;
  std::vector<db::leveldb::Value> balances_, rewards_;
  std::vector<Part> parts_;
  ImportValues values_;
  std::atomic<size_t> next_{0}, done_{0};
  std::atomic<bool> failed_{false};
  utils::Latch finished_;  // every part read and the balances filled
};

}  // namespace zelb_chain::mining
