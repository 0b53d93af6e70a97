#include "zelbim/imdb/single_chat.h"

#include <charconv>
#include <limits>

#include "keystore/v1/crypto/curve25519.h"
#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/imdb/backup.h"
#include "zelbim/protos/envelope_sign.h"

namespace zelbim::imdb {

namespace log = rive2duraz::engine;
namespace ic = imconfig;

namespace {

constexpr int64_t kMaxVersion = std::numeric_limits<int64_t>::max();
constexpr std::string_view kExistSuffix = "exist";

// The keys of one conversation, its address computed once.
struct ConvKeys {
  ConvKeys(std::string_view from, std::string_view to) : conv(bean::LittleAddr(from, to)) {}
  std::string With(std::string_view prefix, std::string_view tail = {}) const {
    std::string k;
    k.reserve(prefix.size() + conv.size() + tail.size());
    k.append(prefix).append(conv).append(tail);
    return k;
  }
  // The per-device families put the machine id before the conversation.
  std::string Machine(std::string_view prefix, std::string_view machineId) const {
    std::string k(prefix);
    k.append(machineId).append(conv);
    return k;
  }
  std::string Index() const { return With(ic::DBKEY_user_msg_new); }
  std::string Content() const { return With(ic::DBKEY_user_msg_content); }
  std::string Exist() const { return With(ic::DBKEY_user_msg_content, kExistSuffix); }
  std::string Ver() const { return With(ic::DBKEY_user_msg_ver); }
  std::string MinVer(std::string_view machineId = {}) const { return With(ic::DBKEY_user_msg_min_ver, machineId); }
  std::string Apply() const { return With(ic::DBKEY_sync_msg_apply_index); }

