#include "zelbsdk/exp/funcs/handler/dispatch.h"

#include <iostream>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "utils/task_pool.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/exp/funcs/handler/collect.h"
#include "zelbsdk/exp/funcs/handler/group_records.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/session.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"
#include "zelbsdk/protos/go_proto/blocks.pb.h"
#include "zelbsdk/protos/go_proto/friends.pb.h"
#include "zelbsdk/protos/go_proto/group_operation.pb.h"
#include "zelbsdk/protos/go_proto/login_pwd.pb.h"
#include "zelbsdk/protos/go_proto/sdk_message.pb.h"
#include "zelbsdk/protos/go_proto/summary_message.pb.h"
#include "zelbsdk/protos_v8/chat_message.pb.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

std::atomic<::utils::LogSink*> printSink{nullptr};

::utils::LogSink& StdoutSink() {
  static auto* const sink = ::utils::NewFdSink(1).release();  // lives for the process
  return *sink;
}

// ---- print forms ----------------------------------------------------------

std::string Redacted(const protort::Message& m) {
  std::string s;
  m.AppendRedactedText(s);
  return s;
}

// A one-line dump that names each field.
std::string Dump(const protort::Message& m) {
  std::string s = Redacted(m);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return "{" + s + "}";
}

void Length(std::string& out, std::string_view name, const std::optional<std::string>& b) {
  if (!b) return;
  out.append(name).push_back(':');
  protort::AppendRedacted(out, b->size());
  out.push_back(' ');
}

// Byte strings that may carry encoded records with credentials (address
// data contents, pending-upload bodies, block bodies) print by length only.
std::string SafeText(go_proto::P2PAddressData d) {
  auto content = std::move(d.Content);
  auto raw = std::move(d.RawContent);
  d.Content.reset();
  d.RawContent.reset();
  std::string s = Redacted(d);
  Length(s, "content", content);
  Length(s, "raw_content", raw);
  return s;
}

template <typename Upload>
std::string SafeUpload(Upload u) {
  auto body = std::move(u.Body);
  u.Body.reset();
  std::string s = Redacted(u);
  Length(s, "body", body);
  return s;
}

std::string SafeList(go_proto::P2PAddressDataList l, const std::function<std::string(const std::string&)>& content) {
  auto items = std::move(l.List);
  l.List.clear();
  if (l.Chamber) {
    for (auto& c : l.Chamber->List) c.Body.reset();
  }
  std::string s = Redacted(l);
  for (const auto& d : items) {
    s += "list:{" + SafeText(d) + "}";
    if (content && d.Content) s += " " + content(*d.Content);
    s += " ";
  }
  return s;
}

std::string SafeChambers(go_proto::ChamberDataList l) {
  std::string s;
  for (auto& c : l.List) {
    auto body = std::move(c.Body);
    c.Body.reset();
    s += "list:{" + Redacted(c);
    Length(s, "body", body);
    s += "} ";
  }
  l.List.clear();
  return Redacted(l) + s;
}

template <typename Recv>
std::string SafeRecv(Recv r) {
  auto uploads = std::move(r.ToBeUploadDataList);
  r.ToBeUploadDataList.clear();
  std::string s = Dump(r);
  for (const auto& u : uploads) s += " ToBeUploadDataList:{" + SafeUpload(u) + "}";
  return s;
}

template <typename Record>
std::string DecodedText(const std::string& bytes) {
  Record r;
  if (auto st = protort::Unmarshal(bytes, r); !st) return "<" + st.error().message() + ">";
  return "{" + Redacted(r) + "}";
}

std::string PrintMessageData(const go_proto::MessageData& m) {
  std::string s;
  if (m.BlockList) s += "blockList: " + SafeChambers(*m.BlockList) + "\n";
  if (m.FriendList) {
    s += "friendList: " + SafeList(*m.FriendList, DecodedText<go_proto::P2PSyncFriendInfo>) + "\n";
  }
  if (m.DomainList) s += "domainList: " + Redacted(*m.DomainList) + "\n";
  if (m.RecvData) s += "RecvData: " + SafeRecv(*m.RecvData) + "\n";
  for (const auto& r : m.GroupMessageRecv) s += "groupMessageRecv: " + SafeRecv(r) + "\n";
  if (m.LoginInfo) s += "LoginInfo: " + SafeList(*m.LoginInfo, DecodedText<go_proto::LoginInfo>) + "\n";
  for (const auto& g : m.GroupEntityList) s += "groupEntity: " + Redacted(g) + "\n";
  for (const auto& u : m.GroupMessageList) s += "groupMessage: " + Redacted(u) + "\n";
  for (const auto& u : m.UserMessageList) s += "userMessage: " + Redacted(u) + "\n";
  for (const auto& u : m.ToBeUploadDataList) s += "ToBeUploadData: " + SafeUpload(u) + "\n";
  return s;
}

