#include "zelbsdk/exp/funcs/handler/ws_methods.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "zelbim/bean/group.h"
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/exp/funcs/handler/chamber_cipher.h"
#include "zelbsdk/exp/funcs/handler/internal/chamber_build.h"
#include "zelbsdk/exp/funcs/handler/collect.h"
#include "zelbsdk/exp/funcs/handler/group_records.h"
#include "zelbsdk/exp/funcs/handler/group_routes.h"
#include "zelbsdk/exp/funcs/handler/internal/json_fields.h"
#include "zelbsdk/exp/funcs/handler/query.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/route_queries.h"
#include "zelbsdk/exp/funcs/handler/route_services.h"
#include "zelbsdk/module/im/facade.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/summary_message.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"
#include "zelbsdk/utils/client_time.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::exp::funcs::handler {

using protort::Json;
namespace im = zelbsdk::module::im;

namespace {

using internal::Field;
using internal::Text;
template <typename I>
Field Int(std::string_view record, std::string_view key, I& out) {
  return internal::Int(record, key, out);
}
template <typename R>
Field Rec(std::string_view key, R& out) {
  return {key, [&out](const Json& v, int depth) { return out.ReadJson(v, depth + 1); }};
}
template <typename R>
Field Opt(std::string_view key, std::optional<R>& out) {
  return internal::Record(key, out);
}
::utils::Status ReadObject(const Json& j, int depth, std::string_view record, std::initializer_list<Field> fields) {
  return internal::ReadFields(j, depth, record, fields);
}

// Decodes the param text; a missing param is empty text, which fails.
template <typename R>
::utils::Status DecodeParam(std::string_view param, R& record) {
  auto j = ParseJsonBody(param);
  if (!j) return ::utils::Fail(j.error());
  if (j->is_null()) return {};
  return record.ReadJson(*j, 0);
}

// The envelope {cmd, hash = a new request id, body} as Base64 text.
::utils::Result<std::string> Envelope(std::string_view cmd, std::optional<std::string> body) {
  go_protos::GroupBufMsg env;
  env.Cmd = std::string(cmd);
  env.Hash = go_protos::NewUuidText();
  env.Body = std::move(body);
  return EncodeContent(env);
}

::utils::Status Accepted(bool ok) {
  if (!ok) return ::utils::Fail(kErrWsRequestFailed);
  return {};
}

std::string Hex(const std::array<uint8_t, 32>& b) {
  return ::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

struct Call {
  Session& self;
  std::string_view method;
  std::string_view nodeId;
  std::string_view param;
  const WsServices& svc;

  ::utils::Result<WsNode> Node() const {
    WsNode n = svc.FindNode ? svc.FindNode(nodeId) : nullptr;
    if (!n) return ::utils::Fail(kErrWsNodeInfoEmpty);
    return n;
  }
};

// Parameter records.
struct SendMsgParam {
  std::string Msg, ToId, ToPuk;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "SendMsgParam",
                      {Text("SendMsgParam", "msg", Msg), Text("SendMsgParam", "toId", ToId),
                       Text("SendMsgParam", "toPuk", ToPuk)});
  }
};
struct AddFriendParam {
  go_protos::AddFriendMsg Data;
  std::string ToPuk;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "AddFriendParam", {Rec("data", Data), Text("AddFriendParam", "toPuk", ToPuk)});
  }
};
struct UserInfoParam {
  go_protos::UserInfoMsg Data;
  ::utils::Status ReadJson(const Json& j, int d) { return ReadObject(j, d, "UserInfoParam", {Rec("data", Data)}); }
};
struct GetUserinfoParam {
  std::string AddrNet;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "GetUserinfoParam", {Text("GetUserinfoParam", "addrNet", AddrNet)});
  }
};
struct ApplyJoinParam {
  std::string NodeID;
  ApplyJoinGroupParam Data;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "ApplyJoinParam", {Text("ApplyJoinParam", "nodeID", NodeID), Rec("data", Data)});
  }
};
struct LoadInitParam {
  go_proto::ContactGroupBlockParam Data;
  ::utils::Status ReadJson(const Json& j, int d) { return ReadObject(j, d, "LoadInitParam", {Rec("data", Data)}); }
};
struct ContentParam {
  std::string Content;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "ContentParam", {Text("ContentParam", "content", Content)});
  }
};
struct PassFriendParam {
  std::optional<go_proto::P2PFriendInfo> From, To;
  std::optional<go_proto::P2PAddressData> Data;
  int32_t Cmd = 0;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "PassFriendParam",
                      {Opt("from", From), Opt("to", To), Opt("data", Data), Int("PassFriendParam", "cmd", Cmd)});
  }
};
struct GroupMem {
  std::string Id;
  int32_t Status = 0;
  std::string Name;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "GroupMem",
                      {Text("GroupMem", "id", Id), Int("GroupMem", "status", Status), Text("GroupMem", "name", Name)});
  }
};
struct CreateGroupParam {
  std::string Name;
  std::vector<GroupMem> Mems;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "CreateGroupParam",
                      {Text("CreateGroupParam", "name", Name), internal::List("CreateGroupParam", "mems", Mems)});
  }
};
struct GroupIdParam {
  std::string ID, RawContent;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "GroupIdParam",
                      {Text("GroupIdParam", "ID", ID), Text("GroupIdParam", "rawContent", RawContent)});
  }
};
struct FriendInfoParam {
  go_proto::P2PAddressDataList Data;
  std::optional<go_proto::P2PFriendInfo> From, To;
  std::string Cmd;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "FriendInfoParam",
                      {Rec("data", Data), Opt("from", From), Opt("to", To), Text("FriendInfoParam", "cmd", Cmd)});
  }
};
struct LoginDataParam {
  std::optional<LoginAddressListQuery> Data;
  std::string Cmd;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "LoginDataParam", {Opt("data", Data), Text("LoginDataParam", "cmd", Cmd)});
  }
};
struct ChamberParam {
  std::optional<ChamberListQuery> Data;
  ::utils::Status ReadJson(const Json& j, int d) { return ReadObject(j, d, "ChamberParam", {Opt("data", Data)}); }
};
struct ManagerParam {
  go_proto::GroupMemberChange Data;
  ::utils::Status ReadJson(const Json& j, int d) { return ReadObject(j, d, "ManagerParam", {Rec("data", Data)}); }
};
struct DelChatParam {
  std::string ToId, ToPuk;
  ::utils::Status ReadJson(const Json& j, int d) {
    return ReadObject(j, d, "DelChatParam", {Text("DelChatParam", "toId", ToId), Text("DelChatParam", "toPuk", ToPuk)});
  }
};

