#include "zelbim/common_map/func_map.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "zelbim/common/message_json.h"

namespace zelbim::common_map {
namespace {

struct FuncTable {
  std::shared_mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<const ConsumerFunc>> funcs;  // guarded by mu
};

FuncTable& FuncMap() {
  static auto* const t = new FuncTable;  // lives for the process: handlers may outlive statics
  return *t;
}

std::shared_ptr<const ConsumerFunc> Find(int64_t msgId) {
  FuncTable& t = FuncMap();
  std::shared_lock lock(t.mu);
  auto it = t.funcs.find(msgId);
  return it == t.funcs.end() ? nullptr : it->second;
}

}  // namespace

bool AddFunc(int64_t msgId, ConsumerFunc f) {
  FuncTable& t = FuncMap();
  std::unique_lock lock(t.mu);
  return t.funcs.emplace(msgId, std::make_shared<const ConsumerFunc>(std::move(f))).second;
}

bool HasFunc(int64_t msgId) { return Find(msgId) != nullptr; }

void ClearFuncs() {
  FuncTable& t = FuncMap();
  std::unique_lock lock(t.mu);
  t.funcs.clear();
}

bool ApplyLog(Controller* c, const Packet& p, rive2duraz::message_center::Message& m, uint64_t msgId,
              int64_t round, int64_t vid, int64_t appendedAt) {
  auto f = Find(static_cast<int64_t>(msgId));
  if (!f) return false;
  (*f)(c, p, common::ConsumerParam{&m, round, vid, appendedAt});
  return true;
}

utils::Result<bool> ApplyLogEntry(const go_protos::Log& entry, bool master) {
  auto f = Find(static_cast<int64_t>(entry.MsgID));
  if (!f) return false;
  auto m = common::UnmarshalMessageJson(entry.GetData());
  if (!m) return utils::Fail(m.error());
  const Packet p;
  (*f)(nullptr, p, common::ConsumerParam{&*m, entry.Round, entry.VirtualNode, entry.AppendedAt, master});
  return true;
}

}  // namespace zelbim::common_map
