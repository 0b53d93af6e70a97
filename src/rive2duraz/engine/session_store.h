// The store of every live session of the process: it hands out session
// indexes and files each session by index, by name (the peer) and, per area,
// as an up- or down-neighbour. It never closes a session.
//
// `SessionStore` is safe to share between threads; one read-write lock
// guards all its tables. Under that lock it calls only a session's
// `GetIndex`, `GetName` and `GetAreaName`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rive2duraz/engine/session.h"

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

using SessionPtr = std::shared_ptr<Session>;

class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The next free index for a new session: increasing from 0, wrapping
  // after the largest value, skipping indexes still filed.
  uint64_t allocateIndex();

  // Files by index and name; ss "up" or "down" first files the neighbour.
  void addSession(const std::string& customName, const SessionPtr& session, const std::string& ss,
                  const std::string& areaName);
  void addUpSession(const std::string& areaName, const SessionPtr& session);
  void addDownSession(const std::string& areaName, const SessionPtr& session);
  void addOnlyUpSession(const std::string& customName, const SessionPtr& session, const std::string& areaName);
  void addOnlyDownSession(const std::string& customName, const SessionPtr& session, const std::string& areaName);

  // The first session of the name in the area, in filing order; null when
  // there is none.
  SessionPtr getSession(const std::string& areaName, const std::string& customName) const;
  // Every session of the name in the area, in filing order.
  std::vector<SessionPtr> getSessionAll(const std::string& areaName,
                                                         const std::string& customName) const;
  std::vector<SessionPtr> getAllSession(const std::string& areaName) const;
  // Every filed session, whatever its area (registered or not).
  std::vector<SessionPtr> everySession() const;
  std::vector<SessionPtr> getAllUpSession(const std::string& areaName) const;
  std::vector<SessionPtr> getAllDownSession(const std::string& areaName) const;
  int64_t getSessionCnt(const std::string& areaName) const;
  bool checkInSessionByIndex(const Session& session) const;

  void delNodeUpSession(const std::string& areaName, const Session& session);
  void delNodeDownSession(const std::string& areaName, const Session& session);
  void removeCustomSession(const Session& session);
  void removeSession(const std::string& areaName, const Session& session);
  // Moves the filed session with this index from its current name to
  // customName; call before the session assigns the new name.
  void renameSession(uint64_t index, const std::string& customName);

  void setIndexMaxForTesting(uint64_t v) {
    utils::WriterLock lock(lock_);
    index_max_ = v;
  }

 private:
  using AreaTable = std::map<std::string, std::map<uint64_t, SessionPtr>>;

  static void AddNeighbourLocked(AreaTable& table, const std::string& areaName, const SessionPtr& session);
  void AppendNameLocked(const std::string& customName, const SessionPtr& session) REQUIRES(lock_);
  // Files by index; false when the index was filed already.
  bool FileByIndexLocked(const SessionPtr& session) REQUIRES(lock_);
  void RemoveFromNameLocked(const std::string& customName, uint64_t index) REQUIRES(lock_);

  mutable utils::SharedMutex lock_;
  uint64_t index_max_ GUARDED_BY(lock_) = 0;
  std::unordered_map<uint64_t, SessionPtr> session_by_index_ GUARDED_BY(lock_);
  // How many of those each area has: every send asks whether its area has
  // any, which must not walk every session of a busy node.
  std::unordered_map<std::string, int64_t> count_by_area_ GUARDED_BY(lock_);
  // Each name's sessions in filing order; a name whose list empties is dropped.
  std::unordered_map<std::string, std::vector<SessionPtr>> custom_name_store_ GUARDED_BY(lock_);
  // Per-area neighbour tables; once made they stay, even when empty.
  AreaTable up_session_by_index_ GUARDED_BY(lock_);
  AreaTable down_session_by_index_ GUARDED_BY(lock_);
};

}  // namespace rive2duraz::engine