  std::string conv;
};

// Saves of one conversation, keyed by its address.
utils::KeyLocker& SaveLock() {
  static utils::KeyLocker* lock = new utils::KeyLocker(1000);
  return *lock;
}

int64_t StoredNumber(const std::optional<std::string>& v) { return v ? utils::BytesToInt64(*v) : 0; }

}  // namespace

utils::Result<MsgIndex> SaveUserMsgNew(db::IDB& db, bean::UserMessage& msg) {
  if (msg.Content.size() > kMaxMsgContent) {
    log::Log().Error("SaveUserMsgNew addMsg content length is too max ");
    return utils::Fail(kErrContentTooMax);
  }
  auto entry = addMsgNew(db, msg);
  if (!entry) log::Log().Error("SaveUserMsgNew addMsg error={}", entry.error().message());
  return entry;
}

utils::Result<MsgIndex> addMsgNew(db::IDB& db, bean::UserMessage& msg) {
  const auto version = static_cast<int64_t>(msg.Version);
  auto ext = msg.Ext ? std::make_shared<go_protos::Extend>(*msg.Ext) : std::make_shared<go_protos::Extend>();
  ext->PushMinVer = version > kMsgPushWindow ? version - (kMsgPushWindow - 1) : 1;
  msg.Ext = std::move(ext);

  auto encoded = msg.Proto();
  if (!encoded) {
    log::Log().Error("addMsgNew userMessage proto err={}", encoded.error().message());
    return utils::Fail(encoded.error());
  }
  const std::string digest = utils::Hash_SHA3_256(msg.Content);
  const ConvKeys keys(msg.From, msg.To);
  const std::string exist = keys.Exist();

  std::lock_guard saving(SaveLock().Lock(keys.conv), std::adopt_lock);
  // A read error counts as not stored.
  if (auto seen = db.HGet(exist, digest); seen && *seen && !(*seen)->empty()) return utils::Fail(kErrMsgHashExist);
  if (auto st = db.HSet(keys.Content(), digest, *encoded); !st) {
    log::Log().Error("addMsgNew 保存消息内容err={}", st.error().message());
    return utils::Fail(st.error());
  }
  const MsgIndex entry{version, digest};
  if (auto st = db.ZAdd(keys.Index(), std::span<const MsgIndex>(&entry, 1)); !st) {
    log::Log().Error("addMsgNew 保存消息索引err={}", st.error().message());
    return utils::Fail(st.error());
  }
  NoteSaveDay(db, keys.conv, version);
  if (msg.Cmd == kApplyMsgCmd) {
    (void)AddApplyMsg(db, msg.From, msg.To, entry);
    (void)SetSingleMsgMinIndex(db, msg.From, msg.To, version);
  }
  // Versions are the senders' stamps, and a conversation's messages reach
  // its store in any order (two senders' clocks, the two parties' clusters
  // appending side by side): an older one stored later must not lower the
  // newest version, or the push would stop below the newest message.
  if (auto stored = db.Get(keys.Ver()); !stored || !*stored || version > StoredNumber(*stored)) {
    (void)SetSingleMsgIndex(db, msg.From, msg.To, version);
  }
  (void)db.HSet(exist, digest, std::string_view("\x01", 1));
  return entry;
}

int64_t GetSingleMsgIndex(db::IDB& db, std::string_view from, std::string_view to) {
  auto v = db.Get(ConvKeys(from, to).Ver());
  if (!v) return kFirstMsgVersion;
  const int64_t n = StoredNumber(*v);
  return n < kMsgPushWindow ? n + kFirstMsgVersion : n + 1;
}

utils::Status SetSingleMsgIndex(db::IDB& db, std::string_view from, std::string_view to, int64_t version) {
  return db.Set(ConvKeys(from, to).Ver(), utils::Int64ToBytes(version));
}

int64_t GetSingleMsgMinIndex(db::IDB& db, std::string_view from, std::string_view to) {
  auto v = db.Get(ConvKeys(from, to).MinVer());
  if (!v) return 1;
  return StoredNumber(*v);
}

utils::Status SetSingleMsgMinIndex(db::IDB& db, std::string_view from, std::string_view to, int64_t version) {
  return db.Set(ConvKeys(from, to).MinVer(), utils::Int64ToBytes(version));
}

int64_t GetSingleMsgPushMinIndex(db::IDB& db, std::string_view from, std::string_view to,
                                 std::string_view machineId) {
  auto v = db.Get(ConvKeys(from, to).MinVer(machineId));
  if (!v) return 1;
  if (*v && !(*v)->empty()) return utils::BytesToInt64(**v);
  const int64_t m = GetSingleMsgMinIndex(db, from, to);
  (void)SetSingleMsgPushMinIndex(db, from, to, m, machineId);
  return m;
}

utils::Status SetSingleMsgPushMinIndex(db::IDB& db, std::string_view from, std::string_view to, int64_t version,
                                       std::string_view machineId) {
  const int64_t floor = GetSingleMsgMinIndex(db, from, to);
  return db.Set(ConvKeys(from, to).MinVer(machineId), utils::Int64ToBytes(std::max(version, floor)));
}

void DelMsgNew(db::IDB& db, std::string_view from, std::string_view to, int64_t start, int64_t end,
               std::string_view cmd) {
  const ConvKeys keys(from, to);
  const std::string index = keys.Index();
  const std::string content = keys.Content();
  std::optional<std::pair<MsgIndex, std::string>> keep;
  if (cmd == kDelKeepApplyCmd) {
    auto newest = db.ZRevRangeByScore(index, start, end, 0, 1);
    if (newest && !newest->empty()) {
      auto bytes = db.HGet(content, newest->front().Member);
      if (bytes && *bytes) {
        auto m = bean::ParseUserMessage(std::string_view(**bytes));
        if (m && m->Cmd == kApplyMsgCmd) keep.emplace(newest->front(), std::move(**bytes));
      }
    }
  }
  if (auto n = db.ZRemRangeByScore(index, start, end); !n) {
    log::Log().Error("DelMsgNew ZRemRangeByScore err={}", n.error().message());
  }
  if (start == 0) {
    if (auto n = db.HClear(content); !n) log::Log().Error("DelMsgNew HClear err={}", n.error().message());
  }
  if (keep) {
    if (auto n = db.ZAdd(index, std::span<const MsgIndex>(&keep->first, 1)); !n) {
      log::Log().Error("DelMsgNew ZAdd err={}", n.error().message());
    }
    if (auto n = db.HSet(content, keep->first.Member, keep->second); !n) {
      log::Log().Error("DelMsgNew HSet err={}", n.error().message());
    }
  }
}

utils::Status AddApplyMsg(db::IDB& db, std::string_view from, std::string_view to, const MsgIndex& entry) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("Score").Int(entry.Score);
  w.Key("Member").String(protort::Base64(entry.Member));
  w.EndObject();
  auto st = db.Set(ConvKeys(from, to).Apply(), w.str());
  if (!st) log::Log().Error("addMsgNew 保存消息索引err={}", st.error().message());
  return st;
}

utils::Status DelApplyMsg(db::IDB& db, std::string_view from, std::string_view to) {
  auto n = db.Del(ConvKeys(from, to).Apply());
  if (!n) {
    log::Log().Error("addMsgNew 保存消息索引err={}", n.error().message());
    return utils::Fail(n.error());
  }
  return {};
}

