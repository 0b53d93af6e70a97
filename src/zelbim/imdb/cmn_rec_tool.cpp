#include "zelbim/imdb/cmn_rec_tool.h"

#include <atomic>

namespace zelbim::imdb {

CmnRecOption WithCmnMaxCnt(int64_t n) {
  return [n](cmnRecOptions& o) { o.maxCnt = n; };
}

CmnRecOption WithCmnMaxSize(int64_t bytes) {
  return [bytes](cmnRecOptions& o) { o.maxSize = bytes; };
}

namespace {

cmnRecOptions Collect(const std::vector<CmnRecOption>& options) {
  cmnRecOptions o;
  for (const CmnRecOption& f : options) {
    if (f) f(o);
  }
  return o;
}

}  // namespace

CmnRecTool::CmnRecTool(const std::vector<CmnRecOption>& options) {
  const cmnRecOptions o = Collect(options);
  maxCnt_ = o.maxCnt > 0 ? o.maxCnt : CMN_MAX_REC_CNT;
  maxSize_ = o.maxSize > 0 ? o.maxSize : CMN_MAX_REC_SIZE;
}

int64_t CmnRecTool::curCacheCnt() const {
  std::shared_lock lock(cmnLock_);
  return curCacheCnt_;
}

int64_t CmnRecTool::curCacheSize() const {
  std::shared_lock lock(cmnLock_);
  return curCacheSize_;
}

std::vector<CmnKeyValue> CmnRecTool::List(const Records& recs) {
  std::vector<CmnKeyValue> out;
  out.reserve(recs.size());
  for (const auto& [field, value] : recs) out.push_back(CmnKeyValue{field, value});
  return out;
}

std::string CmnRecTool::Name(std::string_view key) {
  std::string name;
  name.reserve(CMN_KEY_PREFIX.size() + key.size());
  name.append(CMN_KEY_PREFIX).append(key);
  return name;
}

utils::Result<std::vector<CmnKeyValue>> CmnRecTool::getCmnRecByKey(db::IDB& db, std::string_view key) {
  if (key.size() < CMN_MIN_KEY_LEN || key.size() > CMN_MAX_KEY_LEN) return utils::Fail(Err_Cmn_Key1_Invalid);
  std::string name = Name(key);
  {
    std::shared_lock lock(cmnLock_);
    if (auto it = cmnKVCache_.find(name); it != cmnKVCache_.end()) return List(it->second);
  }
  std::unique_lock lock(cmnLock_);
  if (auto it = cmnKVCache_.find(name); it != cmnKVCache_.end()) return List(it->second);
  auto pairs = db.HGetAll(name);
  if (!pairs) return utils::Fail(pairs.error());
  Records recs;
  int64_t bytes = 0;
  for (auto& p : *pairs) {
    if (p.Field.empty() || p.Value.empty()) continue;
    bytes += static_cast<int64_t>(p.Field.size() + p.Value.size());
    recs.emplace(std::move(p.Field), std::make_shared<const std::string>(std::move(p.Value)));
  }
  const auto count = static_cast<int64_t>(recs.size());
  std::vector<CmnKeyValue> out = List(recs);
  if (curCacheCnt_ + count <= maxCnt_ && curCacheSize_ + bytes <= maxSize_) {
    curCacheCnt_ += count;
    curCacheSize_ += bytes;
    cmnKVCache_.emplace(std::move(name), std::move(recs));
  }
  if (pairs->empty()) return utils::Fail(Err_Cmn_No_Rec);
  return out;
}

utils::Status CmnRecTool::setCmnRec(db::IDB& db, std::string_view key, std::string_view field,
                                    std::string_view value) {
  if (key.size() < CMN_MIN_KEY_LEN || key.size() > CMN_MAX_KEY_LEN) return utils::Fail(Err_Cmn_Key1_Invalid);
  if (field.empty() || value.empty()) return utils::Fail(Err_Cmn_Rec_Empty);
  const std::string name = Name(key);
  // The write and the cache change under one lock, so that a first read
  // never caches the hash from before a write it then misses.
  std::unique_lock lock(cmnLock_);
  auto it = cmnKVCache_.find(name);
  if (it != cmnKVCache_.end()) {
    if (auto f = it->second.find(field); f != it->second.end() && *f->second == value) return {};
  }
  if (auto st = db.HSet(name, field, value); !st) return utils::Fail(st.error());
  if (it == cmnKVCache_.end()) return {};  // the first read loads it
  Records& recs = it->second;
  auto f = recs.find(field);
  int64_t count = curCacheCnt_;
  int64_t bytes = curCacheSize_ + static_cast<int64_t>(value.size());
  if (f != recs.end()) {
    bytes -= static_cast<int64_t>(f->second->size());
  } else {
    count += 1;
    bytes += static_cast<int64_t>(field.size());
  }
  if (count > maxCnt_ || bytes > maxSize_) {
    for (const auto& [k, v] : recs) {
      curCacheCnt_ -= 1;
      curCacheSize_ -= static_cast<int64_t>(k.size() + v->size());
    }
    cmnKVCache_.erase(it);
    return {};
  }
  curCacheCnt_ = count;
  curCacheSize_ = bytes;
  auto shared = std::make_shared<const std::string>(value);
  if (f != recs.end()) {
    f->second = std::move(shared);
  } else {
    recs.emplace(std::string(field), std::move(shared));
  }
  return {};
}

namespace {

std::mutex cmnLock;                            // guards the making of cmnRecTool
std::atomic<CmnRecTool*> cmnRecTool{nullptr};  // made once, never released

}  // namespace

void InitCmnRecToolInfo(const std::vector<CmnRecOption>& options) {
  if (cmnRecTool.load(std::memory_order_acquire)) return;
  std::lock_guard lock(cmnLock);
  if (cmnRecTool.load(std::memory_order_relaxed)) return;
  cmnRecTool.store(new CmnRecTool(options), std::memory_order_release);
}

utils::Result<std::vector<CmnKeyValue>> GetCmnRecByKey(db::IDB& db, std::string_view key) {
  InitCmnRecToolInfo();
  return cmnRecTool.load(std::memory_order_acquire)->getCmnRecByKey(db, key);
}

utils::Status SetCmnRec(db::IDB& db, std::string_view key, std::string_view field, std::string_view value) {
  InitCmnRecToolInfo();
  return cmnRecTool.load(std::memory_order_acquire)->setCmnRec(db, key, field, value);
}

}  // namespace zelbim::imdb
