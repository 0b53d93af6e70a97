#include "zelbstorage/kvcenter/file_manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>

#include "keystore/adapter/base58/base58.h"
#include "zelbstorage/docdb/user_deposit.h"
#include "zelbstorage/global/backup_space.h"
#include "zelbstorage/global/cloud_log.h"
#include "zelbstorage/p2p/msgid.h"

namespace zelbstorage::kvcenter {

namespace b58 = keystore::adapter::base58;
namespace msg = p2p::kvcenter;
using global::Log;

std::shared_ptr<const Env> DefaultEnv() {
  static const auto* const env = [] {  // lives for the process
    auto e = std::make_shared<Env>();
    e->keyPair = comm::GetKeyDefaultPwd;
    e->clock = &utils::RealClock();
    e->quota = [](const std::string& id) { return docdb::GetUserSpace(id); };
    e->space = &global::BackupInfo();
    return new std::shared_ptr<const Env>(std::move(e));
  }();
  return *env;
}

namespace {

utils::Result<p2p::Answer> Send(const Env& env, uint64_t msgId, std::string content, std::string_view addr,
                                std::chrono::seconds limit, std::string_view label) {
  std::vector<p2p::Option> opts{p2p::WithNums(p2p::KvNodeCount)};
  opts.insert(opts.end(), env.senderOptions.begin(), env.senderOptions.end());
  auto s = p2p::NewSender(msgId, std::make_shared<const std::string>(std::move(content)), std::move(opts));
  return s.SendAndGetByMajor(addr, limit, label);
}

int64_t UnixNanos(const utils::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Now().time_since_epoch()).count();
}

}  // namespace

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

FileManager NewFileManager(std::string_view ident, std::string_view userId, std::string manager,
                           std::shared_ptr<const Env> env) {
  FileManager m;
  m.Category = CategoryOf(ident, userId);
  m.Manager = std::move(manager);
  m.env = env ? std::move(env) : DefaultEnv();
  return m;
}

// ---- KvService ----

utils::Result<std::optional<KvRecord>> KvService::getRecord(uint64_t msgId, std::string content) const {
  auto r = Send(*env, msgId, std::move(content), Category, kRequestLimit, "GetByMajor");
  if (!r) return utils::Fail(r.error());
  if (!*r || (*r)->empty()) return std::optional<KvRecord>();
  auto rec = ParseKvRecord(**r);
  if (!rec) {
    Log().Error("json.Unmarshal err : {}", rec.error().message());
    return utils::Fail(rec.error());
  }
  return std::optional<KvRecord>(std::move(*rec));
}

utils::Result<std::optional<KvRecord>> KvService::GetWithAuth(const std::vector<std::string>& manager,
                                                              const std::vector<std::string>& auth) const {
  auto kp = env->keyPair();
  if (!kp) return utils::Fail(kp.error());
  RequestGetKeyValue req{b58::Encode(Category), Key, kp->puk, manager, auth, 0};
  return getRecord(msg::MSGID_store_getKvRecordWithAuth, JSON(req));
}

utils::Result<std::optional<KvRecord>> KvService::GetWithNotAddPermissions() const {
  KvRecord req;
  req.Category = b58::Encode(Category);
  req.Key = Key;
  return getRecord(msg::MSGID_store_getKvRecord, MsgPack(req));
}

utils::Result<std::vector<nlohmann::json>> KvService::GetFileDirList(std::string_view dir,
                                                                     std::string_view netId) const {
  auto kp = env->keyPair();
  if (!kp) return utils::Fail(kp.error());
  RequestFileDirList req;
  req.Category = b58::Encode(Category);
  req.NetId = std::string(netId);
  req.Dir = dir.empty() ? std::string("/") : std::string(dir);
  req.PubKey = kp->puk;
  req.Sign = comm::Sign(kp->prk, req.Category);
  auto r = Send(*env, msg::MSGID_store_allFileDir, JSON(req), Category, kRequestLimit, "MSGID_store_fileDirList");
  if (!r) return utils::Fail(r.error());
  std::vector<nlohmann::json> out;
  if (!*r) return out;
  auto list = ParseResponseKeyValues(**r);
  if (!list) {
    // The caller wants a list: an agreed answer that does not decode lists
    // nothing.
    Log().Error("GetFileDirList ParseResponseKeyValues err : {}", list.error().message());
    return out;
  }
  for (const auto& kv : list->Data) {
    nlohmann::json j = nlohmann::json::parse(kv.Content, nullptr, false);
    out.push_back(j.is_object() ? std::move(j) : nlohmann::json::object());
  }
  return out;
}

bool KvService::DelFile(std::string_view unique, std::string_view netId) const {
  auto kp = env->keyPair();
  if (!kp) {
    Log().Error("KvNService：Signature Error：{}", kp.error().message());
    return false;
  }
  RequestDelFileDir req;
  req.Category = b58::Encode(Category);
  req.Key = std::string(unique);
  req.Loop = false;
  req.NetID = std::string(netId);
  req.PubKey = kp->puk;
  req.Sign = comm::Sign(kp->prk, req.Key);
  req.Auth = authDefault;
  auto r = Send(*env, msg::MSGID_store_delFileDir, JSON(req), Category, kRequestLimit, "GetByMajor");
  return r && *r && **r == "deleted";
}

