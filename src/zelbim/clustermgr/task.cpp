#include "zelbim/clustermgr/task.h"

#include <uuid/uuid.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/log.h"
#include "utils/json_writer.h"

namespace zelbim::clustermgr {

namespace task_uuid_internal {

utils::Result<std::string> NewTimeUuidText() {
  uuid_t u;
  uuid_generate_time(u);
  if (uuid_is_null(u)) return utils::Fail(kErrUuidFailed);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace task_uuid_internal

void Task::BuildHash() {
  if (MsgId == MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE) {
    BuildHash(keystore::adapter::base58::Encode(To));
    return;
  }
  BuildHash(std::string_view());
}

void Task::BuildHash(std::string_view toText) {
  if (MsgId == MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE) {
    Hash = fmt::format("{}_{}_{}", toText, ClusterId, LogIndex);
    return;
  }
  auto u = task_uuid_internal::NewTimeUuidText();
  if (!u) {
    rive2duraz::engine::Log().Error("generate uuid failed, err: {}", u.error().message());
    return;
  }
  Hash = std::move(*u);
}

std::string TaskJson(const Task& t) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("To").String(protort::Base64(t.To));
  w.Key("MsgId").Int(t.MsgId);
  w.Key("Data");
  if (t.Data.empty()) {
    w.Null();
  } else {
    w.String(protort::Base64(t.Data));
  }
  w.Key("Hash").String(t.Hash);
  w.Key("ClusterId").Int(t.ClusterId);
  w.Key("LogIndex").Int(t.LogIndex);
  w.Key("Round").Int(t.Round);
  w.EndObject();
  return w.Take();
}

namespace task_json_internal {
inline const utils::Error& kErrBadTaskJson = ::utils::ErrorConstant("task json is malformed");

bool ReadBytes(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto b = protort::FromBase64(it->get_ref<const std::string&>());
  if (!b) return false;
  out = std::move(*b);
  return true;
}

template <typename T>
bool ReadInt(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<T>();
  return true;
}
}  // namespace task_json_internal

utils::Result<Task> ParseTaskJson(std::string_view json) {
  using namespace task_json_internal;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrBadTaskJson);
  Task t;
  bool ok = ReadBytes(j, "To", t.To) && ReadInt(j, "MsgId", t.MsgId) && ReadBytes(j, "Data", t.Data) &&
            ReadInt(j, "ClusterId", t.ClusterId) && ReadInt(j, "LogIndex", t.LogIndex) && ReadInt(j, "Round", t.Round);
  if (auto it = j.find("Hash"); ok && it != j.end() && !it->is_null()) {
    ok = it->is_string();
    if (ok) t.Hash = it->get<std::string>();
  }
  if (!ok) return utils::Fail(kErrBadTaskJson);
  return t;
}

namespace {
std::atomic<std::shared_ptr<TaskManagerInfo>>& Transfer() {
  static auto* t = new std::atomic<std::shared_ptr<TaskManagerInfo>>();
  return *t;
}
}  // namespace

void SetTaskManagerTransfer(std::shared_ptr<TaskManagerInfo> m) { Transfer().store(std::move(m)); }
std::shared_ptr<TaskManagerInfo> TaskManagerTransfer() { return Transfer().load(); }

}  // namespace zelbim::clustermgr
