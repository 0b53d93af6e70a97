#include "zelbstorage/client/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "utils/hash.h"
#include "utils/sync.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/config/codes.h"
#include "zelbstorage/filecenter/file_index.h"
#include "zelbstorage/global/backup_space.h"
#include "zelbstorage/global/cloud_log.h"
#include "rive2duraz/area.h"

namespace zelbstorage::client {

namespace b58 = keystore::adapter::base58;
using global::Log;

namespace {

int64_t Seconds(const utils::Clock& c) { return utils::UnixSeconds(c); }
int64_t Nanos(const utils::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Now().time_since_epoch()).count();
}

}  // namespace

std::string ExtOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (slash != std::string_view::npos && dot < slash) return {};
  return std::string(path.substr(dot));
}

kvcenter::FileManager FileService::Manager() const { return kvcenter::NewFileManager(kBackupIdent, "", "", env); }

void FileService::MapAnswer(const kvcenter::SaveResult& r, int& code, std::string& failUserNetId,
                            utils::Status& err) const {
  // Only "1" lists the file: every other answer is an error, the save's
  // own when it gave one.
  if (r.res == "1") {
    code = CodeListed;
    return;
  }
  err = r.err;
  if (r.res == "2") {
    code = config::ProcessCodeNetEnoughSpace;
    if (!r.err) failUserNetId = r.err.error().message();
    return;
  }
  code = r.res == "0" ? config::ProcessCodeOwnerSaveFail : CodeOtherAnswer;
  if (r.err) err = utils::Fail(r.res == "0" ? kErrOwnerSaveFail : kErrOtherAnswer);
}

UploadResult FileService::SyncBackupUploadBackupUploadV1(std::stop_token ctx, std::string_view path,
                                                         std::string_view password, std::string_view dir,
                                                         std::string_view describe,
                                                         std::string_view userInfoData) const {
  const int64_t nowTime = Seconds(*env->clock);
  filecenter::FileUpload up;
  up.Path = std::string(path);
  up.Password = std::string(password);
  up.UploadDir = std::string(dir);
  up.FileSource = 2;
  up.Platform = 0;
  up.UserData = "backup";
  up.uploadRoot = uploadRoot;
  Log().Info("IMBackupFileUpload path:{} dir:{} describe:{} userInfoData:{}", path, dir, describe, userInfoData);

  auto prepared = up.SyncUpload();
  UploadResult out;
  out.fileHash = prepared.fileHash;
  if (!prepared.err) {
    out.code = CodePrepareFail;
    out.err = prepared.err;
    return out;
  }
  // Every return from here on removes the task's record and shards.
  struct Cleanup {
    const FileService& svc;
    std::string taskId;
    ~Cleanup() { (void)svc.DelProcess(taskId); }
  } cleanup{*this, prepared.taskId};

  filecenter::UploadProgress done;
  int readFailures = 0;
  for (;;) {
    if (!utils::SleepFor(ctx, pollEvery)) {  // ctx ended first
      out.code = CodeStopped;
      return out;
    }
    auto p = GetUploadProgress(prepared.taskId);
    if (!p) {
      Log().Error("GetUploadProgress Err:{}", p.error().message());
      if (++readFailures < kProgressReadFailures) continue;
      out.code = CodeStopped;
      out.err = utils::Fail(p.error());
      return out;
    }
    readFailures = 0;
    if (p->Status == filecenter::ModelUploadProcessSuccess) {
      done = std::move(*p);
      break;
    }
    if (p->Status == filecenter::ModelUploadProcessFail) {
      Log().Info("IMBackupFileUpload taskId, fileHash,  status := 3 {} {} {}", prepared.taskId, out.fileHash, p->Err);
      out.code = static_cast<int>(p->Err);
      out.err = utils::Fail(utils::Error(std::to_string(p->Err)));
      return out;
    }
  }

  FileInfoV1 info;
  info.Parent = kvcenter::TrimSlashes(dir);
  info.Name = done.Name;
  info.Ext = ExtOf(path);
  info.Size = done.Size;
  info.Hash = out.fileHash;
  info.Time = nowTime;
  info.Unique = prepared.taskId;
  info.Describe = std::string(describe);
  auto r = ImBackupSaveFileInfoV1(userInfoData, nowTime, info);
  Log().Info("IMBackupFileUpload ImBackupSaveFileInfoV1 ident:{}, err:{}", r.res,
             r.err ? std::string("<nil>") : r.err.error().message());
  MapAnswer(r, out.code, out.failUserNetId, out.err);
  return out;
}