// ---- FileManager ----

std::string FileManager::CategoryText() const { return b58::Encode(Category); }

std::string FileManager::EntryKey(std::string_view netId, std::string_view unique) const {
  return GenParentDirKeyV1({CategoryText(), netId, unique});
}

std::string FileManager::UserKey(std::string_view netId) const { return GenParentDirKeyV1({CategoryText(), netId}); }

KvService FileManager::service(std::string category, std::string key) const {
  KvService s;
  s.Category = std::move(category);
  s.Key = std::move(key);
  s.env = env;
  return s;
}

// The directory keys of one save, each computed once: a directory's key is
// the parent key of the entries below it, and the user key is shared by
// every record of the user. A save has a few keys per user, so a lookup is
// a short scan that builds nothing. Users are views: the memo lives within
// one save, whose user list outlives it.
class FileManager::KeyMemo {
 public:
  explicit KeyMemo(std::string c) : c_(std::move(c)) {}
  const std::string& C() const { return c_; }
  const std::string& Of(std::string_view user, const std::string* part) {
    const std::string_view p = part ? std::string_view(*part) : std::string_view();
    for (const auto& e : keys_) {
      if (e.hasPart == (part != nullptr) && e.part == p && e.user == user) return e.key;
    }
    std::string joined = c_;
    joined += '-';
    joined.append(user);
    if (part) {
      joined += '-';
      joined += *part;
    }
    keys_.push_back({user, part != nullptr, std::string(p),
                     GenParentDirKeyV1(std::span<const std::string>(&joined, 1))});
    return keys_.back().key;
  }

 private:
  struct Entry {
    std::string_view user;
    bool hasPart;
    std::string part;
    std::string key;
  };
  std::string c_;
  std::deque<Entry> keys_;  // a deque: returned keys stay where they are
};

std::vector<KvRecord> FileManager::recordsOf(const FileInfoV1& entry, const std::vector<BackupUserInfo>& users,
                                             const comm::KeyPair& kp, KeyMemo& keys) const {
  // One encoding and one signature serve every user's record.
  std::string content = JSON(entry);
  std::string sign = comm::Sign(kp.prk, content);
  const int64_t now = UnixNanos(*env->clock);
  std::vector<KvRecord> out;
  out.reserve(users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    const auto& u = users[i];
    const bool last = i + 1 == users.size();
    KvRecord& r = out.emplace_back();
    r.Category = keys.C();
    r.Key = keys.Of(u.NetId, &entry.Unique);
    r.UniqueV1 = keys.Of(u.NetId, nullptr);
    r.Content = last ? std::move(content) : content;
    r.Name = keys.Of(u.NetId, &entry.Parent);
    r.SortFd = 0;
    r.TimeStamp = now;
    r.Size = 0;
    r.Sign = last ? std::move(sign) : sign;
    r.PubKey = kp.puk;
    r.PubKeys.push_back(u.PubK);
    r.Hash = r.GenHash();
  }
  return out;
}