int64_t UnixSeconds(const WsServices& svc) { return svc.NowMillis() / 1000; }

::utils::Status GetLocalInfoHandlerTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  auto mnemonic = c.svc.ExportMnemonic ? c.svc.ExportMnemonic(**node) : std::nullopt;
  if (!mnemonic) return ::utils::Fail(kErrWsExportMnemonic);
  auto id = (*node)->Identity();
  if (!id) return ::utils::Fail(id.error());
  ::utils::JsonWriter w;
  w.BeginObject();
  auto put = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Key(k).String(v);
  };
  put("addr", rive2duraz::nodestore::B58String(id->Id));
  put("mnemonic", *mnemonic);
  put("puk_key", ::utils::HexEncode(id->EPuk));
  put("curPuk", Hex(id->CPuk));
  w.EndObject();
  (void)c.self.WsWriteMessage(w.str());
  return {};
}

::utils::Status SendMsgHandlerTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  SendMsgParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  protos_v8::ContentText text;
  text.Text = p.Msg;
  protos_v8::ChatMsgBuffer body;
  body.MsgType = 1;
  body.MsgContent = text.Marshal();
  auto env = Envelope("10", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.SendMsgWithApi(UnixSeconds(c.svc), *node, p.ToId, p.ToPuk, *env, false));
}

::utils::Status AddFriendHandlerTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  AddFriendParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  WsNode own = c.svc.OwnNode ? c.svc.OwnNode() : nullptr;
  if (!own) return ::utils::Fail(kErrWsNodeInfoEmpty);
  auto ownId = own->Identity();
  if (!ownId) return ::utils::Fail(ownId.error());
  go_proto::AddFriendMsg body;
  body.Nic = p.Data.Nic;
  body.PfpId = p.Data.PfpId;
  body.PfpUrl = p.Data.PfpUrl;
  body.Remark = p.Data.Remark;
  body.CId = p.Data.CId;
  body.PubKey = Hex(ownId->CPuk);
  auto env = Envelope("11", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.SendMsgWithApi(UnixSeconds(c.svc), *node, p.Data.CId, p.ToPuk, *env, false));
}

