// The command codes of ToSdkOnlineMsg, the push that a proxy node sends to
// one connected machine (overlay message 14000); `cmd` picks the handler,
// `body` is its payload. Code 82 (the area
// version changed) has no name.
//
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

#include "zelbim/protos/usermessage.pb.h"

namespace go_protos {

inline constexpr uint64_t CmdPullGetMsg = 1;
inline constexpr uint64_t CmdPullGroupGetMsg = 2;
inline constexpr uint64_t CmdPullMd = 3;
// Another client of the same user logged in; the body is opaque.
inline constexpr uint64_t CmdOtherClientLoginIn = 4;
inline constexpr uint64_t CmdSingleMsg = 5;
inline constexpr uint64_t CmdGroupMsg = 6;
inline constexpr uint64_t CmdGroupChangeMsg = 7;
// The body is an encoded MessageData synchronisation bundle.
inline constexpr uint64_t CmdCommonMsg = 8;
// The body is the data of a signed P2PMsgData for this machine.
inline constexpr uint64_t CmdP2pMsgData = 9;
// Online-machine pushes, handed on as a GroupBufMsg whose cmd is the code
// in decimal ("90", "91").
inline constexpr uint64_t MsgTypeGetOnlineMachine = 90;
inline constexpr uint64_t MsgTypeCloseOnlineMachine = 91;

}  // namespace go_protos
