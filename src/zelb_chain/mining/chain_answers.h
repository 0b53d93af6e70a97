// The answering side of the chain's neighbour questions, read from one main
// store: the current height (10202), one block with its transactions
// (10206), the newest head (10218) and a run of blocks following the stored
// next-block links (10234). Answers are built from the stored bytes as they
// are; a question the store cannot answer gets no answer.
//
// Stateless; safe from any thread as far as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelb_chain/db/leveldb/leveldb.h"

namespace zelb_chain::mining {

// Longest run one batch answer holds, whatever the question asked for.
inline constexpr uint64_t kMaxAnswerBlocks = 100;

// 8 zero bytes, then the height little-endian.
std::string AnswerHeight(uint64_t height);
// The block stored under hash, as a BlockHeadAndTxs record.
std::optional<std::string> AnswerBlockHeadVO(db::leveldb::LevelDB& main, std::string_view hash);
// The head stored under hash, as a BlockHead record.
std::optional<std::string> AnswerHead(db::leveldb::LevelDB& main, std::string_view hash);
// Up to Length blocks (at most kMaxAnswerBlocks) from BHash along the stored
// next-block links, as a RepeatedBlockHeadAndTxs record.
std::optional<std::string> AnswerBlockHeadVOMore(db::leveldb::LevelDB& main, std::string_view request);

}  // namespace zelb_chain::mining
