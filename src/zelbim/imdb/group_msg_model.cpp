#include "zelbim/imdb/group_msg_model.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/expire_cache.h"
#include "utils/json_writer.h"
#include "utils/lru_cache.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/internal/json_fields.h"
#include "zelbim/protos/group_ops.h"

namespace zelbim::imdb {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;
using MsgPtr = std::shared_ptr<const bean::UserMessage>;

constexpr int64_t kMaxScore = std::numeric_limits<int64_t>::max();
constexpr int kModelCacheEntries = 10000;
constexpr size_t kMsgCacheEntries = 10000;
constexpr std::chrono::hours kMsgCacheLife{24};

struct ModelCache {
  std::mutex mu;                                                     // guards lru and model creation
  utils::Cache<std::string, std::shared_ptr<GroupMsgModel>> lru{kModelCacheEntries};  // guarded by mu
};
ModelCache& groupMsgModelIns() {
  static auto* c = new ModelCache();
  return *c;
}

utils::ExpireCache& groupMsgDataCache() {
  static auto* c = new utils::ExpireCache(kMsgCacheLife, kMsgCacheEntries);
  return *c;
}

bool IsMemberChange(std::string_view cmd) {
  namespace ops = go_protos;
  return cmd == ops::kGroupCmdAdd || cmd == ops::kGroupCmdMemberAdd || cmd == ops::kGroupCmdMemberJoinAdd ||
         cmd == ops::kGroupCmdMemberRemove || cmd == ops::kGroupCmdMemberUpdate;
}

std::string SeqText(int64_t seq) { return std::to_string(seq); }

// The extension of msg as a record of its own, so that the change does not
// reach other holders of the shared one.
go_protos::Extend& OwnExt(bean::UserMessage& msg, std::shared_ptr<go_protos::Extend>& own) {
  if (!own) {
    own = msg.Ext ? std::make_shared<go_protos::Extend>(*msg.Ext) : std::make_shared<go_protos::Extend>();
    msg.Ext = own;
  }
  return *own;
}

std::string MemberKey(std::string_view groupText, std::string_view memberText, std::string_view tail) {
  std::string k(groupText);
  k += memberText;
  k += tail;
  return k;
}

std::string RemovedKey(std::string_view memberText, std::string_view machineId) {
  return MemberKey(memberText, machineId, removeGroupMemberListKey);
}

// The decoded message with Version = score; nothing (logged) when the
// bytes do not decode.
MsgPtr DecodeAt(std::string_view bytes, int64_t score) {
  auto m = bean::ParseUserMessage(bytes);
  if (!m) {
    log::Log().Error("GetGroupUserMessage ParseUserMessage error:{}", m.error().message());
    return nullptr;
  }
  m->Version = static_cast<uint64_t>(score);
  return std::make_shared<bean::UserMessage>(std::move(*m));
}

// A stored message; nothing (logged) when it cannot be read or is empty.
std::optional<std::string> ReadStored(db::IDB& dbConn, const std::string& dataKey, const std::string& member,
                                      std::string_view groupText) {
  auto v = dbConn.HGet(dataKey, member);
  if (!v || !*v || (*v)->empty()) {
    log::Log().Error("GetGroupUserMessage find DB error:{}, gId: {}, member: {}",
                     v ? std::string("empty") : v.error().message(), groupText, member);
    return std::nullopt;
  }
  return std::move(**v);
}

}  // namespace

std::string StreamKey(std::string_view group, char tag) {
  std::string k(group);
  k.push_back(tag);
  return k;
}

std::string MachineMsgKey(std::string_view groupText, std::string_view memberText, std::string_view machineId) {
  std::string k("group_member_machine");
  k += groupText;
  k += memberText;
  k += machineId;
  return k;
}

