#include "zelbim/chat/handler/backup_tasks.h"

#include <string>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/key_locker.h"
#include "utils/task_pool.h"
#include "zelbim/bean/tables.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/clustermgr/task.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/imdb/backup.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/protos/task_info.pb.h"

namespace zelbim::chat::handler {
namespace {

namespace log = rive2duraz::engine;

utils::KeyLocker& UserLocks() {
  static auto* k = new utils::KeyLocker(1000);
  return *k;
}

void StartBackups(const std::string& user) {
  utils::RunGuarded([user] { imdb::BackupUserMsg(user); });
  const std::string raw = keystore::adapter::base58::Decode(user);
  if (raw.empty()) return;
  auto groups = imdb::GetUserGroupState(imdb::db::GetDB(user), raw);
  if (!groups) return;
  for (const auto& g : *groups) {
    if (!clustermgr::IsPusherForAddrAndToken(g.GroupId, "")) continue;
    utils::RunGuarded([group = keystore::adapter::base58::Encode(g.GroupId), user] {
      imdb::BackupGroupMsgFile(group, user);
    });
  }
}

// Accepts the notice when its version is above the stored one; the switch
// type goes to a hash of its own, which the backup reads back.
void TakeNotice(const go_protos::BackupFile& n) {
  auto db = imdb::db::GetDB(imdb::kAllNodesDB);
  if (!db) {
    log::Log().Error("UserBackupFile save err: {}", imdb::db::kErrNoStore.message());
    return;
  }
  UserLocks().Lock(n.UserId);
  auto stored = db->HGet(imdb::kUserBackupFileConfig, n.UserId);
  if (!stored) {
    UserLocks().UnLock(n.UserId);
    return;
  }
  const int64_t have = *stored ? utils::BytesToInt64(**stored) : 0;
  if (have >= n.Version) {
    UserLocks().UnLock(n.UserId);
    return;
  }
  utils::Status st;
  if (auto a = db->HSet(imdb::kUserBackupFileConfig, n.UserId, utils::Int64ToBytes(n.Version)); !a) {
    st = utils::Fail(a.error());
  } else if (auto b = db->HSet(imdb::kUserBackupFileType, n.UserId, utils::Int64ToBytes(n.BackupType)); !b) {
    st = utils::Fail(b.error());
  } else {
    bean::SetBackupFile(n.UserId, n.BackupType);
  }
  UserLocks().UnLock(n.UserId);
  if (!st) {
    log::Log().Error("UserBackupFile save err: {}", st.error().message());
    return;
  }
  if (n.BackupType == 1) StartBackups(n.UserId);
}

}  // namespace

void UserBackupFile(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "UserBackupFile")) return;
  log::Log().Error("UserBackupFile handler");
  std::string notice = m.Body ? m.Body->GetContent() : std::string();
  const bool forwarded = m.Head.GetSenderSuperId() == m.Head.GetSender();
  if (forwarded) {
    // Only a cluster node forwards; anyone else is not confirmed either.
    if (!ProvenClusterNode(p, m)) {
      log::Log().Error("UserBackupFile: forward from an unknown node {}", SenderText(m));
      return;
    }
    go_protos::ForwardMsg fwd;
    if (auto st = fwd.Unmarshal(notice); !st) {
      log::Log().Error("PipelineHandler: json.Unmarshal ForwardMsg failed, err: {}", st.error().message());
      return;
    }
    utils::RunGuarded([sender = m.Head.GetSender(), hash = fwd.TaskHash, vid = fwd.Vid] {
      (void)clustermgr::ConfirmForwardedTask(imconfig::GetArea(), sender, hash, vid);
    });
    notice = fwd.Message.value_or("");
  }
  go_protos::BackupFile n;
  if (!n.Unmarshal(notice)) return;
  // Direct notices only from the user they name.
  if (!forwarded && SenderText(m) != n.UserId) {
    log::Log().Error("UserBackupFile err: {} sender {}", kSenderRefused, SenderText(m));
    return;
  }
  TakeNotice(n);
}

void NotifyMasterOkV2(Controller*, const Packet& p, Message& m) {
  // The receipts delete tasks sent to the head's sender: only a proven,
  // known cluster node may name itself there.
  if (!ProvenClusterNode(p, m)) {
    log::Log().Error("NotifyMasterOkV2: receipts from an unknown node {}", SenderText(m));
    return;
  }
  if (!m.Body || !m.Body->Content || m.Body->Content->empty()) {
    log::Log().Error("NotifyMasterOkV2 empty content from {}", SenderText(m));
    return;
  }
  go_protos::ReceiptInfo info;
  if (auto st = info.Unmarshal(*m.Body->Content); !st) {
    log::Log().Error("confirmLogRecvHandler: json.Unmarshal confirmRecvMsg failed,err: {}", st.error().message());
    return;
  }
  auto manager = clustermgr::TaskManagerTransfer();
  if (!manager) return;
  for (const auto& r : info.List) {
    clustermgr::Task t;
    t.To = m.Head.GetSender();
    t.Hash = r.TaskHash;
    t.ClusterId = static_cast<int>(r.ClusterID);
    t.LogIndex = r.LogIndex;
    utils::RunGuarded([manager, t] {
      if (auto st = manager->DelTaskDataForDbV2(t); !st) {
        log::Log().Error("DelTaskDataForDbV2 {}: {}", t.Hash, st.error().message());
      }
    });
  }
}

}  // namespace zelbim::chat::handler