void FileManager::dirRecords(std::string_view dirName, const std::vector<BackupUserInfo>& users, int64_t nowTime,
                             const comm::KeyPair& kp, KeyMemo& keys, std::vector<KvRecord>& out) const {
  std::string running;
  size_t at = 0;
  for (;;) {
    const size_t slash = dirName.find('/', at);
    const std::string piece(dirName.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    FileInfoV1 dir;
    dir.Parent = running;
    running = running.empty() ? piece : running + "/" + piece;
    dir.Name = piece;
    dir.Unique = running;
    dir.IsDir = true;
    dir.Time = nowTime;
    auto recs = recordsOf(dir, users, kp, keys);
    std::move(recs.begin(), recs.end(), std::back_inserter(out));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
}

std::vector<KvRecord> FileManager::genDirData(std::string_view dirName, const std::vector<BackupUserInfo>& users,
                                              int64_t nowTime, const comm::KeyPair& kp) const {
  KeyMemo keys(CategoryText());
  std::vector<KvRecord> out;
  dirRecords(dirName, users, nowTime, kp, keys, out);
  return out;
}

std::vector<KvRecord> FileManager::genFileData(const std::vector<BackupUserInfo>& users, const FileInfoV1& info,
                                               const comm::KeyPair& kp) const {
  KeyMemo keys(CategoryText());
  return recordsOf(info, users, kp, keys);
}

RequestBatchCreateDir FileManager::BuildSaveRequest(std::string_view dirName, const std::vector<BackupUserInfo>& users,
                                                    int64_t nowTime, const FileInfoV1& info,
                                                    const comm::KeyPair& kp) const {
  KeyMemo keys(CategoryText());
  RequestBatchCreateDir req{keys.C(), {}, kp.puk};
  const std::string dir = TrimSlashes(dirName);
  if (!dir.empty()) dirRecords(dir, users, nowTime, kp, keys, req.Data);
  auto files = recordsOf(info, users, kp, keys);
  std::move(files.begin(), files.end(), std::back_inserter(req.Data));
  return req;
}

SaveResult FileManager::add(const RequestBatchCreateDir& req) const {
  auto r = Send(*env, msg::MSGID_store_batchAddBackupFileInfo, JSON(req), Category, kBatchAddLimit,
                "MSGID_store_addKvRecord");
  if (!r) {
    Log().Error("setKeyValue error={}", r.error().message());
    return {"0", utils::Fail(r.error())};
  }
  if (!*r) return {"0", {}};
  return {**r, {}};
}

SaveResult FileManager::retryAdd(const RequestBatchCreateDir& req) const {
  SaveResult last;
  for (int attempt = 0; attempt < kAddAttempts; ++attempt) {
    last = add(req);
    if (!last.err) Log().Error("setKeyValue error={}", last.err.error().message());
    if (last.res == "1") return last;
    env->clock->SleepFor(kAddRetryWait);
  }
  return last;
}

SaveResult FileManager::BatchSaveInfo(std::string_view dirName, const std::vector<BackupUserInfo>& users,
                                      int64_t nowTime, const FileInfoV1& info) const {
  auto kp = env->keyPair();
  if (!kp) {
    Log().Error("KvNService：Signature Error：{}", kp.error().message());
    return {"0", utils::Fail(kp.error())};
  }
  if (auto [ok, err] = ImBackupSpaceVerify(users, static_cast<int64_t>(info.Size)); !ok) return {"2", err};

  RequestBatchCreateDir req = BuildSaveRequest(dirName, users, nowTime, info, *kp);

  if (req.Data.size() <= kBatchRecords) return retryAdd(req);
  // A save counts only when every batch was stored; the first batch that
  // was not ends it (earlier batches stay stored).
  SaveResult r;
  for (size_t from = 0; from < req.Data.size(); from += kBatchRecords) {
    const size_t to = std::min(req.Data.size(), from + kBatchRecords);
    RequestBatchCreateDir batch{req.Category, {}, req.PubKey};
    batch.Data.assign(std::make_move_iterator(req.Data.begin() + static_cast<ptrdiff_t>(from)),
                      std::make_move_iterator(req.Data.begin() + static_cast<ptrdiff_t>(to)));
    r = retryAdd(batch);
    if (r.res != "1") return r;
  }
  return r;
}

std::pair<bool, std::string> FileManager::CheckSpaceVerify(std::string_view category, std::string_view netId,
                                                           int64_t size) const {
  const std::string usedCategory = UsedSizeCategory(netId);
  auto rec = service(usedCategory, b58::Encode(usedCategory)).GetWithNotAddPermissions();
  if (!rec) {
    Log().Error("CheckSpaceVerify Err:{}", rec.error().message());
    return {false, std::string(netId)};
  }
  std::vector<UsedSize> used;
  if (*rec) {
    auto parsed = ParseUsedSizes((*rec)->Content);
    if (parsed) used = std::move(*parsed);
  }
  int64_t need = size + env->space->GetUserSpace(GenParentDirKeyV1({category, netId}));
  for (const auto& u : used) {
    if (u.Platform != 0 && u.Platform != 1) need += u.Size;
  }
  if (env->quota(std::string(netId)) >= need) return {true, {}};
  return {false, std::string(netId)};
}

std::pair<bool, utils::Status> FileManager::ImBackupSpaceVerify(const std::vector<BackupUserInfo>& users,
                                                                int64_t size) const {
  const std::string c = CategoryText();
  std::string refused;
  for (const auto& u : users) {
    auto [ok, id] = CheckSpaceVerify(c, u.NetId, size);
    if (ok || id.empty()) continue;
    if (!refused.empty()) refused += ',';
    refused += id;
  }
  if (refused.empty()) return {true, {}};
  return {false, utils::Fail(utils::Error(refused))};
}

void FileManager::DeductingSpace(const std::vector<BackupUserInfo>& users, int64_t size) const {
  for (const auto& u : users) env->space->Store(UserKey(u.NetId), size);
}

bool FileManager::Del(std::string_view unique, std::string_view netId) const {
  auto rec = service(Category, EntryKey(netId, unique)).GetWithAuth({}, authDefault);
  if (!rec) {
    Log().Error("=del Err :{}", rec.error().message());
    return false;
  }
  if (!*rec) return true;
  if (!service(Category, {}).DelFile(unique, netId)) return false;
  auto info = ParseFileInfoV1((*rec)->Content);
  if (!info) {
    Log().Error("Del FileInfoV1 err : {}", info.error().message());
    return true;
  }
  if (!info->IsDir) {
    const std::string key = UserKey(netId);
    const int64_t minus = -static_cast<int64_t>(info->Size);
    Log().Error("==========netId:{} size:{} ", key, minus);
    env->space->Store(key, minus);
  }
  return true;
}

utils::Result<std::vector<nlohmann::json>> FileManager::GetFileDirList(std::string_view dir,
                                                                       std::string_view netId) const {
  return service(Category, {}).GetFileDirList(dir, netId);
}

}  // namespace zelbstorage::kvcenter
