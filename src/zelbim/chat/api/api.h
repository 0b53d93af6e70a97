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
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::chat::api {

inline constexpr uint64_t MSGID_imnew_get_userinfo = 701;
inline constexpr uint64_t MSGID_imnew_get_user_dev = 7013;
inline constexpr uint64_t MSGID_ImageRepir_List = 19003;

inline const utils::Error kErrAreaNil{"imconfig.Area is nil"};

// The waits (settings; tests lower them).
struct Waits {
  std::chrono::nanoseconds business = std::chrono::seconds(20);
  std::chrono::nanoseconds direct = std::chrono::seconds(30);
};
void SetWaits(Waits w);
Waits GetWaits();

// The envelope to the god node, under its msg_id; the reply bytes undecoded,
// none when the reply carried no content.
utils::Result<std::optional<std::string>> SendBusinessRequest(const go_protos::GlobalBusinessReq& req);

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

}  // namespace zelbim::chat::api