::utils::Status UpdateUserInfoHandler(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  UserInfoParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  auto id = (*node)->Identity();
  if (!id) return ::utils::Fail(id.error());
  go_protos::UserInfoMsg body;
  body.Nic = p.Data.Nic;
  body.PfpId = p.Data.PfpId;
  body.PfpUrl = p.Data.PfpUrl;
  body.Version = p.Data.Version;
  body.ListVersion = p.Data.ListVersion;
  body.MaxGpVcMbr = p.Data.MaxGpVcMbr;
  body.PubKey = Hex(id->CPuk);
  body.PubCurve = ::utils::HexEncode(id->EPuk);
  int64_t version = 0;
  const auto& v = p.Data.Version;
  const char* first = v.data() + (!v.empty() && v[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, v.data() + v.size(), version);
  if (v.empty() || first == v.data() + v.size() || ec != std::errc() || end != v.data() + v.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return ::utils::Fail("strconv.ParseInt: parsing " + ::utils::JsonString(v) + ": " + why);
  }
  auto env = Envelope("21", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.UpdateUserInfoWithApi(version, *env, *node));
}

::utils::Status GetUserinfoHandlerTCP(const Call& c) {
  GetUserinfoParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  auto env = Envelope("21", std::nullopt);
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.GetUserinfoWithApi(p.AddrNet, *env));
}

::utils::Status JoinGroupApplyHandlerTcp(const Call& c) {
  ApplyJoinParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  WsNode node = c.svc.FindNode ? c.svc.FindNode(p.NodeID) : nullptr;
  if (!node) return ::utils::Fail("node: " + p.NodeID + " info is empty");
  const go_proto::ApplyJoinGroupList body = ApplyJoinList(p.Data);
  auto env = Envelope("1039", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.JoinGroupApplyWithApi(*env, node));
}

::utils::Status LoadInitDataHandlerTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  LoadInitParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  rive2duraz::engine::Log().Info("LoadInitData");
  return {};
}

::utils::Status MessageDataRecvHandlerTcp(const Call& c) {
  ContentParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  go_proto::MessageDataRecv body;
  body.Cmd = 2;
  body.Data = p.Content;
  auto env = Envelope("81", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(isok(c.svc.MessageDataRecv(*env)));
}

::utils::Status PassFriendRecvTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  PassFriendParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  // Nothing to copy from: refused rather than sent half empty.
  if (!p.From || !p.To || !p.Data) return ::utils::Fail(kErrWsMissingRecord);
  auto id = (*node)->Identity();
  if (!id) return ::utils::Fail(id.error());
  const std::string now = std::to_string(c.svc.NowMillis());
  p.To->CreatedTime = now;
  p.To->UpdatedTime = now;
  p.From->UpdatedTime = now;
  go_proto::P2PSyncFriendInfo sync;
  sync.To.Emplace() = *p.To;
  sync.From.Emplace() = *p.From;
  go_proto::P2PAddressData item;
  item.Type = p.Data->Type;
  item.Version = p.Data->Version;
  item.IsAsync = p.Data->IsAsync;
  item.OpType = p.Data->OpType;
  item.TagType = p.Data->TagType;
  item.InnerKey = FormatAddr(p.To->CId, p.From->CId);
  item.Content = sync.Marshal();
  go_protos::MessageDataRecv body;
  body.Cmd = 2;
  auto& up = body.ToBeUploadDataList.emplace_back();
  up.Cmd = p.Cmd;
  up.Body = item.Marshal();
  up.From = rive2duraz::nodestore::B58String(id->Id);
  up.To = p.To->CId;
  auto env = Envelope("81", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.MessageDataRecvWithApi(*env, *node));
}

// Big-endian bytes without leading zero bytes.
std::string BigEndian(int64_t v) {
  std::string out;
  auto u = static_cast<uint64_t>(v);
  while (u != 0) {
    out.insert(out.begin(), static_cast<char>(u & 0xff));
    u >>= 8;
  }
  return out;
}

::utils::Status CreateGroup2Tcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  CreateGroupParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  WsNode own = c.svc.OwnNode ? c.svc.OwnNode() : nullptr;
  if (!own) return ::utils::Fail(kErrWsNodeInfoEmpty);
  auto ownId = own->Identity();
  if (!ownId) return ::utils::Fail(ownId.error());
  const auto& addr = ownId->Id;
  std::string seed(addr.begin(), addr.end());
  seed += BigEndian(c.svc.ClientTime());
  const std::string groupId = rive2duraz::nodestore::B58String(rive2duraz::nodestore::BuildAddr(seed));
  zelbim::bean::GroupTransactions tx;
  tx.GroupId = groupId;
  tx.GroupInfo = std::make_shared<zelbim::bean::GroupInfo>();
  tx.GroupInfo->NickName = p.Name;
  tx.GroupMemberList = std::make_shared<zelbim::bean::GroupMemberList>();
  for (const auto& m : p.Mems) {
    auto mem = std::make_shared<zelbim::bean::GroupMember>();
    mem->MemberId = m.Id;
    mem->MemberStatus = m.Status;
    mem->NickName = m.Name;
    tx.GroupMemberList->List.push_back(std::move(mem));
  }
  auto body = tx.Proto();
  if (!body) return ::utils::Fail(body.error());
  auto env = Envelope("1033", std::move(*body));
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.CreateGroup2WithApi(*env, *node));
}

