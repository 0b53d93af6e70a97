/*
 * Sends lines to the standard log and keeps, under critLock, the set of critical texts already
 * written.
 */
#include "docstore/dslog/dslog.h"

#include <mutex>
#include <set>

#include "utils/json_log.h"
#include "utils/thread_annotations.h"

namespace docstore::dslog {
namespace {

utils::Mutex critLock;
std::set<std::string>& CritHistory() REQUIRES(critLock) {
  static auto* const history = new std::set<std::string>();  // lives for the process
  return *history;
}

}  // namespace

void WriteLine(const std::string& line) { utils::StdLog().Println(line); }

void CritNoRepeatLine(const std::string& line) {
  utils::MutexLock lock(critLock);
  auto& history = CritHistory();
  // The write comes before the clear, so the 101st text is still logged, and is then forgotten
  // with the rest.
  if (history.insert(line).second) WriteLine(line);
  if (history.size() > limitCritHistory) history.clear();
}

size_t CritHistorySize() {
  utils::MutexLock lock(critLock);
  return CritHistory().size();
}

}  // namespace docstore::dslog
