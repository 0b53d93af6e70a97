#include "rive2duraz/engine/session_store.h"

#include <mutex>

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

uint64_t SessionStore::allocateIndex() {
  utils::WriterLock lock(lock_);
  // Indexes of live sessions are never reused, even after the counter wraps.
  while (session_by_index_.contains(index_max_)) ++index_max_;
  return index_max_++;
}

void SessionStore::AddNeighbourLocked(AreaTable& table, const std::string& areaName, const SessionPtr& session) {
  table[areaName].try_emplace(session->GetIndex(), session);
}

void SessionStore::AppendNameLocked(const std::string& customName, const SessionPtr& session) {
  custom_name_store_[customName].push_back(session);
}

bool SessionStore::FileByIndexLocked(const SessionPtr& session) {
  if (!session_by_index_.try_emplace(session->GetIndex(), session).second) return false;
  ++count_by_area_[session->GetAreaName()];
  return true;
}

void SessionStore::RemoveFromNameLocked(const std::string& customName, uint64_t index) {
  auto it = custom_name_store_.find(customName);
  if (it == custom_name_store_.end()) return;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if ((*e)->GetIndex() == index) {
      list.erase(e);
      break;
    }
  }
  if (list.empty()) custom_name_store_.erase(it);
}

void SessionStore::addSession(const std::string& customName, const SessionPtr& session, const std::string& ss,
                              const std::string& areaName) {
  if (ss == "up") {
    addUpSession(areaName, session);
  } else if (ss == "down") {
    addDownSession(areaName, session);
  }
  utils::WriterLock lock(lock_);
  if (FileByIndexLocked(session)) AppendNameLocked(customName, session);
}

void SessionStore::addUpSession(const std::string& areaName, const SessionPtr& session) {
  utils::WriterLock lock(lock_);
  AddNeighbourLocked(up_session_by_index_, areaName, session);
}

void SessionStore::addDownSession(const std::string& areaName, const SessionPtr& session) {
  utils::WriterLock lock(lock_);
  AddNeighbourLocked(down_session_by_index_, areaName, session);
}

void SessionStore::addOnlyUpSession(const std::string& customName, const SessionPtr& session,
                                    const std::string& areaName) {
  addUpSession(areaName, session);
  utils::WriterLock lock(lock_);
  AppendNameLocked(customName, session);
  FileByIndexLocked(session);
}

void SessionStore::addOnlyDownSession(const std::string& customName, const SessionPtr& session,
                                      const std::string& areaName) {
  addDownSession(areaName, session);
  utils::WriterLock lock(lock_);
  AppendNameLocked(customName, session);
  FileByIndexLocked(session);
}

SessionPtr SessionStore::getSession(const std::string& areaName, const std::string& customName) const {
  utils::ReaderLock lock(lock_);
  auto it = custom_name_store_.find(customName);
  if (it == custom_name_store_.end()) return nullptr;
  for (const SessionPtr& s : it->second) {
    if (s->GetAreaName() == areaName) return s;
  }
  return nullptr;
}

std::vector<SessionPtr> SessionStore::getSessionAll(const std::string& areaName,
                                                    const std::string& customName) const {
  utils::ReaderLock lock(lock_);
  auto it = custom_name_store_.find(customName);
  if (it == custom_name_store_.end()) return {};
  std::vector<SessionPtr> out;
  for (const SessionPtr& s : it->second) {
    if (s->GetAreaName() == areaName) out.push_back(s);
  }
  return out;
}

std::vector<SessionPtr> SessionStore::getAllSession(const std::string& areaName) const {
  utils::ReaderLock lock(lock_);
  std::vector<SessionPtr> out;
  auto n = count_by_area_.find(areaName);
  if (n == count_by_area_.end()) return out;
  out.reserve(static_cast<std::size_t>(n->second));
  for (const auto& [index, s] : session_by_index_) {
    if (s->GetAreaName() == areaName) out.push_back(s);
  }
  return out;
}

std::vector<SessionPtr> SessionStore::everySession() const {
  utils::ReaderLock lock(lock_);
  std::vector<SessionPtr> out;
  out.reserve(session_by_index_.size());
  for (const auto& [index, s] : session_by_index_) out.push_back(s);
  return out;
}

namespace {
std::vector<SessionPtr> Values(const std::map<std::string, std::map<uint64_t, SessionPtr>>& table,
                               const std::string& areaName) {
  std::vector<SessionPtr> out;
  auto it = table.find(areaName);
  if (it == table.end()) return out;
  for (const auto& [index, s] : it->second) out.push_back(s);
  return out;
}
}  // namespace

std::vector<SessionPtr> SessionStore::getAllUpSession(const std::string& areaName) const {
  utils::ReaderLock lock(lock_);
  return Values(up_session_by_index_, areaName);
}

std::vector<SessionPtr> SessionStore::getAllDownSession(const std::string& areaName) const {
  utils::ReaderLock lock(lock_);
  return Values(down_session_by_index_, areaName);
}

int64_t SessionStore::getSessionCnt(const std::string& areaName) const {
  utils::ReaderLock lock(lock_);
  auto n = count_by_area_.find(areaName);
  return n == count_by_area_.end() ? 0 : n->second;
}

bool SessionStore::checkInSessionByIndex(const Session& session) const {
  utils::ReaderLock lock(lock_);
  return session_by_index_.contains(session.GetIndex());
}

void SessionStore::delNodeUpSession(const std::string& areaName, const Session& session) {
  utils::WriterLock lock(lock_);
  auto it = up_session_by_index_.find(areaName);
  if (it != up_session_by_index_.end()) it->second.erase(session.GetIndex());
}

void SessionStore::delNodeDownSession(const std::string& areaName, const Session& session) {
  utils::WriterLock lock(lock_);
  auto it = down_session_by_index_.find(areaName);
  if (it != down_session_by_index_.end()) it->second.erase(session.GetIndex());
}

void SessionStore::removeCustomSession(const Session& session) {
  utils::WriterLock lock(lock_);
  RemoveFromNameLocked(session.GetName(), session.GetIndex());
}

void SessionStore::removeSession(const std::string& areaName, const Session& session) {
  utils::WriterLock lock(lock_);
  const uint64_t index = session.GetIndex();
  SessionPtr stored;
  if (auto it = session_by_index_.find(index); it != session_by_index_.end()) stored = it->second;
  auto up = up_session_by_index_.find(areaName);
  auto down = down_session_by_index_.find(areaName);
  if (up != up_session_by_index_.end()) {
    if (auto it = up->second.find(index); it != up->second.end()) stored = it->second;
  }
  if (down != down_session_by_index_.end()) {
    if (auto it = down->second.find(index); it != down->second.end()) stored = it->second;
  }
  if (!stored) return;
  RemoveFromNameLocked(stored->GetName(), index);
  if (auto it = session_by_index_.find(index); it != session_by_index_.end()) {
    auto n = count_by_area_.find(it->second->GetAreaName());
    if (--n->second == 0) count_by_area_.erase(n);
    session_by_index_.erase(it);
  }
  if (up != up_session_by_index_.end()) up->second.erase(index);
  if (down != down_session_by_index_.end()) down->second.erase(index);
}

void SessionStore::renameSession(uint64_t index, const std::string& customName) {
  utils::WriterLock lock(lock_);
  auto it = session_by_index_.find(index);
  if (it == session_by_index_.end()) return;
  SessionPtr session = it->second;
  const std::string old_name = session->GetName();
  if (!custom_name_store_.contains(old_name)) return;
  RemoveFromNameLocked(old_name, index);
  AppendNameLocked(customName, session);
}

}  // namespace rive2duraz::engine
