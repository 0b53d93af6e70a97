/*
 * Turns a transaction's lock height, first key and signature into a byte identity, and uses it to
 * refuse a signature that comes back. A single transaction is looked up by CheckSignNotCounted; a
 * block's list goes through SignIds into CheckSignsOfBlock; CountSigns records what a block
 * counted and drops what has expired. Stored keys begin with the big-endian lock height, so one
 * key range covers the expired ones. SignIds and SignSeen work on views, so the buffers behind
 * them must stay put while the views are in use.
 */
#include "zelb_chain/mining/pool/sign_replay.h"

#include <typeinfo>

#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/leveldb_key.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/snap.h"
#include "zelb_chain/mining/pool/import_reads.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/token/tx_token_cancel_order.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

// Highest byte first, so byte order in the store equals numeric order: 258 ends in the bytes 1, 2
// and sorts after 255. CountSigns needs this for its range bounds.
void AppendBigEndian(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

bool AppendSignId(TxItr& tx, std::string& out) {
  if (!NoncedTx(tx)) return false;
  const TxItr& t = tx;
  if (typeid(t) == typeid(TxTokenNewOrder) || typeid(t) == typeid(TxTokenCancelOrder)) return false;
  const Vin& in = tx.GetVin()[0];
  AppendBigEndian(out, tx.GetLockHeight());
  out.append(in.Puk);
  if (typeid(t) == typeid(Tx_Multsign_Pay) || typeid(t) == typeid(Tx_Multsign_Name)) {
    // The members sign these bytes but for the index they end in.
    auto signed_ = static_cast<TxMultsignBase&>(tx).GetWaitSign(0);
    // Two copies that differ only in the members' signatures get the same identity, since those
    // signatures are not part of it.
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

// Works in two passes: views taken while flat_ is still growing would dangle if it moved, so
// offsets are noted first. Null entries and those without an identity are skipped, so an index
// into keys_ is not an index into txs.
void SignIds::Fill(const std::vector<TxItrPtr>& txs) {
  flat_.clear();
  keys_.clear();
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(txs.size());
  // Mostly a key and a signature each.
  flat_.reserve(txs.size() * 104);
  for (const auto& tx : txs) {
    const size_t from = flat_.size();
    if (tx && AppendSignId(*tx, flat_)) spans.emplace_back(from, flat_.size() - from);
  }
  keys_.reserve(spans.size());
  for (const auto& [from, n] : spans) keys_.emplace_back(flat_.data() + from, n);
}

// A deque does not move its elements when it grows at the end, so the views set_ holds into
// earlier lists stay valid.
void SignSeen::AddAll(const std::vector<TxItrPtr>& txs) {
  const SignIds& ids = lists_.emplace_back(txs);
  set_.Reserve(set_.Size() + ids.Keys().size());
  for (const auto& k : ids.Keys()) set_.Insert(k);
}

bool SignSeen::Add(std::string_view id) { return set_.Insert(id); }

bool SignSeen::Add(TxItr& tx) {
  std::string id;
  if (!AppendSignId(tx, id)) return true;
  // Tested before storing, so a repeat does not grow own_. The set must view the string in own_,
  // as the local one ends with this call.
  if (set_.Contains(id)) return false;
  return set_.Insert(own_.emplace_back(std::move(id)));
}

Status CheckSignNotCounted(const db::Stores& stores, TxItr& tx) {
  if (!stores.state) return {};
  const std::string id = SignIdOf(tx);
  if (id.empty()) return {};
  auto got = stores.state->Get(db::leveldb::JoinedKey{cfg::DBKEY_sign_counted, id});
  // A failed read is passed on and not taken for an absent signature.
  if (!got) return std::unexpected(got.error());
  if (*got) return std::unexpected(kErrSignCounted);
  return {};
}

Status CheckSignsOfBlock(const SignIds& ids, std::span<const db::leveldb::Value> counted,
                         std::span<const std::shared_ptr<const std::vector<TxItrPtr>>> earlier) {
  const std::vector<std::string_view>& keys = ids.Keys();
  if (keys.empty()) return {};
  // counted[i] answers for keys[i], so the lengths must agree before the loop indexes both.
  if (counted.size() != keys.size()) return std::unexpected(cfg::ERROR_params_fail);
  SignSeen seen;
  for (const auto& list : earlier) {
    if (list) seen.AddAll(*list);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (counted[i]) return std::unexpected(kErrSignCounted);
    // Add records the key as it tests it, so with keys A, B, A the third step finds the first A.
    if (!seen.Add(keys[i])) return std::unexpected(kErrSignRepeated);
  }
  return {};
}

Status CountSigns(const db::Stores& stores, const std::vector<TxItrPtr>& txs, uint64_t height, uint64_t from) {
  if (!stores.state) return std::unexpected(db::kErrStoreNotOpen);
  db::leveldb::LevelDB& store = *stores.state;
  // Kept: each signature whose transaction a later block could take.
  SignIds ids;
  {
    std::vector<TxItrPtr> later;
    later.reserve(txs.size());
    for (const auto& tx : txs) {
      if (tx && tx->GetLockHeight() > height) later.push_back(tx);
    }
    ids.Fill(later);
  }
  std::vector<db::leveldb::KVView> kept;
  kept.reserve(ids.Keys().size());
  for (const auto& k : ids.Keys()) kept.push_back({k, {}});
  if (auto s = store.SetJoined(cfg::DBKEY_sign_counted, kept); !s) return s;
  // Left: those whose lock height this count passed.
  std::string lo(cfg::DBKEY_sign_counted), hi(cfg::DBKEY_sign_counted);
  // From 10 to height 12 the range takes lock heights 11 and 12, with 13 as its upper bound. If
  // `from` is not below the height, the height alone is cleared.
  AppendBigEndian(lo, from < height ? from + 1 : height);
  // height + 1 would wrap to 0 here, so the end of the whole prefix bounds the range.
  if (height == UINT64_MAX) {
    hi = utils::LeveldbPrefixEnd(cfg::DBKEY_sign_counted);
  } else {
    AppendBigEndian(hi, height + 1);
  }
  const auto passed = store.GetSnap().GetInRange(db::leveldb::EncodeKVKey(lo), db::leveldb::EncodeKVKey(hi));
  if (!passed) return std::unexpected(passed.error());
  if (passed->empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(passed->size());
  for (const auto& [stored, value] : *passed) {
    auto key = db::leveldb::DecodeKVKey(stored);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return store.Del(keys);
}

}  // namespace zelb_chain::mining
