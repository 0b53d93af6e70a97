// `GroupMsgModel`: how the messaging service stores and reads a group's
// messages. Each group has a normal stream (every message) and a system
// stream (a second copy of the member changes of groups that are not
// official), each numbered from 1 with its messages by sequence, an ordered
// index and the latest sequence; beside them the per-member and per-device
// records that group delivery needs, and the two reads of the backup.
//
// Models are shared per database name (`NewGroupMsgModel`) and safe to use
// from many tasks; the two appends of one model are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelbim/bean/user_message.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/protos/data.pb.h"

namespace zelbim::imdb {

using db::ScorePair;

// Stream tags after the group bytes.
inline constexpr char msgDbKet = 0x01;
inline constexpr char msgOrderDbKet = 0x02;
inline constexpr char msgMaxSeqKey = 0x03;
inline constexpr char sysMsgDbKet = 0x04;
inline constexpr char sysMsgOrderDbKet = 0x05;
inline constexpr char sysMsgMaxSeqKey = 0x06;
inline constexpr char msgMinIndex = 0x07;
inline constexpr char sysMsgMinIndex = 0x08;
inline constexpr std::string_view removeGroupMemberListKey = "removeGroupMemberListKey";
inline constexpr int64_t kMemberChangeMsgType = 10000;
inline constexpr int kMsgListMax = 1000;
inline constexpr int kMsgCopyMax = 1000000;

inline const utils::Error& kErrNotFoundData = ::utils::ErrorConstant("not found data");
inline const utils::Error& kErrBackupRange = ::utils::ErrorConstant("backup range invalid");
inline const utils::Error& kErrRemovedMemberRecords = ::utils::ErrorConstant("invalid removed-member records");
inline const utils::Error& kErrRemovedMemberRecord = ::utils::ErrorConstant("invalid removed-member record");

struct GroupNewUserMessage {
  int64_t Score = 0;
  // Version equals Score. May be shared with the decoded-message cache.
  std::shared_ptr<const bean::UserMessage> UserMessage;
};

// A removed member's device and the sequences it still has to receive.
struct OfflineMemberMessage {
  std::string GroupId;
  std::string MemberId;
  std::string MachineId;
  uint64_t StartSeq = 0;
  uint64_t EndSeq = 0;
  friend bool operator==(const OfflineMemberMessage&, const OfflineMemberMessage&) = default;
};
std::string OfflineMemberMessagesJson(const std::vector<OfflineMemberMessage>& list);
utils::Result<std::vector<OfflineMemberMessage>> ParseOfflineMemberMessages(std::string_view json);

struct AddedSeqs {
  int64_t seq = 0;     // normal stream
  int64_t sysSeq = 0;  // system stream; 0 for an official group
};

struct MsgCopy {
  go_protos::CloudMessage record;  // msgType 2, the stored bytes as stored
  int64_t highest = 0;
  std::vector<std::string> fields;
};

class GroupMsgModel {
 public:
  explicit GroupMsgModel(IDBPtr dbConn) : dbConn_(std::move(dbConn)) {}

  const IDBPtr& dbConn() const { return dbConn_; }

  utils::Status Set(std::string_view key, std::string_view value);
  // Empty for a missing key.
  utils::Result<std::string> Get(std::string_view key);
  utils::Status SetInt64(std::string_view key, int64_t v);
  utils::Result<int64_t> GetInt64(std::string_view key);
  utils::Status SetReadMsgSeq(std::string_view key, std::string_view seq) { return Set(key, seq); }
  utils::Result<std::string> GetReadMsgSeq(std::string_view key) { return Get(key); }

  // Appends to the group msg.To; changes msg in place. A member change of a
  // group that is not official is stored in the system stream too. Each
  // stream's latest sequence is written before the message, so a failed
  // append never hands its sequence to the next one: the append fails and
  // at worst leaves a gap.
  utils::Result<AddedSeqs> AddGroupNewMsg(bean::UserMessage& msg, bool official);
  // Adds the current latest normal sequence to the normal index.
  utils::Result<int64_t> AddGroupNewMsgIndex(std::string_view group);
  int64_t GetGroupNewMsqSeq(std::string_view group);
  int64_t GetGroupNewSysMsqSeq(std::string_view group);
  utils::Status SetGroupNewMsqSeq(std::string_view group, int64_t seq);

