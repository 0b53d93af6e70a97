#include "zelbim/imdb/msg_pusher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "zelbim/bean/codecs.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/bean/tables.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/cmn_rec_tool.h"
#include "zelbim/imdb/db/chamber.h"
#include "zelbim/imdb/db/device_proxy.h"
#include "zelbim/imdb/db/machine_store.h"
#include "zelbim/imdb/db/user_store.h"
#include "zelbim/imdb/push_data.h"
#include "zelbim/imdb/rec_stat_store.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::imdb {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

namespace {

msgpool::MsgPool& Pool() { return msgpool::DefaultPool(); }

std::string Text(std::string_view raw) { return B58String(std::string(raw)); }

std::string ConvText(std::string_view a, std::string_view b) { return B58String(bean::LittleAddr(a, b)); }

// What tells a record changed since it was answered for: an in-memory
// fingerprint, so any fast 64-bit hash serves (39 of a push's 40 records are
// checked again on every push).
uint64_t Fingerprint(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

std::string DeliveredKey(std::string_view addr, std::string_view machineId, std::string_view key) {
  std::string k;
  k.reserve(addr.size() + machineId.size() + key.size() + 2);
  k.append(addr).append(1, '\0').append(machineId).append(1, '\0').append(key);
  return k;
}

std::atomic<std::shared_ptr<const HandOverHook>>& HandOver() {
  static auto* hook = new std::atomic<std::shared_ptr<const HandOverHook>>();
  return *hook;
}

}  // namespace

void SetHandOverHookForTest(HandOverHook hook) {
  HandOver().store(hook ? std::make_shared<const HandOverHook>(std::move(hook)) : nullptr);
}

utils::ExpireCache& DeliveredUserMsgs() {
  static utils::ExpireCache* cache = new utils::ExpireCache(std::chrono::hours(24), 100000);
  return *cache;
}

void RecordUserMessagesDelivered(const std::string& addr, const std::string& machineId, const msgpool::Bundle& b) {
  for (const msgpool::Bundle::Item& m : b.userMessages) {
    DeliveredUserMsgs().Add(DeliveredKey(addr, machineId, m.key), Fingerprint(m.bytes));
  }
}

bool DeliveredBefore(std::string_view addr, std::string_view machineId, const msgpool::UserMsg& m) {
  const auto sent = DeliveredUserMsgs().GetAs<uint64_t>(DeliveredKey(addr, machineId, m.Key));
  return sent && *sent == Fingerprint(m.Data);
}

utils::ExpireCache& UserMsgLru() {
  static utils::ExpireCache* cache = new utils::ExpireCache(std::chrono::minutes(10), 10000);
  return *cache;
}

MsgPusher::MsgPusher(std::string from, std::string to, std::string addr)
    : From(std::move(from)), To(std::move(to)), Addr(std::move(addr)), dbConn_(db::GetDB(Text(Addr))) {}

std::shared_ptr<MsgPusher> GetMsgPusher(std::string_view from, std::string_view to, std::string_view addr) {
  std::string key = ConvText(from, to);
  key += addr;
  utils::ExpireCache& cache = utils::Expire_5_Min_StrK_Lru();
  std::shared_ptr<MsgPusher> p;
  if (auto hit = cache.GetAs<std::shared_ptr<MsgPusher>>(key)) {
    p = *hit;
  } else {
    p = std::make_shared<MsgPusher>(std::string(from), std::string(to), std::string(addr));
    cache.Add(key, p);
  }
  p->SetAllMachine();
  return p;
}

bool MsgPusher::IsPusher(std::string_view addr) const { return msgpool::IsPusherForAddr(addr); }

bool MsgPusher::Online(const std::string& machineId) const {
  return bean::IsOnline(bean::DeviceIsOnline(Text(Addr), machineId));
}

void MsgPusher::SetAllMachine() {
  auto table = db::GetMachineIdByAddrV2(Addr);
  std::vector<std::string> ids;
  if (table) {
    for (const auto& [mid, rec] : *table) {
      if (!rec.IsDel) ids.push_back(mid);
    }
  }
  if (auto devices = db::GetDeviceDataList(Text(Addr), 0, std::numeric_limits<int64_t>::max(), 10000)) {
    for (const go_protos::DeviceData& d : devices->List) {
      if (d.Op == -1) continue;
      if (table && table->contains(d.MachineId)) continue;
      if (std::find(ids.begin(), ids.end(), d.MachineId) != ids.end()) continue;
      ids.push_back(d.MachineId);
    }
  }
  std::unique_lock lock(machineMutex_);
  machineIds_ = std::move(ids);
}

std::vector<std::string> MsgPusher::MachineIds() const {
  std::shared_lock lock(machineMutex_);
  return machineIds_;
}

std::optional<msgpool::UserMsg> MsgPusher::Record(db::IDB& db, std::string_view u, std::string_view f,
                                                  std::string_view conv, const utils::ledis::ScorePair& entry,
                                                  const std::string& keyPrefix) {
  std::string cacheKey;
  cacheKey.reserve(conv.size() + 1 + entry.Member.size());
  cacheKey += conv;
  cacheKey += "-";
  cacheKey += entry.Member;
  if (auto hit = UserMsgLru().GetAs<msgpool::UserMsg>(cacheKey)) return hit;
  auto stored = GetUserMessageByMember(db, u, f, entry.Member);
  if (!stored || !*stored) {
    log::Log().Error("GetUserMessageByMember err={}", stored ? "message not stored" : stored.error().message());
    return std::nullopt;
  }
  msgpool::UserMsg rec{keyPrefix + std::to_string(entry.Score), std::move(**stored)};
  UserMsgLru().Add(cacheKey, rec);
  return rec;
}

utils::Status MsgPusher::SendMsg() {
  if (!IsPusher(Addr)) return {};
  if (From == To) return {};
  std::string u = From;
  std::string f = To;
  if (Text(Addr) == Text(To)) std::swap(u, f);
  const std::string uText = Text(u);
  const std::string fText = Text(f);
  auto userDb = db::GetDB(uText);
  // Once per push, not per record: it costs two Base58 texts and a hash.
  const std::string conv = ConvText(u, f);
  const std::vector<std::string> mids = MachineIds();
  // A device that is away (or none known yet) is offered the conversation
  // when it comes online: its wake-up reads these records.
  if (mids.empty() || !std::all_of(mids.begin(), mids.end(), [this](const std::string& m) { return Online(m); })) {
    MarkWake();
  }
  for (const std::string& mid : mids) {
    if (!Online(mid)) continue;
    auto entries = GetChatNeedPushData(uText, fText, mid);
    if (!entries) {
      log::Log().Error("GetChatNeedPushData from: {}, to: {}, mid: {} - err: {}", uText, fText, mid,
                       entries.error().message());
      continue;
    }
    if (!userDb) continue;
    std::vector<msgpool::UserMsg> records;
    for (const auto& e : *entries) {
      auto r = Record(*userDb, u, f, conv, e, conv);
      if (r && !DeliveredBefore(Addr, mid, *r)) records.push_back(std::move(*r));
    }
    if (records.empty()) continue;
    if (auto hook = HandOver().load()) (*hook)(mid);
    pushMessage(mid, records);
  }
  return PushRecStat();
}

void MsgPusher::MarkWake() {
  if (!dbConn_) return;
  go_protos::UserFriendMsgAwake awake;
  awake.From = From;
  awake.To = To;
  std::string key(imconfig::UserAddrFriends);
  key += Addr;
  if (auto st = SetCmnRec(*dbConn_, key, bean::LittleAddr(From, To), awake.Marshal()); !st) {
    log::Log().Error("friend wake of {} for {}: {}", Text(Addr), ConvText(From, To), st.error().message());
  }
}

void MsgPusher::pushMessage(const std::string& machineId, const std::vector<msgpool::UserMsg>& list) {
  tools::Info("pushMessage addr: {}, mid: {}, count: {}", Text(Addr), machineId, list.size());
  if (!IsPusher(Addr) || list.empty()) return;
  tools::Info("pushMessage {} messages from: {}, to: {}, addr: {}", list.size(), Text(From), Text(To), Text(Addr));
  // Asked again at the hand-over: the device's answer for its previous
  // bundle may have come in since the records were chosen, and its clear
  // must not be undone.
  const auto answered = [&](const msgpool::UserMsg& m) { return DeliveredBefore(Addr, machineId, m); };
  if (auto st = Pool().PushUserMessageListV2(Addr, machineId, list, answered); !st) {
    log::Log().Error("msgpool.PushUserMessageList err={}", st.error().message());
  }
  (void)Pool().OnRecv(Addr, machineId);
}

void MsgPusher::PushAllMessage(const std::string& machineId) {
  if (!IsPusher(Addr) || !dbConn_) return;
  auto entries = GetAddrMachineMsgNewIndex(*dbConn_, From, To, machineId);
  if (!entries || entries->empty()) return;
  std::vector<msgpool::UserMsg> records;
  const std::string conv = ConvText(From, To);
  for (const auto& e : *entries) {
    auto r = Record(*dbConn_, From, To, conv, e, machineId);
    if (r && !DeliveredBefore(Addr, machineId, *r)) records.push_back(std::move(*r));
  }
  pushMessage(machineId, records);
}

std::vector<int64_t> MsgPusher::GetBeReadMsg(const std::string& machineId) {
  std::vector<int64_t> out;
  if (!dbConn_) return out;
  auto entries = GetAddrMachineMsgNewIndex(*dbConn_, From, To, machineId);
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.Score);
  return out;
}

