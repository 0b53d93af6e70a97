// The websocket's requests and replies and its method table: each method is
// the twin of an HTTP route, builds the same command envelope, acts for an
// identity the SDK core holds (looked up by node id) and never waits; the
// result, if any, reaches the current session through the result dispatcher.
//
// Params are never written to a log. Safe from any thread: each call takes
// one copy of the services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protort/json_read.h"
#include "utils/error.h"
#include "zelbsdk/exp/funcs/handler/session.h"
#include "zelbsdk/module/im/group_secrets.h"

namespace zelbsdk::exp::funcs::handler {

inline const ::utils::Error kErrInvalidMethod{"invalid method"};
inline const ::utils::Error kErrWsNodeInfoEmpty{"node info is empty"};
inline const ::utils::Error kErrWsRequestFailed{"request failed"};
inline const ::utils::Error kErrWsExportMnemonic{"Export Mnemonic fail"};
inline const ::utils::Error kErrWsPrivateKey{"get private key failed"};
inline const ::utils::Error kErrWsListEmpty{"invalid query input, list is empty"};
inline const ::utils::Error kErrWsInvalidCmd{"invalid cmd input"};
// A param without a nested record the method copies from.
inline const ::utils::Error kErrWsMissingRecord{"invalid query input"};

// One received message. Param is the raw JSON text of the member; empty
// when it is missing.
struct WsRequest {
  std::string Method;
  std::string NodeID;
  std::string Param;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

// A message as a request: a JSON object (or null) of the request's shape.
::utils::Result<WsRequest> ParseWsRequest(std::string_view text);

struct WsResponse {
  std::string Method;
  int64_t Code = 0;
  std::string Msg;
  // {"method","code","msg"}, always all three.
  std::string Json() const;
};

using WsNode = std::shared_ptr<const module::im::GroupNode>;

// What the methods reach: the identity table, the mnemonic export and the
// clock (unset: the routes' own, route_services.h), the node's own
// identity, the private-key export of a held identity (unset: none), the
// client time and the SDK entries (unset: the SDK's own).
struct WsServices {
  std::function<WsNode(std::string_view nodeId)> FindNode;
  std::function<WsNode()> OwnNode;
  std::function<std::optional<std::string>(const module::im::GroupNode&)> ExportMnemonic;
  // The network private key as lower-case hexadecimal.
  std::function<std::optional<std::string>(const module::im::GroupNode&)> ExportImPrivateKey;
  std::function<int64_t()> NowMillis;
  std::function<int64_t()> ClientTime;

  std::function<bool(int64_t msgid, WsNode, std::string_view toId, std::string_view toPuk, std::string_view content,
                     bool reply)>
      SendMsgWithApi;
  std::function<bool(int64_t version, std::string_view content, WsNode)> UpdateUserInfoWithApi;
  std::function<bool(std::string_view addrNet, std::string_view content)> GetUserinfoWithApi;
  std::function<bool(std::string_view content, WsNode)> SetNewChamberDataWithApi;
  std::function<bool(std::string_view content, WsNode)> JoinGroupApplyWithApi;
  std::function<std::string(std::string_view content)> MessageDataRecv;
  std::function<bool(std::string_view content, WsNode)> MessageDataRecvWithApi;
  std::function<bool(std::string_view content, WsNode)> CreateGroup2WithApi;
  std::function<bool(std::string_view content, WsNode)> GetGroupInfoWithApi;
  std::function<bool(std::string_view content, WsNode)> GroupDissolveWithApi;
  std::function<bool(std::string_view content, WsNode)> SetAddrData1WithApi;
  std::function<bool(std::string_view content, WsNode)> UpdateGroup2WithApi;
};

void SetWsServices(WsServices s);
// The services with every unset entry filled with the SDK's own.
WsServices GetWsServices();

// Selects the method by its exact name and runs it; no error means accepted.
// self is the requesting connection's session ("GetLocalInfo" answers on it).
::utils::Status handlerTcpMessage(Session& self, std::string_view method, std::string_view nodeId,
                                  std::string_view param);

}  // namespace zelbsdk::exp::funcs::handler
