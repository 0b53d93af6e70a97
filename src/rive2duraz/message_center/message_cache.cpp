/*
 * Stores broadcast records under a three-part key of message prefix, generation and hash, and
 * reads them back. Writing uses the current generation and reading tries that one and the one
 * before, so a record saved in generation 4 is found while the counter is 4 or 5, but not at 6.
 */
#include "rive2duraz/message_center/message_cache.h"

#include "utils/codec.h"
#include "utils/leveldb_key.h"

namespace rive2duraz::message_center {
namespace {

const std::string& MsgOuterKey() {
  static const std::string key = utils::Uint64ToBytesByBigEndian(DBKEY_broadcast_msg);
  return key;
}

}  // namespace

std::atomic<uint64_t>& CurBroadcastAddValue() {
  static std::atomic<uint64_t> value{1};
  return value;
}

utils::Result<std::string> MessageCacheKey(std::string_view hash, uint64_t generation) {
  return utils::LeveldbMapInMapKey(MsgOuterKey(), utils::Uint64ToBytesByBigEndian(generation), hash);
}

utils::Result<std::unique_ptr<utils::LevelDB>> OpenMessageCache(const std::string& confDir) {
  std::string path = confDir;
  // "conf" and "conf/" lead to the same path; an empty confDir gives a path relative to the
  // working directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += MessageCacheDir;
  return utils::CreateLevelDB(std::move(path));
}

utils::Status AddMessageCache(std::string_view hash, const go_protos::MessageMulticast& record, utils::LevelDB& db) {
  const uint64_t generation = CurBroadcastAddValue().load();
  return db.SaveMapInMap(MsgOuterKey(), utils::Uint64ToBytesByBigEndian(generation), hash, record.Marshal());
}

utils::Result<std::string> FindMessageCacheByHash(std::string_view hash, utils::LevelDB& db) {
  // One read of the generation, so a concurrent advance cannot make the two
  // look-ups skip a generation.
  const uint64_t generation = CurBroadcastAddValue().load();
  auto found = db.FindMapInMapByKeyIn(MsgOuterKey(), utils::Uint64ToBytesByBigEndian(generation), hash);
  // Only a not-found result goes on to the older generation; other store errors are returned as
  // they are. The bound also keeps generation - 1 from wrapping around at 0.
  if (found || found.error() != utils::kErrNotFound || generation <= 1) return found;
  return db.FindMapInMapByKeyIn(MsgOuterKey(), utils::Uint64ToBytesByBigEndian(generation - 1), hash);
}

}  // namespace rive2duraz::message_center
