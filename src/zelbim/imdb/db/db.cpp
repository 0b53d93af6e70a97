#include "zelbim/imdb/db/db.h"

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "zelbim/bean/virtual_cluster.h"

namespace zelbim::imdb::db {

namespace log = rive2duraz::engine;

utils::Result<int64_t> NewDB::ZAddExt(std::string_view key, int64_t oldScore, int64_t score,
                                      std::string_view member) {
  std::optional<std::string> old_member;
  if (oldScore > 0) {
    if (oldScore >= score) return utils::Fail(kErrOldScoreNotLower);
    auto at = db_->ZRangeByScore(key, oldScore, oldScore, 0, 1);
    if (!at) return utils::Fail(at.error());
    if (at->empty()) return utils::Fail(kErrOldScoreMissing);
    old_member = std::move(at->front().Member);
  }
  const ScorePair add{score, std::string(member)};
  auto n = db_->ZAdd(key, std::span<const ScorePair>(&add, 1));
  if (!n) return utils::Fail(n.error());
  if (old_member && !old_member->empty() && *old_member != member) {
    const std::string gone = *old_member;
    if (auto r = db_->ZRem(key, std::span<const std::string>(&gone, 1)); !r) {
      log::Log().Error("ZAddExt ZRem err: {}", r.error().message());
      return utils::Fail(r.error());
    }
  }
  return n;
}

Registry::Registry(Settings settings) : settings_(std::move(settings)), budget_(settings_.limits) {}

// Handles must not outlive their registry: the stores count against its budget.
Registry::~Registry() { dbs_.Clean(); }

utils::Result<std::shared_ptr<utils::ledis::Store>> Registry::getDB(int64_t id) {
  if (auto hit = dbs_.Load(id)) return *hit;
  std::lock_guard guard(lock_);
  if (auto hit = dbs_.Load(id)) return *hit;
  utils::ledis::StoreOptions o;
  o.budget = &budget_;
  o.clock = settings_.clock;
  auto s = utils::ledis::Store::Open(fmt::format("{}/db-{}", settings_.root, id), o);
  if (!s) return utils::Fail(s.error());
  std::shared_ptr<utils::ledis::Store> store(std::move(*s));
  opens_.fetch_add(1);
  return dbs_.LoadOrStore(id, std::move(store)).first;
}

std::shared_ptr<IDB> Registry::GetDB(std::string_view addr) {
  const int64_t id = bean::GetVirtualClusterIdByAddr(addr);
  auto store = getDB(id);
  if (!store) {
    log::Log().Error("getDB failed, err: {}", store.error().message());
    return nullptr;
  }
  utils::ledis::DB* db = (*store)->Select(0).value();
  return std::make_shared<NewDB>(std::string(addr), id, std::move(*store), db);
}

namespace {

std::mutex g_default_mu;
Settings g_default_settings;           // guarded by g_default_mu
std::atomic<Registry*> g_default{nullptr};  // made once under g_default_mu, never released

}  // namespace

bool ConfigureDefaultRegistry(Settings settings) {
  std::lock_guard lock(g_default_mu);
  if (g_default) return false;
  g_default_settings = std::move(settings);
  return true;
}

Registry& DefaultRegistry() {
  if (Registry* r = g_default.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g_default_mu);
  if (!g_default.load()) g_default.store(new Registry(g_default_settings), std::memory_order_release);
  return *g_default.load();
}

std::shared_ptr<IDB> GetDB(std::string_view addr) { return DefaultRegistry().GetDB(addr); }

}  // namespace zelbim::imdb::db
