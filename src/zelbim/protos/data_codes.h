// Codes carried in plain int32 fields of "data.proto" records: the
// operations and device roles of ActionMachine (inside AuthorizedLogin) and
// the operations of commonData. Receivers refuse any other operation.
//
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

#include "zelbim/protos/data.pb.h"

namespace go_protos {

// Their own scope: the package has a record named CloseMachine.
namespace action_machine {

// ActionMachine.op. Every operation but delete stores the record `Machine`;
// close stores it with automatic login switched off.
inline constexpr int32_t DelMachine = -1;
inline constexpr int32_t AddMachine = 1;
inline constexpr int32_t UpdateMachine = 2;
inline constexpr int32_t CloseMachine = 4;

// ActionMachine.devType: the machine's role among the user's devices.
inline constexpr int32_t ProxyDevTypeMain = 1;
inline constexpr int32_t ProxyDevTypeSecondary = 3;

}  // namespace action_machine

// commonData.opType. A store needs a version above the stored entry's (an
// absent entry counts as 0); a delete needs the stored version exactly.
inline constexpr int32_t findCommonDataOption = 0;
inline constexpr int32_t addCommonDataOption = 1;
inline constexpr int32_t delCommonDataOption = -1;

}  // namespace go_protos