  // From sequence `from` on; a listed sequence without its message gives an
  // empty message.
  utils::Result<std::vector<GroupNewUserMessage>> GetGroupNewMsgBySeq(std::string_view group, int64_t from, int count);
  utils::Result<std::vector<ScorePair>> GetGroupNewMsgIndex(std::string_view group, int64_t from, int count);
  utils::Result<std::vector<ScorePair>> GetGroupNewSysMsgIndex(std::string_view group, int64_t from, int count);
  // first..last of one stream, at most 1,000, through the decoded cache; a
  // missing or undecodable message is skipped.
  utils::Result<std::vector<GroupNewUserMessage>> GetMsgListBySeq(std::string_view group, int64_t first,
                                                                  int64_t last, bool sys);
  utils::Result<MsgCopy> GetMsgListToCopy(std::string_view group, int64_t first, int64_t last);
  void ClearGroupMsg(std::string_view group);
  utils::Status DelGroupMsg(std::string_view group);
  // A last below first is refused (kErrBackupRange) and changes nothing.
  utils::Status SetBackupStartIndex(std::string_view groupText, int64_t first, int64_t last);
  utils::Result<int64_t> GetBackupStartIndex(std::string_view groupText);

  utils::Status SetMinIndexKey(std::string_view groupText, std::string_view memberText, bool sys, int64_t v);
  utils::Result<int64_t> GetMinIndexKey(std::string_view groupText, std::string_view memberText, bool sys);
  utils::Status SetGroupRemoveMemberMachine(const OfflineMemberMessage& rec);
  utils::Result<std::vector<OfflineMemberMessage>> LoadAllGroupRemoveMemberMachine(std::string_view memberText,
                                                                                  std::string_view machineId);
  utils::Status RemoveGroupRemoveMemberMachine(std::string_view memberText, std::string_view machineId,
                                               std::string_view groupText);
  utils::Result<int64_t> MachineAddMsg(std::string_view groupText, std::string_view memberText,
                                       std::string_view machineId, std::span<const ScorePair> pairs);
  utils::Result<std::vector<ScorePair>> MachineGetScoreDesc(std::string_view groupText, std::string_view memberText,
                                                            std::string_view machineId, int count);
  std::vector<GroupNewUserMessage> MachineGetMsg(std::string_view groupText, std::span<const ScorePair> pairs);
  // Removes every entry scored between the smallest and the largest given.
  void MachineDelMsg(std::string_view groupText, std::string_view memberText, std::string_view machineId,
                     std::span<const int64_t> seqs);
  utils::Status SetMemberDisturb(std::string_view groupText, std::string_view memberText, bool flag);
  bool IsMemberDisturb(std::string_view groupText, std::string_view memberText);

 private:
  utils::Result<AddedSeqs> AppendGroupNewMsg(bean::UserMessage& msg, bool official);
  // The index of a stream from a sequence on; a failure is logged.
  utils::Result<std::vector<ScorePair>> IndexFrom(std::string_view group, char order, int64_t from, int count);

  const IDBPtr dbConn_;
  std::mutex mu_;  // serialises AddGroupNewMsg and AddGroupNewMsgIndex
};

// Told of every message appended through AddGroupNewMsg once both streams
// hold it (the group's manager takes its latest sender, hash and time from
// it). Runs in the appending task, outside the model's lock; null: nobody.
using GroupMsgAppended = std::function<void(const bean::UserMessage& msg, const AddedSeqs& seqs)>;
void SetGroupMsgAppended(GroupMsgAppended f);

// The shared model of a database name (normally a group's Base58 text).
std::shared_ptr<GroupMsgModel> NewGroupMsgModel(std::string_view addr);

// Key builders of the streams: group bytes and a tag.
std::string StreamKey(std::string_view group, char tag);
std::string MachineMsgKey(std::string_view groupText, std::string_view memberText, std::string_view machineId);

}  // namespace zelbim::imdb
