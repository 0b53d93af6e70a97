// The client request API: the operations through which this node asks the
// messaging service, for its own user, to store or deliver something or to
// answer a query. Business requests travel wrapped in GlobalBusinessReq to
// the god node; direct requests go to a server node of the address's
// virtual cluster, found through the god node first.
//
// Every operation blocks its caller until the reply or its wait ends and
// keeps no state: safe to call from any number of tasks at once. Each one
// writes "api ttl <Name>: <seconds> s" at the error level on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/bean/machine.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/msg_ids.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::chat::api {

using namespace zelbim::msgid;  // the service's message ids

inline const utils::Error& kErrAreaNil = ::utils::ErrorConstant("imconfig.Area is nil");
inline const utils::Error& kErrAreaNilShort = ::utils::ErrorConstant("imconfig.Area nil");
inline const utils::Error& kErrFromNotEdpuk = ::utils::ErrorConstant("from addr not equal edpuk to addr");
inline const utils::Error& kErrResNil = ::utils::ErrorConstant("res is nil");

// The waits (settings; tests lower them).
struct Waits {
  std::chrono::nanoseconds business = std::chrono::seconds(20);
  std::chrono::nanoseconds direct = std::chrono::seconds(30);
  std::chrono::nanoseconds domain = std::chrono::seconds(20);
  std::chrono::nanoseconds proxy = std::chrono::seconds(3);
};
void SetWaits(Waits w);
Waits GetWaits();

// The envelope to the god node, under its msg_id; the reply bytes undecoded,
// none when the reply carried no content.
utils::Result<std::optional<std::string>> SendBusinessRequest(const go_protos::GlobalBusinessReq& req);

// Business requests.
// The user's own profile: to and from are both the message's To.
utils::Status UpdateUserinfo(const bean::UserMessage& msg);
utils::Result<std::optional<std::string>> SendMessageNew(const bean::UserMessage& msg);
// A present but undecodable answer is a failure; a refusal (code not 0)
// comes back with the record and its msg as the error.
utils::Result<go_protos::RespBase> SetMsgReceiptNew(const go_protos::UserMessageRecv& rec);
utils::Result<go_protos::RespBase> SetBlockStranger(const go_protos::BlockStrangerRequest& req);
// {500, "sdk错误"} without a send when From is not the address of EDPuk;
// a refusal comes back as the answer; success is an empty record.
go_protos::RespBase DoAddrData(const go_protos::NewUserMessageBase& base);
utils::Status SetChamberDataApi(const go_protos::NewUserMessageBase& base);
utils::Status LoadUserData(const go_protos::LoadDataRequest& req, std::string_view addr);

// Direct requests. The user's profile (none: the service has none).
utils::Result<std::optional<bean::UserMessage>> GetUserInfoRemote(std::string_view addr);
// The machine record the user's server node holds for req's machine (none:
// it holds none).
utils::Result<std::optional<bean::DisConnectProxyMsg>> GetUserInfoDev(const bean::DisConnectProxyMsg& req);
// Stores or reads image-repair records at the server node of list.nodeId.
// The answer as the server gave it; an empty answer is an empty record
// (code 0). A send failure, an undecodable answer or a missing area is
// {500, the error's text}.
go_protos::RespBase ImageRepirApi(const go_protos::ImageRepairList& list);
utils::Result<go_protos::NewUserMessageListBase> DoGetAddrData(const go_protos::NewUserMessageBase& base);
utils::Result<go_protos::RespBase> RecvSendNoticeData(const go_protos::P2PMessageNoticeRecv& rec);
utils::Status OnlineMachineRcv(std::string_view addr, std::string_view content);
go_protos::RespBase FindDomain(const go_protos::BindDomainReq& req, std::string_view addr);

// The device record to the proxy node it names (3 s).
utils::Result<go_protos::RespBase> ConnectUserProxy(const go_protos::DeviceProxy& rec);

}  // namespace zelbim::chat::api
