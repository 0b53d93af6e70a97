// Counted input signatures. The bytes a chain input signs name neither its
// key nor its nonce, so a counted transaction's signature verifies again
// under its sender's next nonce, put there by anyone. The state store keeps
// the identity of each counted signature while a block may still take its
// transaction: up to its lock height, which is signed, so that a copy
// carries it too and the identity begins with it. The import refuses a
// block, and the pool a transaction, whose signature is counted or repeats
// one before it; an honest repeat of a transaction changes one of its
// signed fields (its lock height, comment or gas).
//
// Free functions over the stores they are handed, safe from any thread as
// the stores are. A SignIds belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/pool/id_set.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

using utils::Error;
using utils::Result;
using utils::Status;

inline const Error& kErrSignCounted = ::utils::ErrorConstant("input signature already counted");
inline const Error& kErrSignRepeated = ::utils::ErrorConstant("input signature repeated in the chain");
inline const Error& kErrSignPending = ::utils::ErrorConstant("input signature already pending");

// Appends the identity of tx's signature to out: its lock height (8 bytes,
// big-endian, so that the identities of one height lie side by side), the
// first input's key and its signature. The multi-signature payment and
// name classes check no signature of their first input (the set's merged
// key) but the members' over one set of bytes: for them the SHA3-256 of
// those bytes stands for the signature. False, nothing appended, for a
// class left out: the producer's classes, which carry no nonce, and the
// token orders, whose token input signs the whole record, nonce included.
bool AppendSignId(TxItr& tx, std::string& out);
// The identity, or empty.
std::string SignIdOf(TxItr& tx);

// The identities of a list's transactions side by side in one buffer.
class SignIds {
 public:
  SignIds() = default;
  explicit SignIds(const std::vector<TxItrPtr>& txs) { Fill(txs); }
  SignIds(const SignIds&) = delete;
  SignIds& operator=(const SignIds&) = delete;

  void Fill(const std::vector<TxItrPtr>& txs);
  // Those of the transactions that have one, in list order; views of this
  // object's buffer.
  const std::vector<std::string_view>& Keys() const { return keys_; }

 private:
  std::string flat_;
  std::vector<std::string_view> keys_;
};

// The identities of transactions before: of whole blocks, and of those
// added one by one. Views of the lists and ids it keeps.
class SignSeen {
 public:
  // A block's, whose repeats among themselves are not looked at.
  void AddAll(const std::vector<TxItrPtr>& txs);
  // False when the identity was there already; a view that outlives this.
  bool Add(std::string_view id);
  // False when tx's identity was there already; true for one without.
  bool Add(TxItr& tx);

 private:
  std::deque<SignIds> lists_;
  std::deque<std::string> own_;
  internal::IdSet set_;
};

// None when the state store holds no counted signature of tx's identity
// (nor any store is open); kErrSignCounted, or the store's failure.
Status CheckSignNotCounted(const db::Stores& stores, TxItr& tx);

// The import's check of a block's transactions: none has a counted
// signature, or one that repeats another's of the block or of the
// uncounted blocks before it (`earlier`). `ids`: the block's identities,
// `counted`: the state store's value of each.
Status CheckSignsOfBlock(const SignIds& ids, std::span<const db::leveldb::Value> counted,
                         std::span<const std::shared_ptr<const std::vector<TxItrPtr>>> earlier);

// The count of a block at `height`, the previous counted height being
// `from`: each signature whose lock height lies above the height is kept,
// and those of a lock height in (from, height] leave (no later block can
// take their transactions). Its writes go out with the count's.
Status CountSigns(const db::Stores& stores, const std::vector<TxItrPtr>& txs, uint64_t height, uint64_t from);

}  // namespace zelb_chain::mining