void MsgPusher::PushToBeUpload() {
  if (!IsPusher(Addr)) return;
  auto list = db::GetToBeUploadData(Text(Addr), imconfig::ToBeUploadDataCmdFriend);
  if (list.empty()) return;
  tools::Info("PushToBeUpload addr: {}, count: {}", Text(Addr), list.size());
  if (auto st = Pool().PushToBeUploadDataList(Addr, list); !st) {
    log::Log().Error("msgpool.PushToBeUploadDataList err={}", st.error().message());
  }
}

void MsgPusher::PushFriends(const std::string& machineId, int64_t friendVer) {
  if (!IsPusher(Addr) || !dbConn_) return;
  const int64_t local = db::getLocalVersion(Text(Addr), "2");
  std::optional<go_protos::NewAddressDataList> list;
  if (local > friendVer) {
    list = GetFriendListByVer(*dbConn_, Addr, friendVer, db::GetAddrData1);
  } else {
    list.emplace().LocalVersion = local;
  }
  if (auto st = Pool().PushFriendList(Addr, machineId, list ? &*list : nullptr); !st) {
    log::Log().Error("msgpool.PushFriendList err={}", st.error().message());
  }
}

void MsgPusher::PushBlocks(const std::string& machineId, int64_t blockVer) {
  if (!IsPusher(Addr) || !dbConn_) return;
  if (blockVer == db::GetChamberDataVersion(*dbConn_, Addr)) return;
  go_protos::ChamberData query;
  query.NodeId = Text(Addr);
  query.Version = blockVer;
  auto bytes = db::GetChamberData(query);
  if (!bytes || bytes->empty()) return;
  go_protos::ChamberDataList list;
  if (!list.Unmarshal(*bytes)) return;
  if (auto st = Pool().PushBlockList(Addr, machineId, &list); !st) {
    log::Log().Error("msgpool.PushBlockList err={}", st.error().message());
  }
}

