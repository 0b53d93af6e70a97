#include "keystore/adapter/base58/base58.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/imdb/cmn_rec_tool.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/msg_pusher.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/msgpool/msg_pool.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::chat::handler {

void GetAllAwakeUser(const std::string& addr, const std::string& machineId, const go_protos::AddrMidRec& ver) {
  if (!clustermgr::InCluster(addr, "")) return;
  auto db = imdb::db::GetDB(keystore::adapter::base58::Encode(addr));
  if (!db) return;
  auto recs = imdb::GetCmnRecByKey(*db, "UserAddrFriends" + addr);
  imdb::GetMsgPusher(addr, addr, addr)->Push(machineId, ver);
  if (recs) {
    for (const auto& rec : *recs) {
      go_protos::UserFriendMsgAwake awake;
      if (!rec.Value || !awake.Unmarshal(*rec.Value)) continue;
      auto [copy, differs] = imdb::CheckAddrMachineMsgIsCopy(*db, awake.GetFrom(), awake.GetTo(), machineId);
      tools::Info("GetAllAwakeUser copy index {} differs {}", copy, differs);
      (void)imdb::GetMsgPusher(awake.GetFrom(), awake.GetTo(), addr)->SendMsg();
    }
  }
  (void)msgpool::DefaultPool().OnRecv(addr, machineId);
}

}  // namespace zelbim::chat::handler
