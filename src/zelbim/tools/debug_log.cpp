#include "zelbim/tools/debug_log.h"

#include <atomic>
#include <mutex>
#include <set>

namespace zelbim::tools {
namespace {

// Made on first use, so that the service's load-time entries can be added
// from the initialisation of another file.
struct ShowSet {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;  // guarded by mu
  // Whether keys holds any, read without the lock: most nodes show none,
  // and every call asks.
  std::atomic<bool> any{false};
};
ShowSet& Shown() {
  static auto* const s = new ShowSet();  // lives for the process
  return *s;
}

std::string_view BaseName(std::string_view file) {
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return file;
}

// The bare name in a compiler's function signature such as
// "void ns::Class<T>::Run(int) [with T = int]", "ns::F()::<lambda()>" or
// "auto ns::F()::(anonymous class)::operator()() const".
std::string_view BareName(std::string_view sig) {
  // The parameter list of the outermost named function: the first '(' seen
  // outside template brackets.
  int depth = 0;
  std::size_t paren = sig.size();
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] == '<') ++depth;
    if (sig[i] == '>' && depth > 0) --depth;
    if (sig[i] == '(' && depth == 0) {
      // clang names unnamed scopes "(anonymous namespace)" and
      // "(anonymous class)": part of the name, not a parameter list.
      if (sig.substr(i).starts_with("(anonymous ")) {
        const std::size_t close = sig.find(')', i);
        if (close == std::string_view::npos) break;
        i = close;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, paren);
  // Drop trailing template arguments of the function itself.
  if (!head.empty() && head.back() == '>') {
    int d = 0;
    for (std::size_t i = head.size(); i-- > 0;) {
      if (head[i] == '>') ++d;
      if (head[i] == '<' && --d == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++depth;
    if (head[i] == '>' && depth > 0) --depth;
    if (depth != 0) continue;
    if (head[i] == ' ') start = i + 1;
    if (head[i] == ':' && i + 1 < head.size() && head[i + 1] == ':') start = i + 2;
  }
  return head.substr(start);
}

}  // namespace

std::string CallerKey(const std::source_location& loc) {
  std::string key(BaseName(loc.file_name()));
  key += '.';
  key += BareName(loc.function_name());
  return key;
}

int AddShowMethod(std::string_view entries) {
  int added = 0;
  std::lock_guard lock(Shown().mu);
  while (true) {
    const std::size_t semi = entries.find(';');
    const std::string_view e = entries.substr(0, semi);
    if (e == "*" || e.find('.') != std::string_view::npos) {
      Shown().keys.emplace(e);
      Shown().any.store(true, std::memory_order_release);
      ++added;
    }
    if (semi == std::string_view::npos) break;
    entries.remove_prefix(semi + 1);
  }
  return added;
}

bool AnyShown() { return Shown().any.load(std::memory_order_acquire); }

bool ShowMethod(std::string_view key) {
  if (!AnyShown()) return false;
  std::lock_guard lock(Shown().mu);
  return Shown().keys.find(key) != Shown().keys.end();
}

void ClearShowMethods() {
  std::lock_guard lock(Shown().mu);
  Shown().keys.clear();
  Shown().any.store(false, std::memory_order_release);
}

void InfoLine(const std::source_location& loc, std::string_view line) {
  rive2duraz::engine::Log().Write(rive2duraz::engine::kLevelInfo, loc,
                                  fmt::format("[{}:{}] {}", BaseName(loc.file_name()), loc.line(), line));
}

}  // namespace zelbim::tools
