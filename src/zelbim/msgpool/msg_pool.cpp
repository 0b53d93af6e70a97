#include "zelbim/msgpool/msg_pool.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/bean/tables.h"
#include "zelbim/bean/virtual_cluster.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::msgpool {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

std::string ChatStateKey(const go_protos::ChatMsgState& s) {
  return fmt::format("{}{}{}{}{}{}", s.UserId, s.FriendId, s.MachineId, s.Min, s.Max, s.State);
}

std::string GroupStateKey(const go_protos::GroupMsgState& s) {
  return fmt::format("{}{}{}{}{}{}", s.UserId, s.GroupId, s.MachineId, s.Min, s.Max, s.State);
}

int WorkerIdOf(std::string_view key) {
  const int64_t h = bean::AddressTextHash(key);
  const uint64_t magnitude = h < 0 ? uint64_t{0} - static_cast<uint64_t>(h) : static_cast<uint64_t>(h);
  return static_cast<int>(magnitude % kWorkers);
}

MsgPool::MsgPool() : MsgPool(Options{}) {}

MsgPool::MsgPool(Options o)
    : isPusher_(std::move(o.isPusher)),
      isOnline_(o.isOnline ? std::move(o.isOnline) : OnlineCheck([](const std::string& a, const std::string& m) {
        return bean::IsOnline(bean::DeviceIsOnline(a, m));
      })),
      clock_(o.clock),
      clientPool_(static_cast<int>(o.entries)),
      toBeUploadDataList_(static_cast<int>(kMaxUploadReceivers)) {
  // Runs inside Add, under mu_.
  clientPool_.OnEvicted = [this](const std::string&, const std::shared_ptr<clientInfo>& e) {
    e->evicted.store(true);
    auto it = machinesOf_.find(B58String(e->addr));
    if (it == machinesOf_.end()) return;
    it->second.erase(e->machineId);
    if (it->second.empty()) machinesOf_.erase(it);
  };
}

void MsgPool::SetStoredHook(StoredHook hook) {
  std::unique_lock lock(hookMu_);
  hook_ = std::move(hook);
}

void MsgPool::Stored(const std::shared_ptr<clientInfo>& e) {
  std::shared_lock lock(hookMu_);
  if (hook_) hook_(e);
}

bool MsgPool::DeviceOnline(const clientInfo& e) { return isOnline_(B58String(e.addr), e.machineId); }

std::shared_ptr<clientInfo> MsgPool::getClientInfo(std::string_view addr, const std::string& machineId,
                                                   bool pusherOnly) {
  const std::string text = B58String(std::string(addr));
  if (!isOnline_(text, machineId)) return nullptr;
  if (pusherOnly && !(isPusher_ && isPusher_(addr))) return nullptr;
  std::string key = text + machineId;
  std::lock_guard lock(mu_);
  if (auto hit = clientPool_.Get(key)) return *hit;
  auto entry = std::make_shared<clientInfo>(std::string(addr), machineId, WorkerIdOf(key));
  clientPool_.Add(std::move(key), entry);
  machinesOf_[text].insert(machineId);
  return entry;
}

std::shared_ptr<clientInfo> MsgPool::Lookup(std::string_view addr, const std::string& machineId) {
  std::lock_guard lock(mu_);
  auto hit = clientPool_.Get(B58String(std::string(addr)) + machineId);
  return hit ? *hit : nullptr;
}

std::size_t MsgPool::Len() {
  std::lock_guard lock(mu_);
  return clientPool_.Len();
}

utils::Status MsgPool::PushBlockList(std::string_view addr, const std::string& machineId,
                                     const go_protos::ChamberDataList* list) {
  if (list == nullptr || list->List.empty()) return {};
  auto e = getClientInfo(addr, machineId, true);
  if (!e) return {};
  for (const go_protos::ChamberData& item : list->List) {
    tools::Info("PushBlockList version: {}, id: {}, node: {}, to: {}", item.Version, item.Id, item.NodeId,
                B58String(std::string(addr)));
    e->blockList.Set(item.Id, item);
  }
  e->blockVer.store(list->Version);
  Stored(e);
  return {};
}

utils::Status MsgPool::PushFriendList(std::string_view addr, const std::string& machineId,
                                      const go_protos::NewAddressDataList* list) {
  if (list == nullptr || list->List.empty()) return {};
  auto e = getClientInfo(addr, machineId, true);
  if (!e) return {};
  for (const go_protos::NewAddressData& item : list->List) {
    tools::Info("PushFriendList version: {}, op: {}, key: {}, to: {}", item.Version, item.OpType, item.InnerKey,
                B58String(std::string(addr)));
    e->friendList.Set(item.InnerKey, item);
  }
  e->friendVer.store(list->LocalVersion);
  Stored(e);
  return {};
}