std::string OfflineMemberMessagesJson(const std::vector<OfflineMemberMessage>& list) {
  utils::JsonWriter w;
  w.BeginArray();
  for (const auto& r : list) {
    w.BeginObject();
    w.Key("GroupId").String(r.GroupId);
    w.Key("MemberId").String(r.MemberId);
    w.Key("MachineId").String(r.MachineId);
    w.Key("StartSeq").Uint(r.StartSeq);
    w.Key("EndSeq").Uint(r.EndSeq);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

utils::Result<std::vector<OfflineMemberMessage>> ParseOfflineMemberMessages(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return utils::Fail(kErrRemovedMemberRecords);
  std::vector<OfflineMemberMessage> out;
  for (const auto& e : j) {
    if (!e.is_object()) return utils::Fail(kErrRemovedMemberRecord);
    OfflineMemberMessage r;
    using internal::ReadField;
    if (!ReadField(e, "GroupId", r.GroupId) || !ReadField(e, "MemberId", r.MemberId) ||
        !ReadField(e, "MachineId", r.MachineId) || !ReadField(e, "StartSeq", r.StartSeq) ||
        !ReadField(e, "EndSeq", r.EndSeq)) {
      return utils::Fail(kErrRemovedMemberRecord);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<GroupMsgModel> NewGroupMsgModel(std::string_view addr) {
  if (addr.empty()) log::Log().Error("NewGroupMsgModel err addr == nil 错误");
  ModelCache& c = groupMsgModelIns();
  const std::string key(addr);
  std::lock_guard lock(c.mu);
  if (auto hit = c.lru.Get(key)) return *hit;
  auto model = std::make_shared<GroupMsgModel>(db::GetDB(addr));
  // A store that failed to open is tried again by the next caller.
  if (model->dbConn()) c.lru.Add(key, model);
  return model;
}

utils::Status GroupMsgModel::Set(std::string_view key, std::string_view value) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  return dbConn_->Set(key, value);
}

utils::Result<std::string> GroupMsgModel::Get(std::string_view key) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto v = dbConn_->Get(key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::string());
}

utils::Status GroupMsgModel::SetInt64(std::string_view key, int64_t v) { return Set(key, utils::Int64ToBytes(v)); }

utils::Result<int64_t> GroupMsgModel::GetInt64(std::string_view key) {
  auto v = Get(key);
  if (!v) return std::unexpected(v.error());
  return utils::BytesToInt64(*v);
}

namespace {

struct AppendedHook {
  std::mutex mu;
  std::shared_ptr<const GroupMsgAppended> f;  // guarded by mu
};
AppendedHook& Appended() {
  static auto* h = new AppendedHook();
  return *h;
}

}  // namespace

void SetGroupMsgAppended(GroupMsgAppended f) {
  auto& h = Appended();
  std::lock_guard lock(h.mu);
  h.f = f ? std::make_shared<const GroupMsgAppended>(std::move(f)) : nullptr;
}

utils::Result<AddedSeqs> GroupMsgModel::AddGroupNewMsg(bean::UserMessage& msg, bool official) {
  auto added = AppendGroupNewMsg(msg, official);
  if (added) {
    std::shared_ptr<const GroupMsgAppended> f;
    {
      auto& h = Appended();
      std::lock_guard lock(h.mu);
      f = h.f;
    }
    if (f) (*f)(msg, *added);
  }
  return added;
}

utils::Result<AddedSeqs> GroupMsgModel::AppendGroupNewMsg(bean::UserMessage& msg, bool official) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  std::lock_guard lock(mu_);
  if (auto enc = msg.Proto(); !enc) return std::unexpected(enc.error());
  std::shared_ptr<go_protos::Extend> ext;
  if (!msg.Ext) OwnExt(msg, ext);
  const std::string& group = msg.To;
  auto fail = [](const utils::Error& e) -> utils::Result<AddedSeqs> {
    log::Log().Error("Add GroupUserMessage to DB error:{}", e.message());
    return std::unexpected(e);
  };
  // Writes one stream: latest sequence first, then the message, then its
  // index entry; the written message replaces any cached copy.
  auto append = [&](char data, char order, char max, int64_t seq) -> utils::Status {
    if (auto st = SetInt64(StreamKey(group, max), seq); !st) {
      log::Log().Error("GetLastGroupUserMessage error:{}", st.error().message());
      return st;
    }
    auto enc = msg.Proto();
    if (!enc) return std::unexpected(enc.error());
    const std::string dataKey = StreamKey(group, data);
    const std::string field = SeqText(seq);
    if (auto r = dbConn_->HSet(dataKey, field, *enc); !r) return std::unexpected(r.error());
    const ScorePair pair{seq, field};
    if (auto r = dbConn_->ZAdd(StreamKey(group, order), std::span(&pair, 1)); !r) return std::unexpected(r.error());
    // What a read decodes from the stored bytes, so the cache never holds
    // anything but the message now stored under this sequence.
    if (auto decoded = bean::ParseUserMessage(*enc)) {
      decoded->Version = static_cast<uint64_t>(seq);
      groupMsgDataCache().Add(dataKey + field, MsgPtr(std::make_shared<bean::UserMessage>(std::move(*decoded))));
    }
    return {};
  };

  // A latest sequence that cannot be read fails the append: taken as 0, the
  // next message would be stored over number 1 and the stream start again.
  // Both are read before anything is written: a member change's system
  // copy written before a failed read would be stored again by the retry.
  int64_t sysSeq = 0;
  if (!official) {
    auto latest = GetInt64(StreamKey(group, sysMsgMaxSeqKey));
    if (!latest) return fail(latest.error());
    sysSeq = *latest;
  }
  auto latest = GetInt64(StreamKey(group, msgMaxSeqKey));
  if (!latest) return fail(latest.error());
  AddedSeqs out{0, sysSeq};
  if (IsMemberChange(msg.Cmd)) {
    const int64_t kept = msg.MsgType;
    msg.MsgType = kMemberChangeMsgType;
    const std::string groupText = B58String(group);
    go_protos::Extend& e = OwnExt(msg, ext);
    e.GroupMemberTotal = GroupMemberCount(groupText);
    e.GroupMemberVersion = GetGroupMemChangeMaxVer(dbConn_, group).value_or(0);
    if (!official) {
      ++sysSeq;
      if (auto st = append(sysMsgDbKet, sysMsgOrderDbKet, sysMsgMaxSeqKey, sysSeq); !st) return fail(st.error());
      out.sysSeq = sysSeq;
      msg.MsgType = kept;
    }
  }
  const int64_t seq = *latest + 1;
  OwnExt(msg, ext).PushMinVer = 1;
  if (auto st = append(msgDbKet, msgOrderDbKet, msgMaxSeqKey, seq); !st) return fail(st.error());
  out.seq = seq;
  return out;
}

utils::Result<int64_t> GroupMsgModel::AddGroupNewMsgIndex(std::string_view group) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  std::lock_guard lock(mu_);
  const int64_t seq = GetGroupNewMsqSeq(group);
  const ScorePair pair{seq, SeqText(seq)};
  if (auto r = dbConn_->ZAdd(StreamKey(group, msgOrderDbKet), std::span(&pair, 1)); !r) {
    return std::unexpected(r.error());
  }
  return seq;
}

int64_t GroupMsgModel::GetGroupNewMsqSeq(std::string_view group) {
  return GetInt64(StreamKey(group, msgMaxSeqKey)).value_or(0);
}

int64_t GroupMsgModel::GetGroupNewSysMsqSeq(std::string_view group) {
  return GetInt64(StreamKey(group, sysMsgMaxSeqKey)).value_or(0);
}

utils::Status GroupMsgModel::SetGroupNewMsqSeq(std::string_view group, int64_t seq) {
  return SetInt64(StreamKey(group, msgMaxSeqKey), seq);
}

utils::Result<std::vector<GroupNewUserMessage>> GroupMsgModel::GetGroupNewMsgBySeq(std::string_view group,
                                                                                   int64_t from, int count) {
  auto pairs = IndexFrom(group, msgOrderDbKet, from, count);
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<GroupNewUserMessage> out;
  out.reserve(pairs->size());
  const std::string dataKey = StreamKey(group, msgDbKet);
  for (const auto& p : *pairs) {
    auto v = dbConn_->HGet(dataKey, p.Member);
    if (MsgPtr m = DecodeAt(v && *v ? **v : std::string(), p.Score)) out.push_back({p.Score, std::move(m)});
  }
  return out;
}

utils::Result<std::vector<ScorePair>> GroupMsgModel::IndexFrom(std::string_view group, char order, int64_t from,
                                                               int count) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto r = dbConn_->ZRangeByScore(StreamKey(group, order), from, kMaxScore, 0, count);
  if (!r) log::Log().Error("GetGroupUserMessage error:{}", r.error().message());
  return r;
}

