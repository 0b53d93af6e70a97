/*
 * Moves stored chat messages into cloud files and frees them locally afterwards. NoteSaveDay
 * leaves the first version of a day at save time; BackupUserMsg later fans out to BackupChatMsg,
 * which turns neighbouring day entries into version ranges, and BackupFile and uploadCloud carry
 * one range to the storage client. Upload, deletion and progress index follow in that order, so a
 * failed upload leaves messages and index as they were. Group files pass through uploadCloud with
 * a group id, and BackupGroupMsgFile later offers them to one member. The options snapshot, the
 * conversation lock and the upload slots are shared by the whole process.
 */
#include "zelbim/imdb/backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"
#include "utils/json_writer.h"
#include "utils/key_locker.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/bean/tables.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/config/config.h"
#include "zelbim/imdb/group_members.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/msgpool/msg_pool.h"

namespace zelbim::imdb {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

namespace {

constexpr std::string_view kAllNodesDb = "allNodes__";
// Count limit for reading a day's range and for reading it again before the delete. Both calls
// take the same value, so the delete reaches the entries the upload was built from.
constexpr int kChatMsgListCount = 10000000;

// Read on every save: a shared snapshot, replaced whole.
std::atomic<std::shared_ptr<const BackupOptions>>& OptionsSlot() {
  // Allocated once and never freed, so a task still running at process exit finds a live slot.
  static auto* slot = new std::atomic<std::shared_ptr<const BackupOptions>>(std::make_shared<const BackupOptions>());
  return *slot;
}
std::shared_ptr<const BackupOptions> OptionsPtr() { return OptionsSlot().load(); }
// Returns the pointer by value: the caller's copy keeps the client alive while SetBackupOptions
// swaps in other options. MissingCloudStorage stands in for a null client, so callers need no null
// check.
std::shared_ptr<CloudStorage> Storage(const BackupOptions& o) {
  // Lives for the process: tasks may still use it while it exits.
  static const auto* const missing = new std::shared_ptr<CloudStorage>(std::make_shared<MissingCloudStorage>());
  return o.storage ? o.storage : *missing;
}

// Counting semaphore: a run holds one slot.
utils::BoundedQueue<char>& BackFileChan() {
  static auto* q = new utils::BoundedQueue<char>(kBackupFileSlots);
  return *q;
}
// Push waits while kBackupFileSlots tokens are queued, so creating a Slot may block the thread.
// The destructor gives one token back on each way out of BackupFile; the tokens are
// interchangeable, so it does not matter whose is taken.
struct Slot {
  Slot() { BackFileChan().Push(0); }
  ~Slot() { (void)BackFileChan().TryPop(); }
};

// Runs of one conversation, keyed by user and friend: two runs would upload
// the same day twice through one local file.
utils::KeyLocker& ChatLock() {
  static auto* lock = new utils::KeyLocker(1000);
  return *lock;
}

// localtime_r fills the caller's own tm, where localtime would share one buffer between threads.
// The result follows the process's time zone.
std::tm LocalDate(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
// A source in the options replaces the process registry for each store opened here. The result can
// be null, and callers in this file test for it.
std::shared_ptr<db::IDB> OpenDb(std::string_view text) {
  const auto o = OptionsPtr();
  return o->db ? o->db(text) : db::GetDB(text);
}

bool SwitchOn(const BackupOptions& o) { return o.backupRun ? *o.backupRun : config::Get().BackupRun; }
int64_t NowSeconds(const BackupOptions& o) { return utils::UnixSeconds(*o.clock); }

std::string BackupMessageKey(std::string_view userB58, std::string_view friendB58) {
  return fmt::format("BackupMessageKey:{}-{}", userB58, friendB58);
}

// A missing key reads as 0, which the callers take as no progress yet. A failed read stays an
// error, so it cannot be mistaken for a fresh start.
utils::Result<int64_t> ReadNumber(db::IDB& db, const std::string& key) {
  auto v = db.Get(key);
  if (!v) return utils::Fail(v.error());
  return *v ? utils::BytesToInt64(**v) : 0;
}
utils::Result<int64_t> ReadNumber(std::string_view dbText, const std::string& key) {
  auto db = OpenDb(dbText);
  if (!db) return utils::Fail(db::kErrNoStore);
  return ReadNumber(*db, key);
}
utils::Status WriteNumber(std::string_view dbText, const std::string& key, int64_t v) {
  auto db = OpenDb(dbText);
  if (!db) return utils::Fail(db::kErrNoStore);
  return db->Set(key, utils::Int64ToBytes(v));
}

// The Base58 text of the decoded address; nothing for text that decodes to
// no bytes.
std::optional<std::string> Reencoded(const std::string& b58) {
  auto raw = AddressFromB58String(b58);
  if (raw.empty()) return std::nullopt;
  // BackupChatMsg uses this text in the lock key, the database keys and the file name, so they
  // agree on one spelling of the address.
  return B58String(raw);
}

// Keeps empty pieces: u1,,u2 gives u1, an empty string and u2, and empty input gives one empty
// string. Callers therefore skip empty names.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t p = s.find(',', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

}  // namespace

bool ServedByThisNode(std::string_view addr) { return clustermgr::InCluster(addr, ""); }

// Code that already holds the old snapshot goes on with it, so the clock an old snapshot points to
// must outlive that work.
void SetBackupOptions(BackupOptions options) {
  OptionsSlot().store(std::make_shared<const BackupOptions>(std::move(options)));
}

bool BackupRunOn() { return SwitchOn(*OptionsPtr()); }

std::string Describe::Json() const {
  utils::JsonWriter w;
  w.BeginObject()
      .Key("netId").String(netId)
      .Key("groupMsgCount").Int(groupMsgCount)
      .Key("singleMsgCount").Int(singleMsgCount)
      .Key("msgExt").String(msgExt)
      .EndObject();
  return w.Take();
}

std::string ReaderListJson(const std::vector<std::string>& readersB58) {
  utils::JsonWriter w;
  w.BeginArray();
  for (const auto& r : readersB58) w.BeginObject().Key("NetId").String(r).Key("PubK").String("").EndObject();
  w.EndArray();
  return w.Take();
}

int64_t getInsertDate(int64_t unixNanos) {
  // Floor division, so instants before 1970 keep their date.
  int64_t secs = unixNanos / 1000000000;
  // Division cuts toward zero: -1 ns gives 0 seconds with remainder -1, so one second is taken
  // off.
  if (unixNanos % 1000000000 < 0) --secs;
  const std::tm tm = LocalDate(secs);
  // tm_year counts from 1900 and tm_mon from 0. For 1 March 2026: 2026 * 10000 + 3 * 100 + 1 =
  // 20260301, and times 10000 that is 202603010000. Later dates give larger numbers, which the
  // score ranges rely on.
  return ((static_cast<int64_t>(tm.tm_year) + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday) * 10000;
}

std::string BackupCloudDir() {
  // The date is that of the upload, not of the messages, so uploads made on one local day share a
  // directory.
  const std::tm tm = LocalDate(NowSeconds(*OptionsPtr()));
  return fmt::format("backup_{:04d}-{:02d}-{:02d}T00:00:00Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Asks the in-memory table first and the database on a miss, then puts the answer in the table, so
// a later change of the database field alone goes unseen. A missing field, or a stored number
// other than 1, gives BackupKV.
int IsBackupFile(const std::string& userB58) {
  if (!BackupRunOn()) return 0;
  if (auto v = bean::UserBackupFileConfig().GetAndHave(userB58)) return *v;
  int type = bean::BackupKV;
  if (auto db = OpenDb(kAllNodesDb)) {
    auto v = db->HGet(kUserBackupFileType, userB58);
    if (v && *v && !(*v)->empty() && utils::BytesToInt64(**v) == 1) type = bean::BackupMsg;
  }
  bean::SetBackupFile(userB58, type);
  return type;
}

// The range day..day with limit 1 asks whether the day has an entry. The first version must stay,
// as it is the lower bound of the day's file: a later one in its place would leave the earlier
// messages out.
void SetMsgMinVerDay(db::IDB& db, std::string_view convB58, int64_t day, int64_t version) {
  const std::string key = std::string(kMsgMinVerDay).append(convB58);
  auto have = db.ZRangeByScore(key, day, day, 0, 1);
  // After a failed read it is unknown whether the day has an entry, so nothing is written.
  if (!have) {
    log::Log().Error("SetMsgMinVerDay ZRangeByScore err: {}", have.error().message());
    return;
  }
  if (!have->empty()) return;
  const utils::ledis::ScorePair entry{day, utils::Int64ToBytes(version)};
  if (auto st = db.ZAdd(key, std::span<const utils::ledis::ScorePair>(&entry, 1)); !st)
    log::Log().Error("SetMsgMinVerDay ZAdd err: {}", st.error().message());
}

void NoteSaveDay(db::IDB& db, std::string_view conv, int64_t version) {
  // Owns the snapshot that o refers to; without it a concurrent SetBackupOptions could free the
  // options in use.
  const auto keep = OptionsPtr();
  const BackupOptions& o = *keep;
  if (!SwitchOn(o)) return;
  // The clock gives seconds and getInsertDate takes nanoseconds, hence the factor. The day comes
  // from the clock at the save, not from the message's version.
  SetMsgMinVerDay(db, B58String(std::string(conv)), getInsertDate(NowSeconds(o) * 1000000000), version);
}

// Returns the entries from day on, day included, in rising order and at most kBackupRangeLimit of
// them. A store that cannot be opened or read gives an empty list.
std::vector<utils::ledis::ScorePair> GetMsgMinVerDay(std::string_view userB58, std::string_view convB58,
                                                      int64_t day) {
  auto db = OpenDb(userB58);
  if (!db) return {};
  auto r = db->ZRangeByScore(std::string(kMsgMinVerDay).append(convB58), day,
                             std::numeric_limits<int64_t>::max(), 0, kBackupRangeLimit);
  if (!r) {
    log::Log().Error("SetMsgMinVerDay ZRangeByScore err: {}", r.error().message());
    return {};
  }
  return std::move(*r);
}

utils::Status SetBackupMsgStartIndex(std::string_view userB58, std::string_view friendB58, int64_t day) {
  return WriteNumber(userB58, BackupMessageKey(userB58, friendB58), day);
}
utils::Result<int64_t> GetBackupMsgStartIndex(std::string_view userB58, std::string_view friendB58) {
  return ReadNumber(userB58, BackupMessageKey(userB58, friendB58));
}
// Kept in the group's database, not the user's: the first argument of WriteNumber picks the store.
// GetUserGroupBackupIndex must build the same key, group before user.
utils::Status SetUserGroupBackupIndex(std::string_view userB58, std::string_view groupB58, int64_t index) {
  return WriteNumber(groupB58, std::string(kUserGroupBackupIndex).append(groupB58).append(userB58), index);
}
utils::Result<int64_t> GetUserGroupBackupIndex(std::string_view userB58, std::string_view groupB58) {
  return ReadNumber(groupB58, std::string(kUserGroupBackupIndex).append(groupB58).append(userB58));
}
utils::Status SetGroupBackupFile(std::string_view groupB58, int64_t index, std::string_view fileHash,
                                 std::string_view dir, std::string_view describe) {
  auto db = OpenDb(groupB58);
  if (!db) return utils::Fail(db::kErrNoStore);
  // The description may hold commas itself, so it has to stay last: BackupGroupMsgFile cuts at the
  // first two commas.
  const utils::ledis::ScorePair entry{index, fmt::format("{},{},{}", fileHash, dir, describe)};
  auto r = db->ZAdd(std::string(kGroupBackupFile).append(groupB58), std::span<const utils::ledis::ScorePair>(&entry, 1));
  if (!r) return utils::Fail(r.error());
  return {};
}
utils::Result<std::vector<utils::ledis::ScorePair>> GetGroupBackupFile(std::string_view groupB58, int64_t index) {
  auto db = OpenDb(groupB58);
  if (!db) return utils::Fail(db::kErrNoStore);
  return db->ZRangeByScore(std::string(kGroupBackupFile).append(groupB58), index,
                           std::numeric_limits<int64_t>::max(), 0, kBackupRangeLimit);
}

void DelMsgByIndex(db::IDB& db, std::string_view userB58, std::string_view friendB58, int64_t start, int64_t end) {
  const std::string user = AddressFromB58String(userB58);
  const std::string fr = AddressFromB58String(friendB58);
  auto entries = GetChatMsgList(user, fr, start, end, kChatMsgListCount, 0, OptionsPtr()->db);
  if (entries && !entries->empty()) {
    std::vector<std::string> digests;
    digests.reserve(entries->size());
    for (const auto& e : *entries) digests.push_back(e.Member);
    // Stored messages go before the index range below: under kDelKeepApplyCmd an application
    // message keeps its entry while its stored message exists, so the other order would leave such
    // entries behind.
    if (auto st = DelUserMessageByMember(db, user, fr, digests); !st)
      log::Log().Error("BackupChatMsg userId: {}, friendId: {}, DelUserMessageByMember err: {}", userB58, friendB58,
                       st.error().message());
  }
  DelMsgNew(db, user, fr, start, end, kDelKeepApplyCmd);
}

void BackupUserMsg(const std::string& userB58) {
  const auto keep = OptionsPtr();
  const BackupOptions& options = *keep;
  if (!SwitchOn(options)) return;
  const std::string user = AddressFromB58String(userB58);
  // An empty inCluster is tested before the call, since calling an empty std::function throws.
  if (user.empty() || !options.inCluster || !options.inCluster(user)) return;
  log::Log().Info("BackupChatMsg userId: {} start BackupChatMsg", userB58);
  auto userDb = OpenDb(userB58);
  if (!userDb) return;
  auto list = GetFriendListByVer(*userDb, user, 0, options.getAddrData1);
  if (!list) return;
  std::vector<std::string> friends;
  for (const auto& item : list->List) {
    // A key holds one address or several joined by '_', a character Base58 does not use. If the
    // first part is the user, the friend is the second part; a key naming just the user is
    // skipped.
    const std::string_view key = item.InnerKey;
    const size_t cut = key.find('_');
    std::string_view fr = key.substr(0, cut);
    if (fr == userB58) {
      if (cut == std::string_view::npos) continue;
      fr = key.substr(cut + 1);
      fr = fr.substr(0, fr.find('_'));
    }
    if (std::find(friends.begin(), friends.end(), fr) == friends.end()) friends.emplace_back(fr);
  }
  // Needed before the wait: without a task nothing would set the latch.
  if (friends.empty()) return;
  auto left = std::make_shared<std::atomic<size_t>>(friends.size());
  auto done = std::make_shared<utils::Latch>();
  std::vector<std::function<void()>> tasks;
  for (auto& fr : friends) {
    tasks.push_back([userB58, fr = std::move(fr), left, done] {
      // Counts down in a destructor, so a BackupChatMsg that throws still counts as ended and the
      // waiter is released. fetch_sub returns the value before the subtraction: with 3 friends the
      // tasks get 3, 2 and 1, and the one that gets 1 sets the latch.
      struct Finish {
        std::shared_ptr<std::atomic<size_t>> left;
        std::shared_ptr<utils::Latch> done;
        ~Finish() {
          if (left->fetch_sub(1) == 1) done->Set();
        }
      } finish{left, done};
      BackupChatMsg(userB58, fr);
    });
  }
  utils::RunGuardedBatch(std::move(tasks));
  // Each upload ends within the storage client's own time limits.
  done->Wait();
}

void BackupChatMsg(const std::string& userB58, const std::string& friendB58) {
  // Off, an upload does nothing, so nothing may be deleted.
  if (!BackupRunOn()) return;
  const auto userText = Reencoded(userB58);
  const auto friendText = Reencoded(friendB58);
  if (!userText || !friendText) return;
  const std::string user = AddressFromB58String(*userText);
  const std::string fr = AddressFromB58String(*friendText);
  // Lock hands back a mutex already held, so the guard adopts it and just unlocks at the end. The
  // index is read under the lock: a second run waits, then starts after the days the first one
  // finished.
  std::lock_guard running(ChatLock().Lock(*userText + "-" + *friendText), std::adopt_lock);
  auto d0 = GetBackupMsgStartIndex(*userText, *friendText);
  if (!d0) return;
  auto userDb = OpenDb(*userText);
  if (!userDb) return;
  const auto keep = OptionsPtr();
  const BackupOptions& options = *keep;
  // Day numbers are multiples of 10000, so +1 skips the finished day and still admits the next:
  // after 202603010000 the range starts at 202603010001.
  auto days = GetMsgMinVerDay(*userText, B58String(bean::LittleAddr(user, fr)), *d0 + 1);
  const int64_t today = getInsertDate(NowSeconds(options) * 1000000000);
  // Today's entry closes the last day, which is then complete.
  if (!days.empty() && days.back().Score != today)
    days.push_back({today, utils::Int64ToBytes(GetSingleMsgIndex(*userDb, user, fr))});
  // Neighbouring entries bound one day: first versions 10001, 10031 and 10050 give the ranges
  // 10001..10030 and 10031..10049. The last entry is an upper bound and gets no file. Comparing i
  // + 1 with the size also holds for an empty list, where size - 1 would wrap.
  for (size_t i = 0; i + 1 < days.size(); ++i) {
    const int64_t day = days[i].Score;
    const int64_t s = utils::BytesToInt64(days[i].Member);
    const int64_t e = utils::BytesToInt64(days[i + 1].Member);
    auto entries = GetChatMsgList(user, fr, s, e - 1, kChatMsgListCount, 0, options.db);
    if (!entries) {
      log::Log().Error("BackupChatMsg userId: {}, friendId: {}, GetChatMsgList err: {}", *userText, *friendText,
                       entries.error().message());
      continue;
    }
    if (entries->empty()) continue;
    go_protos::CloudMessage msg;
    msg.MsgType = AllUserListOp;
    // The whole range is deleted after the upload: a message that cannot be
    // read ends the run, so this day and the later ones stay local.
    bool unread = false;
    for (const auto& entry : *entries) {
      auto m = GetUserMessageByMember(*userDb, user, fr, entry.Member);
      if (!m) {
        log::Log().Error("BackupChatMsg userId: {}, friendId: {}, GetUserMessageByMember err: {}", *userText,
                         *friendText, m.error().message());
        unread = true;
        break;
      }
      // An entry whose stored message is gone gives an empty optional and is left out, so the file
      // may hold fewer messages than there are entries.
      if (*m) msg.MsgList.push_back(std::move(**m));
    }
    if (unread) return;
    if (msg.MsgList.empty()) continue;
    // Versions are the senders' stamps, not a dense count: the file counts
    // the messages it holds.
    const Describe describe{*friendText, 0, static_cast<int64_t>(msg.MsgList.size()),
                            fmt::format("min:{}-max:{}", s, e - 1)};
    const std::string path = options.fileDir + fmt::format("{}{}-{}.txt", *userText, *friendText, day);
    // Ends the run instead of trying the next day: progress is a single number, and a later day's
    // success would move it past this one.
    if (auto st = BackupFile(*userText, path, msg, "", 0, describe); !st) return;
    DelMsgByIndex(*userDb, *userText, *friendText, s, e - 1);
    // If this write fails, a later run meets the day again, finds the emptied range and moves on.
    if (auto st = SetBackupMsgStartIndex(*userText, *friendText, day); !st)
      log::Log().Error("BackupChatMsg userId: {}, friendId: {}, SetBackupMsgStartIndex err: {}", *userText,
                       *friendText, st.error().message());
  }
}

utils::Status BackupFile(const std::string& addrB58, const std::string& filePath, const go_protos::CloudMessage& msg,
                         const std::string& groupId, int64_t groupIndex, const Describe& describe) {
  // Nothing is backed up, so the caller must keep its messages.
  if (!msgpool::IsPusherForAddr(AddressFromB58String(addrB58))) return utils::Fail(kErrBackupNotDone);
  // Taken after the pusher check, so a refused call waits for no slot. It is held over the file
  // write, the upload with its retries and the removal.
  Slot slot;
  std::vector<std::string> readers;
  if (msg.MsgType == AllUserListOp) {
    readers.push_back(addrB58);
  } else if (msg.MsgType == GroupListOp) {
    const std::string group = AddressFromB58String(addrB58);
    auto gdb = OpenDb(addrB58);
    if (gdb) {
      auto maxVer = GetGroupMemChangeMaxVer(gdb, group);
      auto recs = maxVer ? GetGroupMemChangeRecs(gdb, group, 1, *maxVer, 0)
                         : utils::Result<GroupMemChangeRecs>(utils::Fail(maxVer.error()));
      if (recs) {
        for (const auto& m : recs->res) {
          if (!m.MemberId) continue;
          const std::string text = B58String(RawMemberId(*m.MemberId));
          if (IsBackupFile(text) == bean::BackupMsg) readers.push_back(text);
        }
      }
    }
    // Also reached when the group's store or its member records cannot be read.
    if (readers.empty()) return utils::Fail(kErrBackupNotDone);
  }
  const std::string encoded = msg.Marshal();
  {
    std::ofstream out(filePath, std::ios::binary | std::ios::trunc);
    out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    // Closing flushes, so a failed open, write or flush shows in the stream state tested next. The
    // chmod makes the mode independent of the umask.
    out.close();
    if (!out || ::chmod(filePath.c_str(), 0644) != 0) {
      const utils::Error err(fmt::format("write {}: {}", filePath, std::strerror(errno)));
      log::Log().Error("BackupChatMsg filePath: {}, WriteFile err: {}", filePath, err.message());
      std::remove(filePath.c_str());
      return utils::Fail(err);
    }
  }
  auto st = uploadCloud(filePath, describe.Json(), ReaderListJson(readers), 0, groupId, groupIndex);
  log::Log().Info("BackupFile uploadCloud filePath: {}, fileSize: {}, err: {}", filePath, encoded.size(),
                  st ? std::string("<nil>") : st.error().message());
  if (std::remove(filePath.c_str()) != 0)
    log::Log().Error("BackupChatMsg filePath: {}, Remove err: {}", filePath, std::strerror(errno));
  return st;
}

// Calls itself again on an error, with attempt running from 0 to kUploadAttempts - 1, so the
// client is asked up to five times and the last error is returned. An answer without an error is
// final, whatever its code.
utils::Status uploadCloud(const std::string& filePath, const std::string& describe, const std::string& readers,
                          int attempt, const std::string& groupId, int64_t groupIndex) {
  const auto keep = OptionsPtr();
  const BackupOptions& options = *keep;
  // Off, nothing is uploaded: not a backup.
  if (!SwitchOn(options)) return utils::Fail(kErrBackupNotDone);
  const std::string dir = BackupCloudDir();
  auto r = Storage(options)->IMBackupFileUpload(filePath, "", dir, describe, readers);
  if (r.err) {
    log::Log().Info("uploadCloud upload: {}, userIdStr: {}, err: {}", r.code, r.text, r.err->message());
    if (r.code == kCloudRefusedUsers)
      for (const auto& u : SplitComma(r.text))
        if (!u.empty()) removeCloudDir(u);
    if (attempt < kUploadAttempts - 1) return uploadCloud(filePath, describe, readers, attempt + 1, groupId, groupIndex);
    return utils::Fail(*r.err);
  }
  // A stored file that is not listed is not a backup.
  if (r.code != kCloudListed) {
    log::Log().Info("uploadCloud upload: {}, userIdStr: {}, err: {}", r.code, r.text, kErrBackupNotDone.message());
    return utils::Fail(kErrBackupNotDone);
  }
  if (!groupId.empty()) {
    // The false argument turns exceptions off: text that is not JSON gives a discarded value,
    // is_array is false and no reader index is written.
    auto list = nlohmann::json::parse(readers, nullptr, false);
    if (list.is_array())
      for (const auto& reader : list)
        if (reader.is_object() && reader.contains("NetId") && reader["NetId"].is_string())
          (void)SetUserGroupBackupIndex(reader["NetId"].get<std::string>(), groupId, groupIndex);
    (void)SetGroupBackupFile(groupId, groupIndex, r.fileHash, dir, describe);
  }
  return {};
}

// Empties at most one directory: the root is walked from its last entry, and the first directory
// with backup_ in its name whose files can be listed ends the walk.
void removeCloudDir(const std::string& userB58) {
  const auto storage = Storage(*OptionsPtr());
  auto root = storage->IMBackupFileDirList("", userB58);
  if (!root) return;
  for (auto it = root->rbegin(); it != root->rend(); ++it) {
    if (!it->is_dir || it->name.find("backup_") == std::string::npos) continue;
    auto files = storage->IMBackupFileDirList(it->name, userB58);
    if (!files) continue;
    for (const auto& f : *files) {
      const bool ok = storage->Connected() && storage->IMBackupDeleteFile(userB58, f.unique);
      log::Log().Info("removeCloudDir userId: {}, unique: {}, delOk: {}", userB58, f.unique, ok);
    }
    return;
  }
}

void BackupGroupMsgFile(const std::string& groupB58, const std::string& userB58) {
  if (!BackupRunOn()) return;
  auto i = GetUserGroupBackupIndex(userB58, groupB58);
  if (!i) return;
  auto files = GetGroupBackupFile(groupB58, *i);
  if (!files || files->empty()) return;
  const std::string readers = ReaderListJson({userB58});
  const auto storage = Storage(*OptionsPtr());
  for (const auto& f : *files) {
    const size_t a = f.Member.find(',');
    // b is npos if either comma is missing, and the entry is skipped. From h,dir,x,y come h, dir
    // and x,y.
    const size_t b = a == std::string::npos ? a : f.Member.find(',', a + 1);
    if (b == std::string::npos) continue;
    // A success leaves the loop early. Users named in a refusal have a backup directory emptied
    // before the next call.
    for (int n = 0; n < kAddFileAttempts; ++n) {
      auto r = storage->AddIMBackupFile(f.Member.substr(0, a), f.Member.substr(a + 1, b - a - 1),
                                        f.Member.substr(b + 1), readers);
      if (!r.err) break;
      if (r.code == kCloudRefusedUsers)
        for (const auto& u : SplitComma(r.text))
          if (!u.empty()) removeCloudDir(u);
    }
    (void)SetUserGroupBackupIndex(userB58, groupB58, f.Score);
  }
}

}  // namespace zelbim::imdb