utils::Status MsgPool::PushUserMessageListV2(std::string_view addr, const std::string& machineId,
                                             const std::vector<UserMsg>& list, const AnsweredCheck& answered) {
  if (list.empty()) return {};
  auto e = getClientInfo(addr, machineId, true);
  if (!e) return {};
  bool stored = false;
  {
    std::unique_lock lock(e->userMessageTreeMutex);
    for (const UserMsg& m : list) {
      if (answered && answered(m)) continue;
      e->userMsgListV2[m.Key] = m.Data;
      stored = true;
    }
  }
  if (stored) Stored(e);
  return {};
}

utils::Status MsgPool::PushLoginInfo(std::string_view addr, const std::string& machineId,
                                     const go_protos::NewAddressDataList* list, int64_t pwdVer, int64_t mineVer) {
  if (list == nullptr || list->List.empty()) return {};
  auto e = getClientInfo(addr, machineId, true);
  if (!e) return {};
  for (const go_protos::NewAddressData& item : list->List) {
    tools::Info("PushLoginInfo version: {}, type: {}, key: {}, to: {}", item.Version, item.Type, item.InnerKey,
                B58String(std::string(addr)));
    e->loginInfoList.Set(item.InnerKey, item);
  }
  if (pwdVer > 0) e->pwdVer.store(pwdVer);
  if (mineVer > 0) e->mineVer.store(mineVer);
  Stored(e);
  return {};
}

utils::Status MsgPool::PushUserInfo(std::string_view addr, const std::string& machineId,
                                    const go_protos::UserMessage* info, int64_t infoVer) {
  if (info == nullptr) return {};
  auto e = getClientInfo(addr, machineId, true);
  if (!e) return {};
  tools::Info("PushUserInfo version: {}, from: {}, to: {}", infoVer, B58String(info->GetFrom()),
              B58String(std::string(addr)));
  bool set = false;
  {
    std::lock_guard lock(e->slotMu);
    if (infoVer == e->infoVer) {
      e->info.reset();
    } else {
      e->infoVer = infoVer;
      e->info = *info;
      set = true;
    }
  }
  if (set) Stored(e);
  return {};
}

utils::Status MsgPool::PushOffLine(std::string_view addr, const std::string& machineId,
                                   const go_protos::OffLine* off) {
  if (off == nullptr) return {};
  auto e = getClientInfo(addr, machineId, true);
  if (!e) return {};
  tools::Info("当前推送池下线设备, addr: {}, machine: {}, hash: {}", B58String(std::string(addr)), machineId, off->Hash);
  {
    std::lock_guard lock(e->slotMu);
    e->offLine = *off;
  }
  Stored(e);
  return {};
}

utils::Status MsgPool::ClearMachineListAndOffLine(std::string_view addr, const std::string& machineId) {
  auto e = getClientInfo(addr, machineId, true);
  if (!e) return {};
  tools::Info("ClearMachineListAndOffLine addr: {}, machine: {}", B58String(std::string(addr)), machineId);
  std::lock_guard lock(e->slotMu);
  e->onlineMachine.reset();
  e->offLine.reset();
  return {};
}

utils::Status MsgPool::PushGroupEntity(std::string_view addr, const std::string& machineId,
                                       const std::vector<go_protos::GroupEntity>& list) {
  auto e = getClientInfo(addr, machineId, false);
  if (!e) return {};
  bool stored = false;
  for (const go_protos::GroupEntity& item : list) {
    if (!item.GroupInfo) continue;
    tools::Info("PushGroupEntity version: {}, action: {}, to: {}", item.GroupInfo->Version, item.ActionType,
                B58String(std::string(addr)));
    e->groupEntity.Set(item.GroupInfo->GetGroupId(), item);
    stored = true;
  }
  if (stored) Stored(e);
  return {};
}