std::string PrintRecv81(const go_protos::MessageDataRecv& r) {
  std::string s = SafeRecv(r) + "\n";
  for (const auto& u : r.ToBeUploadDataList) {
    s += "{" + SafeUpload(u) + "}\n";
    go_proto::P2PAddressData d;
    if (auto st = protort::Unmarshal(u.GetBody(), d); st) {
      s += "{" + SafeText(d) + "}\n";
    } else {
      s += "<" + st.error().message() + ">\n";
    }
  }
  return s;
}

// ---- the dispatch table ---------------------------------------------------

struct Decoded {
  ResultValue value;
  std::string title;  // empty: no header line
  std::string printed;
};

using Decode = std::function<::utils::Result<Decoded>(const std::string& body, int64_t p2pType)>;

const ::utils::Error kErrChamberEmpty{"chamberdata is empty"};

template <typename Record>
::utils::Result<std::shared_ptr<Record>> DecodeBody(const std::string& body) {
  auto r = std::make_shared<Record>();
  if (auto st = protort::Unmarshal(body, *r); !st) return std::unexpected(st.error());
  return r;
}

enum class Form { kDump, kText };

template <typename Record>
Decode Plain(std::string title, Form form) {
  return [title, form](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
    auto r = DecodeBody<Record>(body);
    if (!r) return std::unexpected(r.error());
    std::string printed = (form == Form::kDump ? Dump(**r) : Redacted(**r)) + "\n";
    return Decoded{{"", (*r)->ToJson(), *r}, title, std::move(printed)};
  };
}

Decode AddressList(std::string title) {
  return [title](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
    auto r = DecodeBody<go_proto::P2PAddressDataList>(body);
    if (!r) return std::unexpected(r.error());
    return Decoded{{"", (*r)->ToJson(), *r}, title, SafeList(**r, nullptr) + "\n"};
  };
}

const std::map<std::string, Decode, std::less<>>& Table() {
  static const auto* const table = new std::map<std::string, Decode, std::less<>>{
      {"21", Plain<go_protos::UserInfoMsg>("UploadUserInfo", Form::kDump)},
      {"11", Plain<go_protos::AddFriendMsg>("AddFriendMsg", Form::kDump)},
      {"42", Plain<go_protos::GroupInfo>("GroupInfo", Form::kText)},
      {"81",
       [](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
         auto r = DecodeBody<go_protos::MessageDataRecv>(body);
         if (!r) return std::unexpected(r.error());
         return Decoded{{"", (*r)->ToJson(), *r}, "cmd 81", PrintRecv81(**r)};
       }},
      {"10", Plain<protos_v8::ChatMsgBuffer>("cmd 10", Form::kText)},
      {"50",
       [](const std::string& body, int64_t p2pType) -> ::utils::Result<Decoded> {
         if (p2pType == kMsgTypeGroupSendMsgV2) return Plain<go_proto::GroupOperationContent>("cmd 50", Form::kText)(body, p2pType);
         return Plain<protos_v8::ChatMsgBuffer>("cmd 50", Form::kText)(body, p2pType);
       }},
      {"71",
       [](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
         auto r = DecodeBody<go_proto::ChamberDataList>(body);
         if (!r) return std::unexpected(r.error());
         if ((*r)->List.empty()) return std::unexpected(kErrChamberEmpty);
         go_proto::P2PBlockItemInfo item;
         if (auto st = protort::Unmarshal((*r)->List.front().GetBody(), item); !st) return std::unexpected(st.error());
         return Decoded{{"", (*r)->ToJson(), *r}, "cmd 71", Redacted(item) + "\n"};
       }},
      {"1004", AddressList("cmd 1004,1007")},
      {"1007", AddressList("cmd 1004,1007")},
      // Address-book and login data fetched by /UpdateLoginAddressData.
      {"1016", AddressList("cmd 1016,1021")},
      {"1021", AddressList("cmd 1016,1021")},
      {"1033",
       [](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
         auto r = DecodeBody<go_proto::GroupInfo>(body);
         if (!r) return std::unexpected(r.error());
         const std::string json = GroupInfoUnMarshal(**r).Json();
         return Decoded{{"", json, nullptr}, "cmd 1033", json + "\n"};
       }},
      {"1035", Plain<go_proto::GroupMemberChange>("cmd 1035,1036", Form::kText)},
      {"1036", Plain<go_proto::GroupMemberChange>("cmd 1035,1036", Form::kText)},
      {"1037", Plain<go_proto::GroupMemberChange>("cmd 1037", Form::kText)},
      {"1039",
       [](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
         auto r = DecodeBody<go_proto::ApplyJoinGroupList>(body);
         if (!r) return std::unexpected(r.error());
         const std::string json = ApplyJoinGroupUnmarshal(**r).Json();
         return Decoded{{"", json, nullptr}, "cmd 1039", json + "\n"};
       }},
      {"1046",
       [](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
         auto r = DecodeBody<go_proto::MessageData>(body);
         if (!r) return std::unexpected(r.error());
         return Decoded{{"", (*r)->ToJson(), *r}, "MessageData", PrintMessageData(**r)};
       }},
      {"1047",
       [](const std::string& body, int64_t) -> ::utils::Result<Decoded> {
         auto r = DecodeBody<go_proto::BindDomainList>(body);
         if (!r) return std::unexpected(r.error());
         return Decoded{{"", (*r)->ToJson(), *r}, "", ""};
       }},
  };
  return *table;
}

