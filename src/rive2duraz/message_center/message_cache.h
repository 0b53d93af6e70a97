// The broadcast message cache: broadcast messages kept in the area's store
// for the peers that pull them, filed by generation so that old ones can be
// purged a generation at a time.
//
// The functions are safe from any thread; the store serialises its own
// reads and writes, the generation is one atomic number.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rive2duraz/protos/message_multicast.pb.h"
#include "utils/error.h"
#include "utils/leveldb_store.h"

namespace rive2duraz::message_center {

// Directory of the cache store inside the configuration directory.
inline constexpr std::string_view MessageCacheDir = "p2pmessage";

// Outer keys of the store (each written as 8 bytes big-endian): the
// generation counter, how far the purge has got, and the cached messages.
inline constexpr uint64_t DBKEY_broadcast_add_value = 3000;
inline constexpr uint64_t DBKEY_broadcast_clean = 3001;
inline constexpr uint64_t DBKEY_broadcast_msg = 3002;

// The process-wide cache generation, 1 at start; the area loads, advances
// and stores it.
std::atomic<uint64_t>& CurBroadcastAddValue();

// B(3002 as 8 bytes BE) ‖ B(generation as 8 bytes BE) ‖ B(hash), where B is
// a 2-byte big-endian length and the bytes. Fails for an empty hash.
utils::Result<std::string> MessageCacheKey(std::string_view hash, uint64_t generation);

// Opens (creating when absent) the cache store in confDir.
utils::Result<std::unique_ptr<utils::LevelDB>> OpenMessageCache(const std::string& confDir);

// Stores the record under the hash in the current generation.
utils::Status AddMessageCache(std::string_view hash, const go_protos::MessageMulticast& record, utils::LevelDB& db);

// The cached record's bytes: looked up in the current generation, then in
// the one before it (when there is one); utils::kErrNotFound when in
// neither.
utils::Result<std::string> FindMessageCacheByHash(std::string_view hash, utils::LevelDB& db);

}  // namespace rive2duraz::message_center
