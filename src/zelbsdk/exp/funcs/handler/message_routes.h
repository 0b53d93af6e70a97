// The message and chat routes (private, private-type and group text sends,
// chat deletions, receipts, the initial-load placeholders) and the profile,
// friend, chamber and contact routes of the local interface. Each reads its
// request, refuses caller keys that do not belong together and requests
// missing a record it copies from with "invalid query input" before any
// slot or send, and writes exactly one reply.
//
// Stateless; each request runs in a task of its own.
#pragma once

#include "zelbsdk/exp/funcs/handler/server.h"

namespace zelbsdk::exp::funcs::handler {

void SendMsgHandler(const Request& req, response::Reply& w);
void SendPriMsgHandler(const Request& req, response::Reply& w);
void SendGroupMsgHandler(const Request& req, response::Reply& w);
void DelGroupChat(const Request& req, response::Reply& w);
void MessageDataRecvHandler(const Request& req, response::Reply& w);
void DelSingleChat(const Request& req, response::Reply& w);
void LoadInitDataHandler(const Request& req, response::Reply& w);
void LoadUserDataBatch(const Request& req, response::Reply& w);

void GetLocalInfo(const Request& req, response::Reply& w);
void SetBlockStrangerHandler(const Request& req, response::Reply& w);
void AddFriendHandler(const Request& req, response::Reply& w);
void UpdateUserInfoHandler(const Request& req, response::Reply& w);
void GetUserinfoHandler(const Request& req, response::Reply& w);
void SetNewChamberDataHandler(const Request& req, response::Reply& w);
void GetNodeBindDomainHandler(const Request& req, response::Reply& w);
void PassFriendRecv(const Request& req, response::Reply& w);
void UpdateFriendInfo(const Request& req, response::Reply& w);
void UpdateLoginAddressData(const Request& req, response::Reply& w);

}  // namespace zelbsdk::exp::funcs::handler