::utils::Status GetGroupInfoTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  GroupIdParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  zelbim::bean::GroupInfo info;
  info.GroupId = p.ID;
  auto body = info.Proto();
  if (!body) return ::utils::Fail(body.error());
  auto env = Envelope("42", std::move(*body));
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.GetGroupInfoWithApi(*env, *node));
}

::utils::Status GroupDissolveTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  GroupIdParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  go_protos::GroupMemberChange body;
  body.GroupId = p.ID;
  body.RawContent = p.RawContent;
  auto env = Envelope("1037", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.GroupDissolveWithApi(*env, *node));
}

::utils::Status ChangeGroupMemberTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  GroupMemberChange p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  return ::utils::Fail(kErrWsRequestFailed);
}

::utils::Status UpdateFriendInfoTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  FriendInfoParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  if (p.Cmd != "1004" && p.Cmd != "1007") return ::utils::Fail(kErrWsInvalidCmd);
  if (!p.From || !p.To) return ::utils::Fail(kErrWsMissingRecord);
  const std::string inner = FormatAddr(p.From->CId, p.To->CId);
  go_proto::P2PSyncFriendInfo sync;
  sync.To.Emplace() = *p.To;
  sync.From.Emplace() = *p.From;
  const std::string content = sync.Marshal();
  go_proto::P2PAddressDataList body;
  body.OpType = p.Data.OpType;
  body.List = p.Data.List;
  for (auto& item : body.List) {
    item.InnerKey = inner;
    item.Content = content;
  }
  body.LocalVersion = p.Data.LocalVersion;
  body.Type = p.Data.Type;
  body.ToAddr = p.Data.ToAddr;
  body.PushType = p.Data.PushType;
  auto env = Envelope(p.Cmd, body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.SetAddrData1WithApi(*env, *node));
}

::utils::Status UpdateLoginAddressDataTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  LoginDataParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  if (p.Cmd != "1016" && p.Cmd != "1021") return ::utils::Fail(kErrWsInvalidCmd);
  const auto list = LoginAddressList(p.Data ? *p.Data : LoginAddressListQuery());
  if (!list) return ::utils::Fail(kErrWsMissingRecord);
  auto env = Envelope(p.Cmd, list->Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.SetAddrData1WithApi(*env, *node));
}

::utils::Status ManagerGroupMemberTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  ManagerParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  return ::utils::Fail(kErrWsRequestFailed);
}

::utils::Status DelSingleChatTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  DelChatParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  protos_v8::ContentSingleSys sys;
  sys.Type = 4;
  protos_v8::ChatMsgBuffer body;
  body.MsgType = 2;
  body.MsgContent = sys.Marshal();
  auto env = Envelope("50", body.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.SendMsgWithApi(c.svc.NowMillis(), *node, p.ToId, p.ToPuk, *env, false));
}

using internal::FirstLast8;
using internal::NewRecordId;

