// The service's filtered debug log: `Info` writes only for callers whose
// "file.function" key (or "*") is in the show set, at the informational level
// of the overlay engine's logger, prefixed with "[file:line]".
//
// Safe to call from any thread.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"

namespace zelbim::tools {

// "file.function" of a caller: the source file's name without directory and
// extension, a dot, the function's bare name (no namespace, class, template
// arguments or parameters; a lambda counts as the function around it).
std::string CallerKey(const std::source_location& loc);

// Adds every ";"-separated entry that is "*" or has a dot; how many were
// added (a repeated entry is kept once but counted each time).
int AddShowMethod(std::string_view entries);
bool ShowMethod(std::string_view key);
// Whether the show set holds anything.
bool AnyShown();
// Empties the show set (tests).
void ClearShowMethods();

// Writes the line when the caller is shown.
void InfoLine(const std::source_location& loc, std::string_view line);

template <typename... Args>
void Info(rive2duraz::engine::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!AnyShown() || !rive2duraz::engine::Log().Enabled(rive2duraz::engine::kLevelInfo)) return;
  if (!ShowMethod("*") && !ShowMethod(CallerKey(f.loc))) return;
  InfoLine(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

}  // namespace zelbim::tools