void MsgPusher::PushAddrDataList(const std::string& machineId, int64_t pwdVer, int64_t mineVer) {
  if (!IsPusher(Addr) || !dbConn_) return;
  auto pwd = db::GetOneAddrData(*dbConn_, Addr, "7", Text(Addr));
  tools::Info("PushAddrDataList addr: {}, mid: {}, stored: {}, device: {}", Text(Addr), machineId,
              pwd ? pwd->Version : 0, pwdVer);
  std::vector<go_protos::NewAddressData> items;
  if (pwd && pwdVer < pwd->Version) {
    pwdVer = pwd->Version;
    items.push_back(std::move(*pwd));
  }
  auto mine = db::GetOneAddrData(*dbConn_, Addr, "m_miner_address", "num");
  if (mine && mineVer < mine->Version) {
    mineVer = mine->Version;
    items.push_back(std::move(*mine));
  }
  std::optional<go_protos::NewAddressDataList> list;
  if (!items.empty()) list.emplace().List = std::move(items);
  if (auto st = Pool().PushLoginInfo(Addr, machineId, list ? &*list : nullptr, pwdVer, mineVer); !st) {
    log::Log().Error("msgpool.PushLoginInfo err={}", st.error().message());
  }
}

void MsgPusher::PushUserInfo(const std::string& machineId, int64_t infoVer) {
  if (!IsPusher(Addr) || !dbConn_) return;
  auto stored = db::GetUserInfo(*dbConn_, Addr);
  if (!stored || !*stored) {
    log::Log().Error("MsgPusher PushUserInfo --- GetUserInfoOnly err={}",
                     stored ? "no user info" : stored.error().message());
    return;
  }
  auto info = bean::ParseUserMessage(std::string_view(**stored));
  if (!info) {
    log::Log().Error("MsgPusher PushUserInfo --- GetUserInfoOnly err={}", info.error().message());
    return;
  }
  const auto version = static_cast<int64_t>(info->Version);
  if (infoVer == version) return;
  const go_protos::UserMessage wire = bean::ParseGoUserMessage(*info);
  if (auto st = Pool().PushUserInfo(Addr, machineId, &wire, version); !st) {
    log::Log().Error("msgpool.PushUserInfo err={}", st.error().message());
  }
}

void MsgPusher::PushDomain(const std::string& /*machineId*/) {}