// Unlike its twin route, the chamber password travels encrypted under a key
// from the held identity's private key, and its hash is the login password.
::utils::Status SetNewChamberDataHandlerTcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  ChamberParam p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  if (!p.Data || p.Data->List.empty()) return ::utils::Fail(kErrWsListEmpty);
  const ChamberListQuery& data = *p.Data;
  for (const auto& item : data.List) {
    if (!item.Body || !item.Body->Block || !item.Body->Config) return ::utils::Fail(kErrWsMissingRecord);
  }
  std::string bid = data.List.front().Body->Block->BId;
  if (bid.empty()) bid = NewRecordId();
  auto priKey = c.svc.ExportImPrivateKey ? c.svc.ExportImPrivateKey(**node) : std::nullopt;
  if (!priKey) return ::utils::Fail(kErrWsPrivateKey);
  auto id = (*node)->Identity();
  if (!id) return ::utils::Fail(id.error());
  const std::string addr = rive2duraz::nodestore::B58String(id->Id);
  const std::string key = FirstLast8(zelbsdk::utils::Hash(zelbsdk::utils::Hash(*priKey) + addr));
  const std::string now = std::to_string(c.svc.NowMillis());
  std::string noticeId;
  go_proto::ChamberDataList list;
  for (const ChamberItemQuery& item : data.List) {
    const std::string& plain = item.Pwd;
    auto pwd = AesEncryptCtr(plain, key);
    if (!pwd) return ::utils::Fail(pwd.error());
    std::string oldPwd;
    if (!item.OldPwd.empty()) {
      auto o = AesEncryptCtr(item.OldPwd, key);
      if (!o) return ::utils::Fail(o.error());
      oldPwd = std::move(*o);
    }
    auto walletPwd = AesEncryptCtr(*priKey, FirstLast8(zelbsdk::utils::Hash(plain + addr)));
    if (!walletPwd) return ::utils::Fail(walletPwd.error());

    const ChamberBodyQuery& body = *item.Body;
    go_proto::P2PBlockItemInfo built;
    internal::BuildChamberNotices(body, bid, now, noticeId, built);
    const auto& blockIn = *body.Block;
    const auto& config = *body.Config;
    auto& block = built.Block.Emplace();
    block.BId = bid;
    block.BName = blockIn.BName;
    block.CPfp = blockIn.CPfp;
    block.CPfpUrl = blockIn.CPfpUrl;
    block.BClrPwd = *pwd;
    block.BLoginPwd = zelbsdk::utils::Hash(plain);
    block.BWalletPwd = *walletPwd;
    block.CreatedTime = block.UpdatedTime = now;
    block.UApplyCount = blockIn.UApplyCount;
    block.BOldPwd = blockIn.BOldPwd;
    block.BState = blockIn.BState;
    internal::BuildChamberConfig(config, bid, now, built);

    auto& chamber = list.List.emplace_back();
    chamber.Id = bid;
    chamber.Pwd = *pwd;
    chamber.Version = item.Version;
    chamber.Body = built.Marshal();
    chamber.OldPwd = oldPwd;
    chamber.NodeId = addr;
  }
  list.Version = data.Version;
  list.RawContent = list.List.back().Marshal();
  auto env = Envelope("71", list.Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.SetNewChamberDataWithApi(*env, *node));
}

::utils::Status UpdateGroup2Tcp(const Call& c) {
  auto node = c.Node();
  if (!node) return ::utils::Fail(node.error());
  GroupMemberChange p;
  if (auto st = DecodeParam(c.param, p); !st) return st;
  auto change = BuildGroupMemberChange(p, c.svc.NowMillis());
  if (!change) return ::utils::Fail(kErrWsMissingRecord);
  auto env = Envelope("1036", change->Marshal());
  if (!env) return ::utils::Fail(env.error());
  return Accepted(c.svc.UpdateGroup2WithApi(*env, *node));
}

using Method = ::utils::Status (*)(const Call&);

const std::unordered_map<std::string_view, Method>& Methods() {
  static const auto* const table = new std::unordered_map<std::string_view, Method>{
      {"GetLocalInfo", GetLocalInfoHandlerTcp},
      {"SendMsg", SendMsgHandlerTcp},
      {"AddFriend", AddFriendHandlerTcp},
      {"UpdateUserInfo", UpdateUserInfoHandler},
      {"GetUserinfo", GetUserinfoHandlerTCP},
      {"SetNewChamberData", SetNewChamberDataHandlerTcp},
      {"ApplyJoinGroup", JoinGroupApplyHandlerTcp},
      {"LoadInitData", LoadInitDataHandlerTcp},
      {"MessageDataRecv", MessageDataRecvHandlerTcp},
      {"PassFriendRecv", PassFriendRecvTcp},
      {"CreateGroup", CreateGroup2Tcp},
      {"GetGroupInfo", GetGroupInfoTcp},
      {"GroupDissolve", GroupDissolveTcp},
      {"ChangeGroupMember", ChangeGroupMemberTcp},
      {"UpdateFriendInfo", UpdateFriendInfoTcp},
      {"UpdateLoginAddressData", UpdateLoginAddressDataTcp},
      {"UpdateGroup", UpdateGroup2Tcp},
      {"ManagerGroupMember", ManagerGroupMemberTcp},
      {"DelSingleChat", DelSingleChatTcp},
      // "SendGroupMsg" and "DelGroupChat" would be accepted while doing
      // nothing, so they are left out: a client is told they do not exist.
  };
  return *table;
}