void Handle(const Decode& decode, const go_protos::GroupBufMsg& env, int64_t p2pType, const std::string& reach) {
  const bool refused = reach == "false";
  auto slot = ResultChan().GetResultChan(env.Hash);
  auto decoded = decode(env.GetBody(), p2pType);
  if (!decoded) {
    if (decoded.error() == kErrChamberEmpty) {
      ::utils::StdLog().Println(kErrChamberEmpty.message());
    } else {
      ::utils::StdLog().Println("proto  unmarshal err: " + decoded.error().message());
    }
    if (slot) refused ? slot->Refuse(std::string(kMsgRequestFailed)) : slot->Close();
    return;
  }
  decoded->value.cmd = env.Cmd;
  if (slot) {
    // A second result for the same request is dropped.
    refused ? slot->Refuse(std::string(kMsgRequestFailed)) : slot->Put(decoded->value);
  }
  WriteToSession(decoded->value.json);
  std::string block;
  if (!decoded->title.empty()) block = std::string(21, '=') + decoded->title + std::string(21, '=') + "\n";
  block += decoded->printed;
  block += std::string(50, '=') + "\n";
  PrintBlock(block);
}

}  // namespace

void SetPrintSink(::utils::LogSink* sink) { printSink.store(sink); }

void PrintBlock(std::string_view block) {
  auto* sink = printSink.load();
  (sink ? *sink : StdoutSink()).Write(block);
}

void ResponseMsg(std::string content, int64_t p2pType, std::string reach) {
  auto env = std::make_shared<go_protos::GroupBufMsg>();
  if (auto st = protort::Unmarshal(content, *env); !st) {
    ::utils::StdLog().Println("proto  unmarshal err: " + st.error().message());
    return;
  }
  const auto& table = Table();
  auto it = table.find(env->Cmd);
  if (it == table.end()) return;
  Handle(it->second, *env, p2pType, reach);
}

void HandleClientItem(const zelbsdk::utils::CHMsg& item) {
  auto parsed = zelbsdk::utils::ParseP2PMessage(item.Msg);
  if (!parsed) {
    ::utils::StdLog().Println("ParseP2PMessage err");
    return;
  }
  const zelbsdk::utils::P2PMessage& msg = *parsed;
  auto bytes = protort::FromBase64(msg.Message);
  if (!bytes) {
    ::utils::StdLog().Println("base64 decode string err: illegal base64 data");
    return;
  }
  // A push and a result go to the websocket from here: their decoding is
  // short and never waits (the socket's writes are queued, a result slot
  // is only tried), and the queue keeps them in order. A failure is
  // reported as a pool task's would be.
  try {
    if (msg.Type == kMsgTypeCollect) {
      ParseCollectMsg(*bytes);
    } else {
      ResponseMsg(std::move(*bytes), msg.Type, std::move(msg.Reach));
    }
  } catch (...) {
    ::utils::PrintPanicStack(std::cout);
  }
}

void ReadMsg(std::stop_token stop) {
  auto& ch = zelbsdk::module::base::CH();
  while (auto item = ch.Pop(stop)) HandleClientItem(*item);
}

}  // namespace zelbsdk::exp::funcs::handler
