// A user's machine record and the push-server notice, as the service holds
// them, with their wire and JSON forms. The JSON keys are what stored
// tables and the push server read, so names and omission rules are fixed.
//
// Plain values: safe to share once nobody changes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::bean {

inline const utils::Error& kErrDisConnectProxyMsgNil = ::utils::ErrorConstant(" DisConnectProxyMsg is nil");

// One machine (device) a user logged in from.
struct DisConnectProxyMsg {
  std::string Addr;     // Base58 text of the user
  std::string ProxyId;  // the proxy node's address
  int32_t Version = 0;
  std::string MachineId;
  bool IsNotOnline = false;
  std::string DevName;
  std::string DevNote;
  int32_t DevType = 0;  // 1 main, 3 secondary, 0 none
  bool IsInUse = false;
  int64_t LastOutTime = 0;
  std::string ClientVersion;
  int32_t MsgCount = 0;
  int64_t OnlineTime = 0;  // Unix nanoseconds of the last online report
  bool AutoLogin = false;
  bool IsDel = false;  // the delete mark

  // All fifteen fields into the wire record, encoded.
  utils::Result<std::string> Proto() const;
  go_protos::DisConnectProxyMsg ToWire() const;
  // The online-machine form: InOnline is the negation of IsNotOnline.
  go_protos::OnlineMachine ProtoDisConnectProxyMsg() const;
  // JSON: "addr", "ProxyId", "version", "machine_id" left out when empty
  // or 0; "is_not_online", "dev_name", "dev_note" always; "dev_type",
  // "is_in_use", "last_out_time", "clientVersion", "msgCount", "onlineTime"
  // left out when empty, false or 0; "auto_login" always; "isDel" left out
  // when false.
  std::string ToJson() const;

  friend bool operator==(const DisConnectProxyMsg&, const DisConnectProxyMsg&) = default;
};

DisConnectProxyMsg DisConnectProxyMsgFromWire(const go_protos::DisConnectProxyMsg& w);

// Absent input gives kErrDisConnectProxyMsgNil; undecodable bytes the
// decode error.
utils::Result<DisConnectProxyMsg> ParseDisConnectProxyMsg(std::optional<std::string_view> bs);

// A notice for the push server.
struct PushMsg {
  std::string Addr;
  int32_t Count = 0;
  int32_t MsgType = 0;
  uint32_t Hash = 0;
  std::string MachineId;
  std::string Caller;
  bool IsForcePush = false;
  std::string Rid;
  int64_t SendTime = 0;
  std::string Content;

  // The wire record with only addr, count, msg_type and hash, encoded.
  utils::Result<std::string> Proto() const;
  // JSON: "addr", "count", "msg_type", "hash", "machineId", "caller" left
  // out when empty or 0; "IsForcePush", "Rid", "send_time", "content"
  // always.
  std::string ToJson() const;

  friend bool operator==(const PushMsg&, const PushMsg&) = default;
};

}  // namespace zelbim::bean