utils::Result<std::vector<ScorePair>> GroupMsgModel::GetGroupNewMsgIndex(std::string_view group, int64_t from,
                                                                         int count) {
  return IndexFrom(group, msgOrderDbKet, from, count);
}

utils::Result<std::vector<ScorePair>> GroupMsgModel::GetGroupNewSysMsgIndex(std::string_view group, int64_t from,
                                                                            int count) {
  return IndexFrom(group, sysMsgOrderDbKet, from, count);
}

utils::Result<std::vector<GroupNewUserMessage>> GroupMsgModel::GetMsgListBySeq(std::string_view group, int64_t first,
                                                                               int64_t last, bool sys) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string orderKey = StreamKey(group, sys ? sysMsgOrderDbKet : msgOrderDbKet);
  const std::string dataKey = StreamKey(group, sys ? sysMsgDbKet : msgDbKet);
  auto pairs = dbConn_->ZRangeByScore(orderKey, first, last, 0, kMsgListMax);
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<GroupNewUserMessage> out;
  out.reserve(pairs->size());
  auto& cache = groupMsgDataCache();
  for (const auto& p : *pairs) {
    const std::string cacheKey = dataKey + p.Member;
    std::optional<MsgPtr> hit = cache.GetAs<MsgPtr>(cacheKey);
    MsgPtr msg;
    if (hit && *hit && (*hit)->Version == static_cast<uint64_t>(p.Score)) {
      msg = *hit;
    } else {
      auto bytes = ReadStored(*dbConn_, dataKey, p.Member, B58String(std::string(group)));
      if (!bytes) continue;
      msg = DecodeAt(*bytes, p.Score);
      if (!msg) continue;
      cache.Add(cacheKey, msg);
    }
    out.push_back({p.Score, std::move(msg)});
  }
  return out;
}

