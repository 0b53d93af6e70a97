// The request records of the message, chat, profile, friend and contact
// routes, read from the request body by `queryParamBind`: keys without
// regard to letter case, unknown keys ignored, missing keys leaving members
// empty, a value of the wrong JSON type an error. Nested records that a
// route copies from are optional so that a route can tell them missing.
//
// Plain values: one owner per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protort/json_read.h"
#include "utils/error.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/exp/funcs/handler/group_records.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"

namespace zelbsdk::exp::funcs::handler {

#define ZELB_QUERY_RECORD() ::utils::Status ReadJson(const ::protort::Json& j, int depth)

// /SendMsg, /SendPriMsg, /SendGroupMsg (changePri and toPuk unused there).
struct SendMsgQuery {
  std::string NodeID, PriKey, ChangePri, PubKey, CurPub, Msg, ToId, ToPuk;
  ZELB_QUERY_RECORD();
};

// The "data" of /DelGroupChat.
struct GroupOperationQuery {
  std::string GroupId;
  int32_t GroupOperationTypes = 0;
  std::vector<GroupMember> Members;
  std::optional<handler::GroupInfo> GroupInfo;
  std::optional<handler::GroupConfig> GroupConfig;
  std::optional<GroupMember> OperationMember;
  ZELB_QUERY_RECORD();
};

struct DelGroupChatQuery {
  std::string NodeID, PriKey, PubKey, CurPub, Msg, ToId;
  std::optional<GroupOperationQuery> Data;
  ZELB_QUERY_RECORD();
};

// /MessageDataRecv ("content"), /DelSingleChat ("toId", "toPuk"),
// /GetLocalInfo: identity-table requests by "nodeID".
struct NodeQuery {
  std::string NodeID, Content, ToId, ToPuk;
  ZELB_QUERY_RECORD();
};

// /LoadInitData and /LoadUserDataBatch.
struct LoadDataQuery {
  std::string NodeID;
  std::optional<go_protos::ContactGroupBlockParam> Data;
  ZELB_QUERY_RECORD();
};

struct AddFriendQuery {
  std::string NodeID, PriKey, ChangePri, PubKey, CurPub, ToPuk;
  std::optional<go_protos::AddFriendMsg> Data;
  ZELB_QUERY_RECORD();
};

struct UpdateUserInfoQuery {
  std::string NodeID, PriKey;
  std::optional<go_protos::UserInfoMsg> Data;
  ZELB_QUERY_RECORD();
};

struct GetUserinfoQuery {
  std::string AddrNet;
  ZELB_QUERY_RECORD();
};

struct GetNodeBindDomainQuery {
  std::string Id;
  uint64_t Version = 0;
  ZELB_QUERY_RECORD();
};

// The body of a chamber item.
struct ChamberBodyQuery {
  std::optional<go_proto::P2PBlockInfo> Block;
  std::optional<go_proto::P2PBlockConfigInfo> Config;
  std::vector<go_proto::P2PBlockNoticeInfo> Notices;
  ZELB_QUERY_RECORD();
};

struct ChamberItemQuery {
  std::string Id, Pwd, OldPwd, NodeId, RawContent, EDPuk, CurPuk, Sign, Txt;
  int64_t Version = 0;
  std::optional<ChamberBodyQuery> Body;
  std::vector<go_proto::ChamberMemberData> Members;
  std::vector<go_proto::ChamberOperate> Operates;
  ZELB_QUERY_RECORD();
};

struct ChamberListQuery {
  std::vector<ChamberItemQuery> List;
  int64_t Version = 0;
  std::string RawContent, EDPuk, CurPuk, Sign;
  ZELB_QUERY_RECORD();
};

struct SetNewChamberDataQuery {
  std::string NodeID, PriKey, ChangePri, PubKey, CurPub;
  std::optional<ChamberListQuery> Data;
  ZELB_QUERY_RECORD();
};

struct PassFriendRecvQuery {
  std::optional<go_proto::P2PFriendInfo> From, To;
  std::optional<go_proto::P2PAddressData> Data;
  std::string PriKey;
  int32_t Cmd = 0;
  ZELB_QUERY_RECORD();
};

struct UpdateFriendInfoQuery {
  std::optional<go_proto::P2PAddressDataList> Data;
  std::optional<go_proto::P2PFriendInfo> From, To;
  std::string Cmd;
  ZELB_QUERY_RECORD();
};

// One item of the login address-data list: its content is a login record.
struct LoginAddressItemQuery {
  std::string Type, InnerKey, RawContent, NodeId;  // RawContent, NodeId: bytes
  std::optional<go_proto::LoginInfo> Content;
  int64_t Version = 0, OpType = 0, OldVersion = 0;
  int32_t TagType = 0;
  bool IsAsync = false;
  ZELB_QUERY_RECORD();
};

struct LoginAddressListQuery {
  int64_t OpType = 0, LocalVersion = 0, PushType = 0;
  int32_t ChangeLocalVersion = 0;
  std::string Type, ToAddr;
  std::vector<LoginAddressItemQuery> List;
  std::optional<go_proto::ChamberDataList> Chamber;
  ZELB_QUERY_RECORD();
};

struct UpdateLoginAddressDataQuery {
  std::string NodeID, Cmd;
  std::optional<LoginAddressListQuery> Data;
  ZELB_QUERY_RECORD();
};

#undef ZELB_QUERY_RECORD

// The client-API list of a login address-data list, each item's content the
// encoded login record; chamber and changeLocalVersion are not carried. None
// when an item lacks its login record or that record its login_pwd.
std::optional<go_proto::P2PAddressDataList> LoginAddressList(const LoginAddressListQuery& data);

}  // namespace zelbsdk::exp::funcs::handler
