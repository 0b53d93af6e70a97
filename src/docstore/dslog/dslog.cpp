#include "docstore/dslog/dslog.h"

#include <mutex>
#include <set>

#include "utils/json_log.h"

namespace docstore::dslog {
namespace {

std::mutex critLock;
std::set<std::string>& CritHistory() {  // guarded by critLock
  static auto* const history = new std::set<std::string>();  // lives for the process
  return *history;
}

}  // namespace

void WriteLine(const std::string& line) { utils::StdLog().Println(line); }

void CritNoRepeatLine(const std::string& line) {
  std::lock_guard lock(critLock);
  auto& history = CritHistory();
  if (history.insert(line).second) WriteLine(line);
  if (history.size() > limitCritHistory) history.clear();
}

size_t CritHistorySize() {
  std::lock_guard lock(critLock);
  return CritHistory().size();
}

}  // namespace docstore::dslog