std::mutex& WsServicesMu() {
  static auto* const mu = new std::mutex;
  return *mu;
}
WsServices& WsServicesRef() {
  static auto* const s = new WsServices;  // guarded by ServicesMu
  return *s;
}

}  // namespace

::utils::Status WsRequest::ReadJson(const Json& j, int depth) {
  if (j.is_null()) return {};
  if (!j.is_object()) return ::utils::Fail(protort::JsonTypeError(j, "WsRequest"));
  for (const auto& [k, v] : j.items()) {
    if (protort::JsonKeyIs(k, "method")) {
      if (!v.is_null()) {
        if (auto st = protort::JsonRead(v, Method, "WsRequest.method"); !st) return st;
      }
    } else if (protort::JsonKeyIs(k, "nodeID")) {
      if (!v.is_null()) {
        if (auto st = protort::JsonRead(v, NodeID, "WsRequest.nodeID"); !st) return st;
      }
    } else if (protort::JsonKeyIs(k, "param")) {
      Param = v.dump();
    }
  }
  (void)depth;
  return {};
}

::utils::Result<WsRequest> ParseWsRequest(std::string_view text) {
  auto j = ParseJsonBody(text);
  if (!j) return ::utils::Fail(j.error());
  WsRequest r;
  if (auto st = r.ReadJson(*j, 0); !st) return ::utils::Fail(st.error());
  return r;
}

std::string WsResponse::Json() const {
  ::utils::JsonWriter w;
  w.BeginObject().Key("method").String(Method).Key("code").Int(Code).Key("msg").String(Msg).EndObject();
  return w.Take();
}

void SetWsServices(WsServices s) {
  std::lock_guard lock(WsServicesMu());
  WsServicesRef() = std::move(s);
}

WsServices GetWsServices() {
  WsServices s;
  {
    std::lock_guard lock(WsServicesMu());
    s = WsServicesRef();
  }
  // The identity table and the clock are the routes' own.
  const RouteServices routes = GetRouteServices();
  if (!s.FindNode) s.FindNode = routes.FindNode;
  if (!s.ExportMnemonic) s.ExportMnemonic = routes.ExportMnemonic;
  if (!s.NowMillis) s.NowMillis = routes.NowMillis;
  if (!s.OwnNode) s.OwnNode = [] { return im::LiveNode(); };
  if (!s.NowMillis) {
    s.NowMillis = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!s.ClientTime) s.ClientTime = [] { return zelbsdk::utils::GetClientTime(); };
  if (!s.SendMsgWithApi) s.SendMsgWithApi = im::SendMsgWithApi;
  if (!s.UpdateUserInfoWithApi) s.UpdateUserInfoWithApi = im::UpdateUserInfoWithApi;
  if (!s.GetUserinfoWithApi) s.GetUserinfoWithApi = im::GetUserinfoWithApi;
  if (!s.SetNewChamberDataWithApi) s.SetNewChamberDataWithApi = im::SetNewChamberDataWithApi;
  if (!s.JoinGroupApplyWithApi) s.JoinGroupApplyWithApi = im::JoinGroupApplyWithApi;
  if (!s.MessageDataRecv) s.MessageDataRecv = [](std::string_view content) { return im::MessageDataRecv(content); };
  if (!s.MessageDataRecvWithApi) s.MessageDataRecvWithApi = im::MessageDataRecvWithApi;
  if (!s.CreateGroup2WithApi) s.CreateGroup2WithApi = im::CreateGroup2WithApi;
  if (!s.GetGroupInfoWithApi) s.GetGroupInfoWithApi = im::GetGroupInfoWithApi;
  if (!s.GroupDissolveWithApi) s.GroupDissolveWithApi = im::GroupDissolveWithApi;
  if (!s.SetAddrData1WithApi) s.SetAddrData1WithApi = im::SetAddrData1WithApi;
  if (!s.UpdateGroup2WithApi) s.UpdateGroup2WithApi = im::UpdateGroup2WithApi;
  return s;
}

::utils::Status handlerTcpMessage(Session& self, std::string_view method, std::string_view nodeId,
                                  std::string_view param) {
  const auto& table = Methods();
  auto it = table.find(method);
  if (it == table.end()) return ::utils::Fail(kErrInvalidMethod);
  const WsServices svc = GetWsServices();
  return it->second(Call{self, method, nodeId, param, svc});
}

}  // namespace zelbsdk::exp::funcs::handler
