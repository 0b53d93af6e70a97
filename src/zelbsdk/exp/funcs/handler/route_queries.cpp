#include "zelbsdk/exp/funcs/handler/route_queries.h"

#include "zelbsdk/exp/funcs/handler/internal/json_fields.h"

namespace zelbsdk::exp::funcs::handler {

using namespace internal;  // NOLINT: the record helpers

::utils::Status SendMsgQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "priKey", PriKey), Text(r, "changePri", ChangePri),
                     Text(r, "pubKey", PubKey), Text(r, "curPub", CurPub), Text(r, "msg", Msg),
                     Text(r, "toId", ToId), Text(r, "toPuk", ToPuk)});
}

::utils::Status GroupOperationQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "GroupOperationContent";
  return ReadFields(j, depth, r,
                    {Text(r, "group_id", GroupId), Int(r, "group_operation_types", GroupOperationTypes),
                     List(r, "group_member", Members), Record("groupInfo", GroupInfo),
                     Record("groupConfig", GroupConfig), Record("operationMember", OperationMember)});
}

::utils::Status DelGroupChatQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "priKey", PriKey), Text(r, "pubKey", PubKey),
                     Text(r, "curPub", CurPub), Text(r, "msg", Msg), Text(r, "toId", ToId), Record("data", Data)});
}

::utils::Status NodeQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "content", Content), Text(r, "toId", ToId),
                     Text(r, "toPuk", ToPuk)});
}

::utils::Status LoadDataQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "nodeID", NodeID), Record("data", Data)});
}

::utils::Status AddFriendQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "priKey", PriKey), Text(r, "changePri", ChangePri),
                     Text(r, "pubKey", PubKey), Text(r, "curPub", CurPub), Text(r, "toPuk", ToPuk),
                     Record("data", Data)});
}

::utils::Status UpdateUserInfoQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "nodeID", NodeID), Text(r, "priKey", PriKey), Record("data", Data)});
}

::utils::Status GetUserinfoQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "addrNet", AddrNet)});
}

::utils::Status GetNodeBindDomainQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "id", Id), Int(r, "version", Version)});
}

::utils::Status ChamberBodyQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "P2pBlockItemInfo";
  return ReadFields(j, depth, r, {Record("block", Block), Record("config", Config), List(r, "notices", Notices)});
}

::utils::Status ChamberItemQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "ChamberData";
  return ReadFields(j, depth, r,
                    {Text(r, "id", Id), Text(r, "pwd", Pwd), Int(r, "version", Version), Record("body", Body),
                     List(r, "members", Members), Text(r, "oldPwd", OldPwd), Text(r, "nodeId", NodeId),
                     List(r, "operates", Operates), Text(r, "rawContent", RawContent), Text(r, "EDPuk", EDPuk),
                     Text(r, "CurPuk", CurPuk), Text(r, "Sign", Sign), Text(r, "txt", Txt)});
}

::utils::Status ChamberListQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "ChamberDataList";
  return ReadFields(j, depth, r,
                    {internal::List(r, "list", List), Int(r, "version", Version), Text(r, "rawContent", RawContent),
                     Text(r, "EDPuk", EDPuk), Text(r, "CurPuk", CurPuk), Text(r, "Sign", Sign)});
}

::utils::Status SetNewChamberDataQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Text(r, "nodeID", NodeID), Text(r, "priKey", PriKey), Text(r, "changePri", ChangePri),
                     Text(r, "pubKey", PubKey), Text(r, "curPub", CurPub), Record("data", Data)});
}

::utils::Status PassFriendRecvQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r,
                    {Record("from", From), Record("to", To), Record("data", Data), Text(r, "priKey", PriKey),
                     Int(r, "cmd", Cmd)});
}

::utils::Status UpdateFriendInfoQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Record("data", Data), Record("from", From), Record("to", To), Text(r, "cmd", Cmd)});
}

::utils::Status LoginAddressItemQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "P2pAddressData";
  return ReadFields(j, depth, r,
                    {Text(r, "type", Type), Text(r, "inner_key", InnerKey), Record("content", Content),
                     Int(r, "version", Version), Int(r, "op_type", OpType), Bytes(r, "raw_content", RawContent),
                     Bytes(r, "node_id", NodeId), Int(r, "old_version", OldVersion), Int(r, "tagType", TagType),
                     Bool(r, "isAsync", IsAsync)});
}

::utils::Status LoginAddressListQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "P2pAddressDataList";
  return ReadFields(j, depth, r,
                    {Int(r, "op_type", OpType), internal::List(r, "list", List), Int(r, "local_version", LocalVersion),
                     Text(r, "type", Type), Text(r, "to_addr", ToAddr), Int(r, "push_type", PushType),
                     Record("chamber", Chamber), Int(r, "changeLocalVersion", ChangeLocalVersion)});
}

::utils::Status UpdateLoginAddressDataQuery::ReadJson(const protort::Json& j, int depth) {
  constexpr std::string_view r = "Query";
  return ReadFields(j, depth, r, {Text(r, "nodeID", NodeID), Text(r, "cmd", Cmd), Record("data", Data)});
}

std::optional<go_proto::P2PAddressDataList> LoginAddressList(const LoginAddressListQuery& data) {
  go_proto::P2PAddressDataList list;
  for (const auto& item : data.List) {
    if (!item.Content || !item.Content->LoginPwd) return std::nullopt;
    const go_proto::LoginInfo& c = *item.Content;
    go_proto::LoginInfo login;
    login.Wallet = c.Wallet;
    login.WalletImPwd = c.WalletImPwd;
    login.Uuid = c.Uuid;
    login.IsAnonLogin = c.IsAnonLogin;
    login.IsSetWallet = c.IsSetWallet;
    login.OldWallet = c.OldWallet;
    login.LoginPwd = *c.LoginPwd;
    go_proto::P2PAddressData d;
    d.Type = item.Type;
    d.InnerKey = item.InnerKey;
    d.Content = login.Marshal();
    d.Version = item.Version;
    d.OpType = item.OpType;
    if (!item.RawContent.empty()) d.RawContent = item.RawContent;
    if (!item.NodeId.empty()) d.NodeId = item.NodeId;
    d.OldVersion = item.OldVersion;
    d.TagType = item.TagType;
    d.IsAsync = item.IsAsync;
    list.List.push_back(std::move(d));
  }
  list.OpType = data.OpType;
  list.LocalVersion = data.LocalVersion;
  list.Type = data.Type;
  list.ToAddr = data.ToAddr;
  list.PushType = data.PushType;
  return list;
}

}  // namespace zelbsdk::exp::funcs::handler