utils::Result<MsgCopy> GroupMsgModel::GetMsgListToCopy(std::string_view group, int64_t first, int64_t last) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto pairs = dbConn_->ZRangeByScore(StreamKey(group, msgOrderDbKet), first, last, 0, kMsgCopyMax);
  if (!pairs) return std::unexpected(pairs.error());
  if (pairs->empty()) return utils::Fail(kErrNotFoundData);
  MsgCopy out;
  out.record.MsgType = 2;
  const std::string dataKey = StreamKey(group, msgDbKet);
  for (const auto& p : *pairs) {
    auto v = dbConn_->HGet(dataKey, p.Member);
    if (!v || !*v || (*v)->empty()) continue;
    out.record.MsgList.push_back(std::move(**v));
    out.fields.push_back(p.Member);
    out.highest = std::max(out.highest, p.Score);
  }
  return out;
}

void GroupMsgModel::ClearGroupMsg(std::string_view group) {
  if (!dbConn_) return;
  if (auto r = dbConn_->HClear(StreamKey(group, msgDbKet)); !r) {
    log::Log().Error("ClearGroupMsg msgKey err={}", r.error().message());
  }
  if (auto r = dbConn_->ZClear(StreamKey(group, msgOrderDbKet)); !r) {
    log::Log().Error("ClearGroupMsg msgOrderKey err={}", r.error().message());
  }
}

utils::Status GroupMsgModel::DelGroupMsg(std::string_view group) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  if (auto r = dbConn_->ZRemRangeByScore(StreamKey(group, msgOrderDbKet), std::numeric_limits<int64_t>::min(),
                                         kMaxScore);
      !r) {
    log::Log().Error("ZRemRangeByScore 删除老消息索引 error:{}", r.error().message());
    return std::unexpected(r.error());
  }
  if (auto r = dbConn_->HClear(StreamKey(group, msgDbKet)); !r) return std::unexpected(r.error());
  return {};
}

utils::Status GroupMsgModel::SetBackupStartIndex(std::string_view groupText, int64_t first, int64_t last) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  if (last < first) return utils::Fail(kErrBackupRange);
  const AddressNet group = AddressFromB58String(groupText);
  std::vector<std::string> fields;
  fields.reserve(static_cast<size_t>(std::min<int64_t>(last - first + 1, 1 << 20)));
  for (int64_t s = first; s <= last; ++s) {
    fields.push_back(SeqText(s));
    if (s == kMaxScore) break;
  }
  (void)dbConn_->HDel(StreamKey(group, msgDbKet), fields);
  (void)dbConn_->ZRemRangeByScore(StreamKey(group, msgOrderDbKet), first, last);
  return SetInt64("BackupStartIndex" + std::string(groupText), last + 1);
}

utils::Result<int64_t> GroupMsgModel::GetBackupStartIndex(std::string_view groupText) {
  return GetInt64("BackupStartIndex" + std::string(groupText));
}

utils::Status GroupMsgModel::SetMinIndexKey(std::string_view groupText, std::string_view memberText, bool sys,
                                            int64_t v) {
  return SetInt64(MemberKey(groupText, memberText, std::string(1, sys ? sysMsgMinIndex : msgMinIndex)), v);
}

utils::Result<int64_t> GroupMsgModel::GetMinIndexKey(std::string_view groupText, std::string_view memberText,
                                                     bool sys) {
  return GetInt64(MemberKey(groupText, memberText, std::string(1, sys ? sysMsgMinIndex : msgMinIndex)));
}

