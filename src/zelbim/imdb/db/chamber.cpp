#include "zelbim/imdb/db/chamber.h"

#include <algorithm>
#include <map>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "utils/decimal.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::imdb::db {

namespace b58 = keystore::adapter::base58;
namespace log = rive2duraz::engine;

namespace {

// The sync user list: a hash keyed by the single byte "U".
constexpr std::string_view kSyncUserListKey = "\x55";

std::string NodeKey(std::string_view prefix, std::string_view node, std::string_view suffix) {
  std::string k(prefix);
  k += node;
  k += suffix;
  return k;
}

bool ByTimestamp(const go_protos::ChamberOperate& a, const go_protos::ChamberOperate& b) {
  return a.Timestamp < b.Timestamp;
}

}  // namespace

int64_t GetChamberDataVersion(IDB& db, std::string_view node) {
  auto v = db.Get(NodeKey(imconfig::DBKEY_ChamberVersionAll, node, "chamberVerAll"));
  if (!v) {
    log::Log().Error("GetChamberDataVersion error {}", v.error().message());
    return 1;
  }
  if (!*v) return 1;
  const int64_t n = utils::ParseDecimalInt64(**v).value_or(0);
  return n == 0 ? 1 : n;
}

std::vector<go_protos::ChamberOperate> dedupAndSort(std::vector<go_protos::ChamberOperate> ops) {
  std::stable_sort(ops.begin(), ops.end(), ByTimestamp);
  // The key joins uid and id without a separator: peers dedup the same way.
  std::map<std::string, go_protos::ChamberOperate> latest;
  for (go_protos::ChamberOperate& op : ops) {
    std::string key = op.Uid + op.Id;
    latest.insert_or_assign(std::move(key), std::move(op));
  }
  std::vector<go_protos::ChamberOperate> out;
  out.reserve(latest.size());
  for (auto& [key, op] : latest) out.push_back(std::move(op));
  std::stable_sort(out.begin(), out.end(), ByTimestamp);
  return out;
}

utils::Result<std::string> GetChamberData(const go_protos::ChamberData& req) {
  tools::Info("########## 请求版本000 nodeID {} ----- {}", req.NodeId, req.Version);
  const std::string node = b58::Decode(req.NodeId);
  auto db = GetDB(req.NodeId);
  if (!db) return utils::Fail(kErrNoStore);

  go_protos::ChamberDataList reply;
  reply.Version = GetChamberDataVersion(*db, node);
  tools::Info("密室当前最新版本号+++{}", reply.Version);
  if (reply.Version < 0) return reply.Marshal();

  auto chambers = db->HGetAll(NodeKey(imconfig::DBKEY_SetChamberData, node, "ms"));
  if (!chambers) return utils::Fail(chambers.error());
  for (const FVPair& p : *chambers) {
    go_protos::ChamberData c;
    (void)c.Unmarshal(p.Value);  // a broken record keeps what was read
    c.OldPwd = p.Field;
    reply.List.push_back(std::move(c));
  }

  auto ops_pairs = db->HGetAll(NodeKey(imconfig::DBKEY_OperatesData, node, "op"));
  if (!ops_pairs) return utils::Fail(ops_pairs.error());
  std::vector<go_protos::ChamberOperate> ops;
  for (const FVPair& p : *ops_pairs) {
    if (utils::ParseDecimalInt64(p.Field).value_or(0) < req.Version) continue;
    go_protos::ChamberOperate op;
    (void)op.Unmarshal(p.Value);
    ops.push_back(std::move(op));
  }
  ops = dedupAndSort(std::move(ops));

  auto members = db->HGetAll(NodeKey(imconfig::DBKEY_SetChamberMemberData, node, "mm"));
  const std::vector<FVPair> no_members;
  const std::vector<FVPair>& member_pairs = members ? *members : no_members;

  for (const go_protos::ChamberOperate& op : ops) {
    for (go_protos::ChamberData& c : reply.List) {
      if (c.Id == op.Id) c.Operates.push_back(op);
    }
  }
  for (go_protos::ChamberData& c : reply.List) {
    for (const FVPair& p : member_pairs) {
      go_protos::ChamberMemberData m;
      if (auto st = m.Unmarshal(p.Value); !st) {
        log::Log().Error("{}", st.error().message());
        continue;
      }
      if (m.Id != c.Id) continue;
      tools::Info("密室ID {} ---- 成员 {}", m.Id, m.UID);
      c.Members.push_back(std::move(m));
    }
  }
  return reply.Marshal();
}

utils::Result<std::string> GetChamberVersionListByMachine(const go_protos::NodeMachineByVersion& req) {
  tools::Info("########## 请求版本111 nodeID {} ----- {}", req.NodeId, req.Version);
  go_protos::ChamberData all;
  all.NodeId = req.NodeId;
  return GetChamberData(all);
}

utils::Result<std::vector<FVPair>> GetUserListBykey(std::string_view key) {
  auto db = GetDB("localNode__");
  if (!db) return utils::Fail(kErrNoStore);
  return db->HGetAll(key);
}

utils::Result<std::vector<std::string>> FindSyncUserListId() {
  auto pairs = GetUserListBykey(kSyncUserListKey);
  if (!pairs) return utils::Fail(pairs.error());
  std::vector<std::string> out;
  for (FVPair& p : *pairs) {
    if (!p.Value.empty()) out.push_back(std::move(p.Value));
  }
  return out;
}

}  // namespace zelbim::imdb::db
