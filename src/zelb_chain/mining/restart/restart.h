// The chain's self-restart: a copy of the running program is started with
// the argument "restart" and the environment entry "envRestartArgKey", in
// the program's own folder with this process's standard streams; then this
// process ends itself.
//
// Stateless apart from the id of the asking process; call from one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace zelb_chain::mining::restart {

inline constexpr std::string_view kRestartArg = "restart";
inline constexpr std::string_view kEnvRestartArgKey = "envRestartArgKey";

// Starts program with args (args[0] included), this process's environment
// plus envEntry when not empty, in the program's folder.
utils::Result<pid_t> forkProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& envEntry);
// Kills this process; returns only when that did not take effect.
utils::Status exitProcess();
// The running program's path.
utils::Result<std::string> ProgramPath();
// Starts the copy with the argument and ends this process.
utils::Status NotifyRestart(std::string_view arg);

}  // namespace zelb_chain::mining::restart