utils::Status GroupMsgModel::SetGroupRemoveMemberMachine(const OfflineMemberMessage& rec) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string key = RemovedKey(rec.MemberId, rec.MachineId);
  auto v = dbConn_->HGet(key, rec.GroupId);
  if (!v) return std::unexpected(v.error());
  std::vector<OfflineMemberMessage> list;
  if (*v && !(*v)->empty()) {
    auto parsed = ParseOfflineMemberMessages(**v);
    if (!parsed) return std::unexpected(parsed.error());
    list = std::move(*parsed);
  }
  list.push_back(rec);
  if (auto r = dbConn_->HSet(key, rec.GroupId, OfflineMemberMessagesJson(list)); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

utils::Result<std::vector<OfflineMemberMessage>> GroupMsgModel::LoadAllGroupRemoveMemberMachine(
    std::string_view memberText, std::string_view machineId) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto pairs = dbConn_->HGetAll(RemovedKey(memberText, machineId));
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<OfflineMemberMessage> out;
  for (const auto& p : *pairs) {
    auto parsed = ParseOfflineMemberMessages(p.Value);
    if (!parsed) continue;
    out.insert(out.end(), parsed->begin(), parsed->end());
  }
  return out;
}

utils::Status GroupMsgModel::RemoveGroupRemoveMemberMachine(std::string_view memberText, std::string_view machineId,
                                                            std::string_view groupText) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string field(groupText);
  if (auto r = dbConn_->HDel(RemovedKey(memberText, machineId), std::span(&field, 1)); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

utils::Result<int64_t> GroupMsgModel::MachineAddMsg(std::string_view groupText, std::string_view memberText,
                                                    std::string_view machineId, std::span<const ScorePair> pairs) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string key = MachineMsgKey(groupText, memberText, machineId);
  log::Log().Error("MachineAddMsg key:{} pairs:{}", key, pairs.size());
  return dbConn_->ZAdd(key, pairs);
}

utils::Result<std::vector<ScorePair>> GroupMsgModel::MachineGetScoreDesc(std::string_view groupText,
                                                                         std::string_view memberText,
                                                                         std::string_view machineId, int count) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string key = MachineMsgKey(groupText, memberText, machineId);
  auto r = dbConn_->ZRevRangeByScore(key, 0, kMaxScore, 0, count);
  if (!r) {
    log::Log().Error("GetGroupUserMessage error:{}", r.error().message());
    return r;
  }
  log::Log().Error("MachineGetScoreDesc key:{} pairs:{}", key, r->size());
  return r;
}

std::vector<GroupNewUserMessage> GroupMsgModel::MachineGetMsg(std::string_view groupText,
                                                              std::span<const ScorePair> pairs) {
  std::vector<GroupNewUserMessage> out;
  if (!dbConn_) return out;
  const std::string dataKey = StreamKey(AddressFromB58String(groupText), msgDbKet);
  for (const auto& p : pairs) {
    auto bytes = ReadStored(*dbConn_, dataKey, p.Member, groupText);
    if (!bytes) continue;
    if (MsgPtr m = DecodeAt(*bytes, p.Score)) out.push_back({p.Score, std::move(m)});
  }
  return out;
}

void GroupMsgModel::MachineDelMsg(std::string_view groupText, std::string_view memberText, std::string_view machineId,
                                  std::span<const int64_t> seqs) {
  if (seqs.empty() || !dbConn_) return;
  const auto [lo, hi] = std::minmax_element(seqs.begin(), seqs.end());
  if (auto r = dbConn_->ZRemRangeByScore(MachineMsgKey(groupText, memberText, machineId), *lo, *hi); !r) {
    log::Log().Error("删除已读消息错误:err:{}", r.error().message());
  }
}

utils::Status GroupMsgModel::SetMemberDisturb(std::string_view groupText, std::string_view memberText, bool flag) {
  if (!dbConn_) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string key = MemberKey(groupText, memberText, "MemberDisturb");
  utils::Status st;
  if (flag) {
    st = dbConn_->Set(key, "1");
  } else if (auto r = dbConn_->Del(key); !r) {
    st = std::unexpected(r.error());
  }
  if (!st) log::Log().Error("GroupMsgModel SetMemberDisturb err={}", st.error().message());
  return st;
}

bool GroupMsgModel::IsMemberDisturb(std::string_view groupText, std::string_view memberText) {
  auto v = Get(MemberKey(groupText, memberText, "MemberDisturb"));
  if (!v) {
    log::Log().Error("GroupMsgModel IsMemberDisturb err={}", v.error().message());
    return false;
  }
  return !v->empty();
}

}  // namespace zelbim::imdb
