/*
 * Gives a transaction an identity from its first input's key and its signature, and keeps an index
 * of the counted ones, so that a used signature is refused under another nonce. Blocks are checked
 * against that index and against the earlier blocks passed in. CountSigns writes two entries per
 * identity, one to look it up and one ordered by lock height, and removes both once that height is
 * counted. The in-memory sets work on views, so the buffers behind them must outlive them.
 */
#include "zelb_chain/mining/sign_replay.h"

#include <typeinfo>

#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/leveldb_key.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/snap.h"
#include "zelb_chain/mining/import_reads.h"
#include "zelb_chain/mining/tx_classes.h"
#include "zelb_chain/mining/tx_token_cancel_order.h"
#include "zelb_chain/mining/tx_token_new_order.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

// The lock height's place in an expiry key: big-endian, so that the keys
// of the heights that leave lie side by side.
constexpr size_t kHeightBytes = 8;

void AppendBigEndian(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

// Returns false with out untouched when the transaction has no identity; callers rely on this to
// append many identities to one buffer. The typeid comparisons match the exact class, so a class
// derived from a named one is not covered by them.
bool AppendSignId(TxItr& tx, std::string& out) {
  if (!NoncedTx(tx)) return false;
  const TxItr& t = tx;
  if (typeid(t) == typeid(TxTokenNewOrder) || typeid(t) == typeid(TxTokenCancelOrder)) return false;
  const Vin& in = tx.GetVin()[0];
  out.append(in.Puk);
  auto* members = dynamic_cast<TxMultsignBase*>(&tx);
  if (members && (typeid(t) == typeid(Tx_Multsign_Pay) || typeid(t) == typeid(Tx_Multsign_Name))) {
    // The members sign these bytes but for the index they end in.
    auto signed_ = members->GetWaitSign(0);
    out.append(utils::Hash_SHA3_256(signed_ ? *signed_ : std::string()));
    return true;
  }
  out.append(in.Sign);
  return true;
}

std::string SignIdOf(TxItr& tx) {
  std::string id;
  (void)AppendSignId(tx, id);
  return id;
}

void SignIds::Fill(const std::vector<TxItrPtr>& txs) {
  flat_.clear();
  keys_.clear();
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(txs.size());
  // Mostly a key and a signature each.
  flat_.reserve(txs.size() * 96);
  for (const auto& tx : txs) {
    const size_t from = flat_.size();
    if (tx && AppendSignId(*tx, flat_)) spans.emplace_back(from, flat_.size() - from);
  }
  keys_.reserve(spans.size());
  // Views are taken only now that flat_ has stopped growing, as a reallocation would leave earlier
  // ones dangling. Transactions without an identity are skipped, so a key's index is not its
  // transaction's.
  for (const auto& [from, n] : spans) keys_.emplace_back(flat_.data() + from, n);
}

void SignSeen::AddAll(const std::vector<TxItrPtr>& txs) {
  // Kept in lists_ and not in a local, because the set is given views into its bytes.
  const SignIds& ids = lists_.emplace_back(txs);
  set_.Reserve(set_.Size() + ids.Keys().size());
  for (const auto& k : ids.Keys()) set_.Insert(k);
}

bool SignSeen::Add(std::string_view id) { return set_.Insert(id); }

bool SignSeen::Add(TxItr& tx) {
  std::string id;
  if (!AppendSignId(tx, id)) return true;
  // Looked up first, so that a repeat leaves no string behind in own_, which holds the bytes for
  // the set.
  if (set_.Contains(id)) return false;
  return set_.Insert(own_.emplace_back(std::move(id)));
}

Status CheckSignNotCounted(TxItr& tx) {
  if (!db::LevelTempDB) return {};
  const std::string id = SignIdOf(tx);
  if (id.empty()) return {};
  auto got = db::LevelTempDB->Get(db::leveldb::JoinedKey{cfg::DBKEY_sign_counted, id});
  if (!got) return std::unexpected(got.error());
  if (*got) return std::unexpected(kErrSignCounted);
  return {};
}

Status CheckSignsOfBlock(const std::vector<TxItrPtr>& txs,
                         std::span<const std::shared_ptr<const std::vector<TxItrPtr>>> earlier,
                         const ImportValues* ahead) {
  SignIds own;
  if (!ahead) own.Fill(txs);
  const SignIds& ids = ahead ? ahead->signIds : own;
  const std::vector<std::string_view>& keys = ids.Keys();
  if (keys.empty()) return {};
  Result<std::vector<db::leveldb::Value>> read = std::vector<db::leveldb::Value>(keys.size());
  if (!ahead && db::LevelTempDB) read = db::GetStateFamily(cfg::DBKEY_sign_counted, keys);
  if (!read) return std::unexpected(read.error());
  const std::vector<db::leveldb::Value>& counted = ahead ? ahead->signs : *read;
  // Values are matched to keys by position, so the two lists must have the same length.
  if (counted.size() != keys.size()) return std::unexpected(cfg::ERROR_params_fail);
  // Earlier blocks go in first, then this block's keys one by one, so a copy of either gives the
  // same error: with keys A, B, A the third is refused.
  SignSeen seen;
  for (const auto& list : earlier) {
    if (list) seen.AddAll(*list);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (counted[i]) return std::unexpected(kErrSignCounted);
    if (!seen.Add(keys[i])) return std::unexpected(kErrSignRepeated);
  }
  return {};
}

Status CountSigns(const std::vector<TxItrPtr>& txs, uint64_t height, uint64_t from) {
  if (!db::LevelTempDB) return std::unexpected(db::kErrStoreNotOpen);
  db::leveldb::LevelDB& store = *db::LevelTempDB;
  // Kept: each signature whose transaction a later block could take.
  std::string locks, expiries;
  std::vector<std::pair<size_t, size_t>> spans;  // the identity's place in expiries
  std::string id;
  for (const auto& tx : txs) {
    if (!tx) continue;
    const uint64_t lock = tx->GetLockHeight();
    if (lock <= height) continue;
    id.clear();
    if (!AppendSignId(*tx, id)) continue;
    locks.append(utils::Uint64ToBytes(lock));
    AppendBigEndian(expiries, lock);
    spans.emplace_back(expiries.size(), id.size());
    expiries.append(id);
  }
  // Views are made after the loop, when both buffers are complete. Each identity lies right behind
  // its lock height in expiries, so one copy of the bytes serves both key families.
  std::vector<db::leveldb::KVView> counted, expiring;
  counted.reserve(spans.size());
  expiring.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto [at, n] = spans[i];
    const std::string_view key(expiries.data() + at, n);
    counted.push_back({key, std::string_view(locks.data() + i * 8, 8)});
    expiring.push_back({std::string_view(expiries.data() + at - kHeightBytes, n + kHeightBytes), {}});
  }
  if (auto s = store.SetJoined(cfg::DBKEY_sign_counted, counted); !s) return s;
  if (auto s = store.SetJoined(cfg::DBKEY_sign_expiry, expiring); !s) return s;
  // Left: those whose lock height this count passed.
  std::string lo(cfg::DBKEY_sign_expiry), hi(cfg::DBKEY_sign_expiry);
  // Clears lock heights from + 1 to height: with from 10 and height 12, those of 11 and 12 go and
  // 13 stays. Entries written above have a lock height over height, so they are not in the range.
  AppendBigEndian(lo, from < height ? from + 1 : height);
  // height + 1 would wrap to 0 here, so the range ends with the key family instead.
  if (height == UINT64_MAX) {
    hi = utils::LeveldbPrefixEnd(cfg::DBKEY_sign_expiry);
  } else {
    AppendBigEndian(hi, height + 1);
  }
  const auto passed = store.GetSnap().GetInRange(db::leveldb::EncodeKVKey(lo), db::leveldb::EncodeKVKey(hi));
  if (passed.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(2 * passed.size());
  const size_t head = cfg::DBKEY_sign_expiry.size() + kHeightBytes;
  for (const auto& [stored, value] : passed) {
    auto key = db::leveldb::DecodeKVKey(stored);
    if (!key) return std::unexpected(key.error());
    if (key->size() < head) continue;
    // The rest of the expiry key is the identity, which gives the lookup entry's key without
    // another read. It must be copied before key is moved from.
    keys.push_back(std::string(cfg::DBKEY_sign_counted) + key->substr(head));
    keys.push_back(std::move(*key));
  }
  return store.Del(keys);
}

}  // namespace zelb_chain::mining