void MsgPool::PushGroupTree(std::string_view addr, const std::string& machineId,
                            const std::vector<go_protos::UserMessage>& list, bool sys) {
  auto e = getClientInfo(addr, machineId, false);
  if (!e) return;
  if (list.empty()) return;
  auto& trees = sys ? e->groupSysMessageList : e->groupMessageList;
  {
    std::unique_lock lock(e->groupMessageTreeMutex);
    for (const go_protos::UserMessage& m : list) {
      std::shared_ptr<GroupTree> tree;
      {
        SlotWriteLock slot(trees);
        auto& at = trees.data()[B58String(m.GetTo())];
        if (!at) at = std::make_shared<GroupTree>();
        tree = at;
      }
      (*tree)[static_cast<int64_t>(m.Version)] = m;
    }
  }
  Stored(e);
}

utils::Status MsgPool::PushGroupMessageList(std::string_view addr, const std::string& machineId,
                                            const std::vector<go_protos::UserMessage>& list) {
  PushGroupTree(addr, machineId, list, false);
  return {};
}

utils::Status MsgPool::PushSysGroupMessageList(std::string_view addr, const std::string& machineId,
                                               const std::vector<go_protos::UserMessage>& list) {
  PushGroupTree(addr, machineId, list, true);
  return {};
}

utils::Status MsgPool::PushChatRecStat(std::string_view addr, const std::string& machineId,
                                       const std::vector<go_protos::ChatMsgState>& list) {
  auto e = getClientInfo(addr, machineId, false);
  if (!e) return {};
  if (list.empty()) {
    SlotWriteLock slot(e->chatRecStat);
    e->chatRecStat.data().clear();
    return {};
  }
  for (const go_protos::ChatMsgState& s : list) e->chatRecStat.Set(ChatStateKey(s), s);
  Stored(e);
  return {};
}

utils::Status MsgPool::PushGroupRecStat(std::string_view addr, const std::string& machineId,
                                        const std::string& groupId, const std::vector<go_protos::GroupMsgState>& list) {
  auto e = getClientInfo(addr, machineId, false);
  if (!e) return {};
  if (list.empty()) {
    e->groupRecStat.Delete(groupId);
    return {};
  }
  auto states = std::make_shared<SlotMap<std::string, go_protos::GroupMsgState>>();
  for (const go_protos::GroupMsgState& s : list) states->Set(GroupStateKey(s), s);
  e->groupRecStat.Set(groupId, std::move(states));
  Stored(e);
  return {};
}

utils::Status MsgPool::PushNoticeData(std::string_view addr, const std::string& machineId,
                                      const std::vector<go_protos::P2PMessageNotice>& list) {
  if (list.empty()) return utils::Fail(kErrMessageDataEmpty);
  auto e = getClientInfo(addr, machineId, false);
  if (!e) return {};
  for (const go_protos::P2PMessageNotice& n : list) e->noticeDataList.Set(n.Key, n);
  Stored(e);
  return OnRecv(addr, machineId);
}

utils::Status MsgPool::OnRecv(std::string_view addr, const std::string& machineId) {
  auto e = getClientInfo(addr, machineId, false);
  if (!e) return {};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  e->lastPushTime.store(now);
  return {};
}

utils::Status MsgPool::PushMsgData(std::string_view addr, const std::string& machineId, const std::string& groupId,
                                   const go_protos::MessageData* data, bool isSys) {
  if (data == nullptr) return utils::Fail(kErrMessageDataEmpty);
  if (!data->GroupEntity.empty()) (void)PushGroupEntity(addr, machineId, data->GroupEntity);
  if (!data->GroupMessageList.empty()) {
    if (isSys) {
      (void)PushSysGroupMessageList(addr, machineId, data->GroupMessageList);
    } else {
      (void)PushGroupMessageList(addr, machineId, data->GroupMessageList);
    }
  }
  if (!data->GroupMsgStateList.empty()) (void)PushGroupRecStat(addr, machineId, groupId, data->GroupMsgStateList);
  return {};
}

utils::Status MsgPool::PushToBeUploadDataList(std::string_view addr,
                                              const std::vector<go_protos::ToBeUploadData>& list) {
  if (list.empty()) return {};
  const std::string receiver = B58String(std::string(addr));
  std::shared_ptr<SlotMap<std::string, go_protos::ToBeUploadData>> uploads;
  {
    std::lock_guard lock(uploadMu_);
    if (auto hit = toBeUploadDataList_.Get(receiver)) {
      uploads = *hit;
    } else {
      uploads = std::make_shared<SlotMap<std::string, go_protos::ToBeUploadData>>();
      toBeUploadDataList_.Add(receiver, uploads);
    }
  }
  bool stored = false;
  for (const go_protos::ToBeUploadData& item : list) {
    const std::string key =
        B58String(bean::LittleAddr(AddressFromB58String(item.From), AddressFromB58String(item.To)));
    if (SlotLen(*uploads) >= kMaxUploadsPerReceiver && !uploads->GetAndHave(key)) {
      log::Log().Error("PushToBeUploadDataList too many conversations waiting, to: {}", receiver);
      continue;
    }
    tools::Info("PushToBeUploadDataList version: {}, cmd: {}, from: {}, to: {}", item.TagVersion, item.Cmd,
                item.From, receiver);
    uploads->Set(key, item);
    stored = true;
  }
  if (!stored) return {};
  // The items ride with the next bundle of each of the receiver's devices.
  for (const auto& e : DevicesOf(receiver)) Stored(e);
  return {};
}