kvcenter::SaveResult FileService::ImBackupSaveFileInfoV1(std::string_view userData, int64_t nowTime,
                                                         const FileInfoV1& info) const {
  auto parsed = kvcenter::ParseBackupUserInfos(userData);
  if (!parsed) {
    Log().Error("IMBackupFileUpload ImBackupSaveFileInfoV1 Err:{}", parsed.error().message());
    // Saved for nobody, the file would count as listed.
    return {"0", utils::Fail(parsed.error())};
  }
  const std::vector<kvcenter::BackupUserInfo> users = std::move(*parsed);
  env->space->InitData();
  const auto fm = Manager();
  auto r = fm.BatchSaveInfo(info.Parent, users, nowTime, info);
  Log().Error("IMBackupFileUpload InitData userData:{} res:{}, err:{}", userData, r.res,
              r.err ? std::string("<nil>") : r.err.error().message());
  if (r.res == "1") {
    fm.DeductingSpace(users, static_cast<int64_t>(info.Size));
    return {"1", {}};
  }
  return r;
}

bool FileService::IMBackupDeleteFile(std::string_view netId, std::string_view unique) const {
  return Manager().Del(unique, netId);
}

AddResult FileService::AddIMBackupFile(std::string_view fileHash, std::string_view dir, std::string_view describe,
                                       std::string_view userInfoData) const {
  AddResult out;
  const std::string hash = fileHash.empty() ? std::string() : b58::Decode(fileHash);
  auto found = filecenter::FindFileIndex{hash}.FindToNet();
  if (!found) {
    out.code = CodeLookupFail;
    out.err = utils::Fail(found.error());
    return out;
  }
  if (!*found) {
    out.code = CodeNotExist;
    out.err = utils::Fail(kErrNotExist);
    return out;
  }
  const filecenter::FileIndex& fi = **found;
  auto area = areaspace::Area();
  const std::string own = area ? b58::Encode(area->GetNetId()) : std::string();
  FileInfoV1 info;
  info.Parent = kvcenter::TrimSlashes(dir);
  info.Name = fi.Name;
  info.Ext = fi.Ext;
  info.Size = fi.Size;
  info.Hash = b58::Encode(fi.Hash);
  info.Time = fi.Time;
  info.Unique = b58::Encode(utils::Hash_SHA3_256(fmt::format("{}-{}-{}", own, fileHash, Nanos(*env->clock))));
  info.IsCrypt = fi.IsCrypt;
  info.Describe = std::string(describe);
  auto r = ImBackupSaveFileInfoV1(userInfoData, Seconds(*env->clock), info);
  MapAnswer(r, out.code, out.failUserNetId, out.err);
  return out;
}

utils::Result<std::vector<FileInfoV1>> FileService::IMBackupFileDirList(std::string_view dir,
                                                                        std::string_view userNetId) const {
  auto list = Manager().GetFileDirList(dir, userNetId);
  std::vector<FileInfoV1> out;
  if (list) {
    for (const auto& m : *list) {
      auto f = kvcenter::ParseFileInfoV1(m.dump());
      if (!f) {
        Log().Error("IMBackupFileDirList entry err : {}", f.error().message());
        continue;
      }
      out.push_back(std::move(*f));
    }
    return out;
  }
  return utils::Fail(list.error());
}

UploadResult IMBackupFileUpload(std::stop_token ctx, std::string_view path, std::string_view password,
                                std::string_view dir, std::string_view describe, std::string_view userInfoData,
                                const FileService& svc) {
  if (!areaspace::Connected()) return {CodeNotConnected, {}, {}, utils::Fail(config::ConnectErr)};
  return svc.SyncBackupUploadBackupUploadV1(std::move(ctx), path, password, dir, describe, userInfoData);
}

AddResult AddIMBackupFile(std::string_view fileHash, std::string_view dir, std::string_view describe,
                          std::string_view userInfoData, const FileService& svc) {
  if (!areaspace::Connected()) return {CodeNotConnected, {}, utils::Fail(config::ConnectErr)};
  return svc.AddIMBackupFile(fileHash, dir, describe, userInfoData);
}

utils::Result<std::vector<FileInfoV1>> IMBackupFileDirList(std::string_view dir, std::string_view userNetId,
                                                           const FileService& svc) {
  if (!areaspace::Connected()) return utils::Fail(config::ConnectErr);
  return svc.IMBackupFileDirList(dir, userNetId);
}

bool IMBackupDeleteFileWithNetId(std::string_view unique, std::string_view userNetId, const FileService& svc) {
  if (!areaspace::Connected()) return false;
  return svc.IMBackupDeleteFile(userNetId, unique);
}

}  // namespace zelbstorage::client
