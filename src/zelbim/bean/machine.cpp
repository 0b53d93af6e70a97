#include "zelbim/bean/machine.h"

#include "utils/json_writer.h"

namespace zelbim::bean {

go_protos::DisConnectProxyMsg DisConnectProxyMsg::ToWire() const {
  go_protos::DisConnectProxyMsg w;
  w.Addr = Addr;
  w.ProxyId = ProxyId;
  w.Version = Version;
  w.MachineId = MachineId;
  w.IsNotOnline = IsNotOnline;
  w.DevName = DevName;
  w.DevNote = DevNote;
  w.DevType = DevType;
  w.IsInUse = IsInUse;
  w.LastOutTime = LastOutTime;
  w.ClientVersion = ClientVersion;
  w.MsgCount = MsgCount;
  w.OnlineTime = OnlineTime;
  w.AutoLogin = AutoLogin;
  w.IsDel = IsDel;
  return w;
}

utils::Result<std::string> DisConnectProxyMsg::Proto() const { return ToWire().Marshal(); }

go_protos::OnlineMachine DisConnectProxyMsg::ProtoDisConnectProxyMsg() const {
  go_protos::OnlineMachine o;
  o.Addr = Addr;
  o.ProxyId = ProxyId;
  o.Version = Version;
  o.MachineId = MachineId;
  o.DevName = DevName;
  o.DevNote = DevNote;
  o.DevType = DevType;
  o.IsInUse = IsInUse;
  o.ClientVersion = ClientVersion;
  o.LastOutTime = LastOutTime;
  o.MsgCount = MsgCount;
  o.OnlineTime = OnlineTime;
  o.AutoLogin = AutoLogin;
  o.IsDel = IsDel;
  o.InOnline = !IsNotOnline;
  return o;
}

std::string DisConnectProxyMsg::ToJson() const {
  utils::JsonWriter w;
  w.BeginObject();
  if (!Addr.empty()) w.Key("addr").String(Addr);
  if (!ProxyId.empty()) w.Key("ProxyId").String(ProxyId);
  if (Version != 0) w.Key("version").Int(Version);
  if (!MachineId.empty()) w.Key("machine_id").String(MachineId);
  w.Key("is_not_online").Bool(IsNotOnline);
  w.Key("dev_name").String(DevName);
  w.Key("dev_note").String(DevNote);
  if (DevType != 0) w.Key("dev_type").Int(DevType);
  if (IsInUse) w.Key("is_in_use").Bool(IsInUse);
  if (LastOutTime != 0) w.Key("last_out_time").Int(LastOutTime);
  if (!ClientVersion.empty()) w.Key("clientVersion").String(ClientVersion);
  if (MsgCount != 0) w.Key("msgCount").Int(MsgCount);
  if (OnlineTime != 0) w.Key("onlineTime").Int(OnlineTime);
  w.Key("auto_login").Bool(AutoLogin);
  if (IsDel) w.Key("isDel").Bool(IsDel);
  w.EndObject();
  return w.Take();
}

DisConnectProxyMsg DisConnectProxyMsgFromWire(const go_protos::DisConnectProxyMsg& w) {
  return DisConnectProxyMsg{w.Addr,          w.ProxyId,     w.Version,  w.MachineId,  w.IsNotOnline,
                            w.DevName,       w.DevNote,     w.DevType,  w.IsInUse,    w.LastOutTime,
                            w.ClientVersion, w.MsgCount,    w.OnlineTime, w.AutoLogin, w.IsDel};
}

utils::Result<DisConnectProxyMsg> ParseDisConnectProxyMsg(std::optional<std::string_view> bs) {
  if (!bs) return utils::Fail(kErrDisConnectProxyMsgNil);
  go_protos::DisConnectProxyMsg w;
  if (auto st = w.Unmarshal(*bs); !st) return utils::Fail(st.error());
  return DisConnectProxyMsgFromWire(w);
}

utils::Result<std::string> PushMsg::Proto() const {
  go_protos::PushMsg w;
  w.Addr = Addr;
  w.Count = Count;
  w.MsgType = MsgType;
  w.Hash = Hash;
  return w.Marshal();
}

std::string PushMsg::ToJson() const {
  utils::JsonWriter w;
  w.BeginObject();
  if (!Addr.empty()) w.Key("addr").String(Addr);
  if (Count != 0) w.Key("count").Int(Count);
  if (MsgType != 0) w.Key("msg_type").Int(MsgType);
  if (Hash != 0) w.Key("hash").Uint(Hash);
  if (!MachineId.empty()) w.Key("machineId").String(MachineId);
  if (!Caller.empty()) w.Key("caller").String(Caller);
  w.Key("IsForcePush").Bool(IsForcePush);
  w.Key("Rid").String(Rid);
  w.Key("send_time").Int(SendTime);
  w.Key("content").String(Content);
  w.EndObject();
  return w.Take();
}

}  // namespace zelbim::bean