utils::Result<std::vector<MsgIndex>> GetAddrMachineMsgNewIndex(db::IDB& db, std::string_view from,
                                                               std::string_view to, std::string_view machineId) {
  return db.ZRevRangeByScore(ConvKeys(from, to).Machine(ic::DBKEY_user_msg_index, machineId), 0, kMaxVersion, 0,
                             maxMsgLen);
}

utils::Status ClearAddrMachineMsgNewIndex(db::IDB& db, std::string_view from, std::string_view to,
                                          std::string_view machineId) {
  auto n = db.ZClear(ConvKeys(from, to).Machine(ic::DBKEY_user_msg_index, machineId));
  if (!n) return utils::Fail(n.error());
  return {};
}

utils::Result<int64_t> GetAddrMachineMsgNewCopyIndex(db::IDB& db, std::string_view from, std::string_view to,
                                                     std::string_view machineId) {
  auto v = db.Get(ConvKeys(from, to).Machine(ic::DBKEY_user_msg_copy_index, machineId));
  if (!v || !*v || (*v)->empty()) return 0;
  const std::string& text = **v;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return utils::Fail("invalid copy index: " + text);
  }
  return n;
}

std::pair<int64_t, bool> CheckAddrMachineMsgIsCopy(db::IDB& db, std::string_view from, std::string_view to,
                                                  std::string_view machineId) {
  auto newest = db.ZRevRangeByScore(ConvKeys(from, to).Index(), std::numeric_limits<int64_t>::min(), kMaxVersion,
                                    0, 1);
  if (!newest || newest->empty()) return {0, false};
  const int64_t c = GetAddrMachineMsgNewCopyIndex(db, from, to, machineId).value_or(0);
  return {c, c != newest->front().Score};
}

utils::Result<std::optional<std::string>> GetUserMessageByMember(db::IDB& db, std::string_view from,
                                                                 std::string_view to, std::string_view digest) {
  return db.HGet(ConvKeys(from, to).Content(), digest);
}

utils::Status DelUserMessageByMember(db::IDB& db, std::string_view from, std::string_view to,
                                     std::span<const std::string> digests) {
  auto n = db.HDel(ConvKeys(from, to).Content(), digests);
  if (!n) return utils::Fail(n.error());
  return {};
}

std::optional<go_protos::NewAddressDataList> GetFriendListByVer(db::IDB& db, std::string_view addr,
                                                               int64_t deviceVersion,
                                                               const GetAddrData1Func& getAddrData1) {
  go_protos::NewUserMessageListBase ask;
  ask.LocalVersion = deviceVersion;
  ask.Type = "2";
  go_protos::NewUserMessageBase query;
  query.From = std::string(addr);
  query.To = std::string(addr);
  query.Version = deviceVersion;
  (void)go_protos::SetProtoBody(query, &ask);

  if (!getAddrData1) return std::nullopt;
  auto data = getAddrData1(db, query);
  if (!data) {
    log::Log().Error("GetFriendListByVer GetAddrData1 err={}", data.error().message());
    return std::nullopt;
  }
  go_protos::NewUserMessageListBase list;
  if (auto st = list.Unmarshal(*data); !st) {
    log::Log().Error("GetFriendListByVer unmarshal err={}", st.error().message());
    return std::nullopt;
  }
  go_protos::NewAddressDataList out;
  for (const go_protos::NewUserMessageBase& e : list.List) {
    if (e.Body && e.Sign && e.EDPuk &&
        !keystore::v1::crypto::Ed25519Verify(*e.EDPuk, *e.Body, *e.Sign)) {
      continue;
    }
    go_protos::NewAddressData item;
    if (!item.Unmarshal(e.GetBody())) continue;
    if (item.Version > deviceVersion) out.List.push_back(item);
    if (item.Version > out.LocalVersion) out.LocalVersion = item.Version;
  }
  return out;
}

utils::Result<std::vector<MsgIndex>> GetChatMsgList(std::string_view from, std::string_view to, int64_t start,
                                                    int64_t end, int count, int offset, const DBSource& dbs) {
  const std::string text = rive2duraz::nodestore::address::B58String(std::string(from));
  auto db = dbs ? dbs(text) : db::GetDB(text);
  if (!db) return utils::Fail(db::kErrNoStore);
  return db->ZRevRangeByScore(ConvKeys(from, to).Index(), start, end, offset, count);
}

}  // namespace zelbim::imdb