void MsgPusher::PushAllMachine(int dataKind) {
  if (!IsPusher(Addr)) return;
  auto table = db::GetMachineIdByAddrV2(Addr);
  if (!table) return;
  for (const auto& [mid, rec] : *table) {
    if (!bean::IsOnline(bean::DeviceIsOnline(rec.Addr, mid))) continue;
    go_protos::AddrMidRec v;
    v.Key = Addr;
    if (dbConn_) {
      if (auto got = db::GetAddrMidRec(*dbConn_, Addr, mid)) v = std::move(*got);
    }
    switch (dataKind) {
      case kPushUploads:
        PushToBeUpload();
        break;
      case kPushFriends:
        PushFriends(mid, v.FriendVer);
        break;
      case kPushBlocks:
        PushBlocks(mid, v.BlockVer);
        break;
      case kPushLoginItems:
        PushAddrDataList(mid, v.PwdVer, v.MineVer);
        break;
      case kPushUserInfo:
        PushUserInfo(mid, v.InfoVer);
        break;
      default:
        break;
    }
    (void)Pool().OnRecv(Addr, mid);
  }
}

void MsgPusher::Push(const std::string& machineId, const go_protos::AddrMidRec& versions) {
  if (!IsPusher(Addr)) return;
  PushToBeUpload();
  PushUserInfo(machineId, versions.InfoVer);
  PushAddrDataList(machineId, versions.PwdVer, versions.MineVer);
  PushFriends(machineId, versions.FriendVer);
  PushBlocks(machineId, versions.BlockVer);
  PushAllMessage(machineId);
  (void)Pool().OnRecv(Addr, machineId);
}

void MsgPusher::DelAllMsg(std::string_view cmd) {
  if (!dbConn_) return;
  DelMsgNew(*dbConn_, From, To, 0, std::numeric_limits<int64_t>::max(), cmd);
  const std::string f = Text(From) == Text(Addr) ? Text(To) : Text(From);
  for (const std::string& mid : MachineIds()) {
    if (auto st = ClearAddrMachineMsgNewIndex(*dbConn_, From, To, mid); !st) {
      log::Log().Error("DelAllMsg ZClear err={}", st.error().message());
    }
    (void)DelChatPushRec(Text(Addr), f, mid);
  }
  if (cmd == kDelKeepApplyCmd) (void)DelApplyMsg(*dbConn_, From, To);
}

utils::Status MsgPusher::PushRecStat() {
  if (!IsPusher(Addr)) return {};
  const std::string f = Text(Addr) == Text(To) ? Text(From) : Text(To);
  for (const std::string& mid : MachineIds()) {
    if (!Online(mid)) continue;
    auto state = GetChatRecStat(Text(Addr), f, mid);
    if (!state || !*state) return {};
    const ChatRecStat& s = **state;
    std::vector<go_protos::ChatMsgState> list;
    auto add = [&](const RecStats& ranges, int32_t code, bool withTime) {
      for (const RecStat& r : ranges) {
        go_protos::ChatMsgState m;
        m.UserId = s.UserID;
        m.FriendId = s.FriendID;
        m.MachineId = s.Mid;
        m.Min = r.Min;
        m.Max = r.Max;
        m.State = code;
        if (withTime) m.Time = r.Time;
        list.push_back(std::move(m));
      }
    };
    add(s.SendRecs, CHAT_REC_STAT_SEND, false);
    add(s.ReadRecs, CHAT_REC_STAT_READ, true);
    add(s.SelfRecs, CHAT_REC_STAT_SELF, true);
    (void)Pool().PushChatRecStat(Addr, mid, list);
  }
  return {};
}

utils::Status MsgPusher::PushGroupRecStat(const std::string& groupId) {
  const std::string group = AddressFromB58String(groupId);
  if (!IsPusher(group)) return {};
  for (const std::string& mid : MachineIds()) (void)Pool().PushGroupRecStat(Addr, mid, groupId, {});
  return {};
}

void MsgPusher::AfterStateUpdate(std::string_view objId) {
  const auto dash = objId.find('-');
  if (dash == std::string_view::npos || dash == 0) {
    (void)PushRecStat();
  } else {
    (void)PushGroupRecStat(std::string(objId.substr(0, dash)));
  }
}

utils::Status MsgPusher::ToUpdateRecStat(std::string_view userId, std::string_view objId, int64_t min, int64_t max,
                                         int8_t state, int64_t time) {
  if (auto st = UpdateChatCmnRecStat(userId, objId, min, max, time, state); !st) return st;
  AfterStateUpdate(objId);
  return {};
}

utils::Status MsgPusher::UpdateRecStat(std::string_view userId, std::string_view objId, std::string_view machineId,
                                       int64_t min, int64_t max, int8_t state) {
  if (auto st = UpdateChatRecStat(userId, objId, machineId, min, max, state); !st) return st;
  AfterStateUpdate(objId);
  return {};
}

}  // namespace zelbim::imdb