std::vector<std::shared_ptr<clientInfo>> MsgPool::DevicesOf(const std::string& receiver) {
  std::vector<std::shared_ptr<clientInfo>> devices;
  std::lock_guard lock(mu_);
  if (auto it = machinesOf_.find(receiver); it != machinesOf_.end()) {
    for (const std::string& mid : it->second) {
      if (auto hit = clientPool_.Get(receiver + mid)) devices.push_back(*hit);
    }
  }
  return devices;
}

std::vector<go_protos::ToBeUploadData> MsgPool::UploadsFor(const clientInfo& e, std::vector<SentItem>& sent) {
  std::vector<go_protos::ToBeUploadData> out;
  auto uploads = Uploads(e.addr);
  if (!uploads) return out;
  auto copy = uploads->Copy();
  std::map<std::string, go_protos::ToBeUploadData> all{std::make_move_iterator(copy.begin()),
                                                       std::make_move_iterator(copy.end())};
  std::lock_guard lock(answeredMu_);
  for (auto& [key, item] : all) {
    std::string bytes = item.Marshal();
    if (auto it = e.uploadsAnswered.find(key); it != e.uploadsAnswered.end() && it->second == bytes) continue;
    sent.push_back({key, std::move(bytes)});
    out.push_back(std::move(item));
  }
  return out;
}

void MsgPool::UploadsAnswered(clientInfo& e, const std::vector<SentItem>& sent) {
  if (sent.empty()) return;
  auto uploads = Uploads(e.addr);
  // The device check may read the device table: done before the locks.
  std::vector<std::shared_ptr<clientInfo>> others, offline;
  for (auto& d : DevicesOf(B58String(e.addr))) {
    if (d.get() == &e) continue;
    (DeviceOnline(*d) ? others : offline).push_back(std::move(d));
  }
  std::lock_guard lock(answeredMu_);
  for (const SentItem& s : sent) e.uploadsAnswered[s.key] = s.bytes;
  if (!uploads) return;
  auto forget = [](clientInfo& d, const SentItem& item) {
    if (auto it = d.uploadsAnswered.find(item.key); it != d.uploadsAnswered.end() && it->second == item.bytes) {
      d.uploadsAnswered.erase(it);
    }
  };
  SlotWriteLock slot(*uploads);
  auto& data = uploads->data();
  for (const SentItem& s : sent) {
    auto it = data.find(s.key);
    if (it == data.end() || it->second.Marshal() != s.bytes) continue;
    const bool everyone = std::all_of(others.begin(), others.end(), [&](const auto& d) {
      auto a = d->uploadsAnswered.find(s.key);
      return a != d->uploadsAnswered.end() && a->second == s.bytes;
    });
    if (!everyone) continue;
    data.erase(it);
    forget(e, s);
    for (auto& d : others) forget(*d, s);
    for (auto& d : offline) forget(*d, s);
  }
}

std::shared_ptr<SlotMap<std::string, go_protos::ToBeUploadData>> MsgPool::Uploads(std::string_view addr) {
  std::lock_guard lock(uploadMu_);
  auto hit = toBeUploadDataList_.Get(B58String(std::string(addr)));
  return hit ? *hit : nullptr;
}

std::size_t MsgPool::UploadReceivers() {
  std::lock_guard lock(uploadMu_);
  return toBeUploadDataList_.Len();
}

bool IsPusherForAddr(std::string_view addr) { return clustermgr::IsPusherForAddrAndToken(addr, ""); }

MsgPool& DefaultPool() {
  static MsgPool* pool = [] {
    MsgPool::Options o;
    o.isPusher = [](std::string_view addr) { return IsPusherForAddr(addr); };
    return new MsgPool(std::move(o));
  }();
  return *pool;
}

}  // namespace zelbim::msgpool
