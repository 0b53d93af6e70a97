/*
 * Answers neighbours' questions with marshalled records looked up in one main store. One internal
 * reader loads a head by hash; the other starts from that head and gathers the raw bytes of the
 * transactions it lists. A failed read, an absent or empty record and an unparsable head all
 * become nullopt, so a caller cannot tell them apart.
 */
#include "zelb_chain/mining/chain_answers.h"

#include "utils/codec.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/protos/go_protos/blockhead.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"
#include "zelb_chain/protos/go_protos/getblockheadvomorerequest.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

std::optional<go_protos::BlockHead> AnswerStoredHead(db::leveldb::LevelDB& main, std::string_view hash) {
  std::string key(cfg::DBKEY_BlockHead);
  key += hash;
  auto r = main.Get(key);
  if (!r || !*r || (*r)->empty()) return std::nullopt;
  go_protos::BlockHead h;
  if (!h.Unmarshal(**r)) return std::nullopt;
  return h;
}

std::optional<go_protos::BlockHeadAndTxs> AnswerStoredBlock(db::leveldb::LevelDB& main, std::string_view hash) {
  auto head = AnswerStoredHead(main, hash);
  if (!head) return std::nullopt;
  go_protos::BlockHeadAndTxs rec;
  for (const auto& id : head->Tx) {
    std::string key(cfg::DBKEY_Block_tx);
    key += id;
    auto tx = main.Get(key);
    // A block is answered whole or not at all.
    if (!tx || !*tx || (*tx)->empty()) return std::nullopt;
    rec.TxBs.push_back(std::move(**tx));
  }
  rec.Bh = std::move(*head);
  return rec;
}

}  // namespace

// Height 258 gives sixteen bytes: eight zeros, then 02 01 and six more zeros.
std::string AnswerHeight(uint64_t height) { return std::string(8, '\0') + utils::Uint64ToBytes(height); }

std::optional<std::string> AnswerBlockHeadVO(db::leveldb::LevelDB& main, std::string_view hash) {
  auto rec = AnswerStoredBlock(main, hash);
  if (!rec) return std::nullopt;
  return rec->Marshal();
}

std::optional<std::string> AnswerHead(db::leveldb::LevelDB& main, std::string_view hash) {
  auto h = AnswerStoredHead(main, hash);
  if (!h) return std::nullopt;
  return h->Marshal();
}

std::optional<std::string> AnswerBlockHeadVOMore(db::leveldb::LevelDB& main, std::string_view request) {
  go_protos::GetBlockHeadVOMoreRequest req;
  if (!req.Unmarshal(request)) return std::nullopt;
  // A Length of 500 is cut to 100; with 0 the loop does not run, and the empty run becomes nullopt
  // below.
  const uint64_t want = std::min<uint64_t>(req.Length, kMaxAnswerBlocks);
  go_protos::RepeatedBlockHeadAndTxs out;
  std::string h = req.GetBHash();
  for (uint64_t i = 0; i < want && !h.empty(); ++i) {
    auto rec = AnswerStoredBlock(main, h);
    // A block missing midway ends the run; those gathered so far are still answered.
    if (!rec) break;
    // Read before the move below, which empties rec.
    h = rec->Bh->GetNextblockhash();
    out.Bhat.push_back(std::move(*rec));
  }
  if (out.Bhat.empty()) return std::nullopt;
  return out.Marshal();
}

}  // namespace zelb_chain::mining
