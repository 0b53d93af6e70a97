// The error codes of the overlay's JSON-RPC packages: a process-wide table
// from code to message, filled with the built-in entries at program start.
// No other component reads it.
//
// The table is safe to use from any thread.
#pragma once

#include <optional>
#include <string>

namespace rive2duraz::sdk::jsonrpc2::model {

inline constexpr int Success = 2000;
inline constexpr int NoMethod = 4001;
inline constexpr int TypeWrong = 5001;
inline constexpr int NoField = 5002;
inline constexpr int Nomarl = 5003;
inline constexpr int Timeout = 5004;
inline constexpr int Exist = 5005;
inline constexpr int FailPwd = 5006;
inline constexpr int NotExist = 5007;

// Files msg under code. A code already filed keeps its first message; the
// attempt is logged at informational level.
void RegisterErrcode(int code, std::string msg);
// The message filed under code; nothing for an unknown code.
std::optional<std::string> Errmsg(int code);

}  // namespace rive2duraz::sdk::jsonrpc2::model
