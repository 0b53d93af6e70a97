#include "zelbsdk/module/im/address_book.h"

#include <source_location>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "utils/sync.h"
#include "utils/task_pool.h"
#include "zelbim/chat/api/api.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/envelope_sign.h"
#include "zelbim/protos/group_envelope.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/utils/client_time.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::im {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::nodestore::IdInfo;
using rive2duraz::nodestore::address::B58String;
namespace api = ::zelbim::chat::api;
using internal::CPukBytes;
using internal::Emergency;
using internal::WithBody;
namespace b58 = ::keystore::adapter::base58;

constexpr std::string_view kLoginCmd = "LoginInfoAddrData";
constexpr std::string_view kChamberCmd = "ChamberCmdChange";

int64_t Now() { return ::utils::UnixSeconds(::utils::RealClock()); }

utils::P2PMessage Result(const std::string& self, int64_t type, std::string_view content) {
  utils::P2PMessage rec;
  rec.Type = type;
  rec.From = self;
  rec.To = self;
  rec.Message = std::string(content);
  rec.Reach = "true";
  rec.Protobuf = true;
  return rec;
}

// The envelope for the sender, carrying record; unsigned.
::utils::Result<go_protos::NewUserMessageBase> Base(const IdInfo& id, std::string_view to, int64_t version,
                                                    const protort::Message& record) {
  go_protos::NewUserMessageBase b;
  b.From = id.Id;
  b.EDPuk = id.EPuk;
  b.CurPuk = CPukBytes(id);
  b.To = std::string(to);
  b.Version = version;
  if (auto st = go_protos::SetProtoBody(b, &record); !st) {
    Log().Error("SetProtoBody: {}", st.error().message());
    return ::utils::Fail(st.error());
  }
  return b;
}

::utils::Status SignBase(go_protos::NewUserMessageBase& b, const GroupNode& node) {
  auto sig = node.Sign(b.GetBody());
  if (!sig) {
    Log().Error("sign {}", sig.error().message());
    return ::utils::Fail(sig.error());
  }
  b.Sign = std::move(*sig);
  return {};
}

::utils::Result<go_protos::NewUserMessageBase> SignedBase(const GroupNode& node, const IdInfo& id, std::string_view to,
                                                          int64_t version, const protort::Message& record) {
  auto b = Base(id, to, version, record);
  if (!b) return b;
  if (auto st = SignBase(*b, node); !st) return ::utils::Fail(st.error());
  return b;
}

// A returned envelope counts only when signed by the key of its From.
bool SignedByFrom(const go_protos::NewUserMessageBase& b) {
  if (b.GetSign().empty() || b.GetEDPuk().empty()) return false;
  if (rive2duraz::nodestore::BuildAddr(b.GetEDPuk()) != b.GetFrom()) return false;
  return go_protos::VerifySign(b);
}

struct AddrJob {
  std::shared_ptr<const GroupNode> info;
  IdInfo id;
  std::string self;  // Base58 of the sender
  go_protos::GroupBufMsg env;
  go_protos::NewAddressDataList list;
  go_protos::NewUserMessageBase outer;
  utils::P2PMessage rec;
  std::string key;  // conversation key
  std::string addressee;
  int64_t version = 0;
};

void SaveTask(AddrJob& j) {
  Log().Info("DoNewAddrData save start: {}", j.self);
  j.rec.Type = config::MsgTypeSaveAddrDataNew;
  j.rec.Reach = "true";
  auto resp = api::DoAddrData(j.outer);
  if (j.list.Chamber) {
    Log().Info("发送密室密室设置好友消息 - {}", j.self);
    auto chamber = *j.list.Chamber;
    const int64_t msgId = utils::GetClientTime();
    auto selfKey = j.info->KeyExchange(CPukBytes(j.id));
    std::string enc = selfKey ? ::utils::HexEncode(crypt::Encrypt(*selfKey, chamber.GetRawContent())) : "";
    auto m = buildSendMsgBodyWithApi(*j.info, msgId, j.id.Id, enc, config::MsgTypeSetChamberData, 0);
    auto raw = m ? m->Proto() : ::utils::Result<std::string>(::utils::Fail(m.error()));
    if (!selfKey || !raw) {
      Log().Error("Proto: {}", (!selfKey ? selfKey.error() : raw.error()).message());
      j.rec.Reach = "false";
    } else {
      chamber.RawContent = std::move(*raw);
      auto b = Base(j.id, j.addressee, j.version, chamber);
      if (!b) {
        j.rec.Reach = "false";
      } else {
        if (!SignBase(*b, *j.info)) j.rec.Reach = "false";  // still sent
        if (auto st = api::SetChamberDataApi(*b); !st) {
          Log().Error("设置chamber err:{}", st.error().message());
          j.rec.Reach = "false";
        }
      }
    }
  }
  Emergency(fmt::format("DoAddrData code:{} msg:{}", resp.Code, resp.Msg));
  if (resp.Code != 0 && resp.Code != 200) {
    j.rec.Message = WithBody(j.env, resp.GetBody());
    j.rec.Reach = "false";
    Log().Error("setAddr-DoAddrData: code:{} msg:{}  body={} bytes  Message={} bytes", resp.Code, resp.Msg,
                resp.GetBody().size(), j.rec.Message.size());
  }
  j.rec.Time = Now();
  internal::QueueResult(j.rec.Json());
}

void FetchTask(AddrJob& j) {
  auto r = api::DoGetAddrData(j.outer);
  if (!r) {
    Log().Error("DoAddrData: {}", r.error().message());
    j.rec.Reach = "false";
    j.rec.Time = 0;
    internal::QueueResult(j.rec.Json());
    return;
  }
  Log().Info("get DoNewAddrData list len:{}", r->List.size());
  int64_t highest = 0;
  std::vector<go_protos::NewAddressData> items;
  for (const auto& b : r->List) {
    if (!SignedByFrom(b)) {
      Log().Error("get DoNewAddrData sign error");
      continue;
    }
    highest = std::max(highest, b.Version);
    go_protos::NewAddressData item;
    if (auto st = go_protos::GetBodyStruct(b, item); !st) {
      Log().Error("get GetBodyStruct error: {}", st.error().message());
      continue;
    }
    if (b.GetFrom() == b.GetTo() && item.GetContent().find(j.self) == std::string::npos) {
      if (auto plain = decryptMsg(j.key, item.GetContent())) item.Content = std::move(*plain);
    }
    Log().Info("DoGetAddrData Type:{} InnerKey:{} OpType:{} version:{} ", item.Type, item.InnerKey, item.OpType,
               item.Version);
    items.push_back(std::move(item));
  }
  Log().Info("SetAddrData1 获取数据条数为 {}", items.size());
  j.rec.Id = highest;
  j.rec.Type = config::MsgTypeGetAddrDataNew;
  j.rec.Time = Now();
  j.rec.Reach = "true";
  std::string body;
  if (j.list.OpType == 3) {
    body = std::to_string(highest);
  } else if (items.empty()) {
    body = "null";
  } else {
    ::utils::JsonWriter w;
    w.BeginArray();
    for (const auto& item : items) item.WriteJson(w);
    w.EndArray();
    body = w.Take();
  }
  j.rec.Message = WithBody(j.env, std::move(body));
  internal::QueueResult(j.rec.Json());
}

// Steps 1 to 4 of both chamber operations: the envelope and its list.
std::optional<std::pair<go_protos::GroupBufMsg, go_protos::ChamberDataList>> ChamberInput(std::string_view content) {
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("SetChamberData parseContentProto failed:{}", env.error().message());
    return std::nullopt;
  }
  go_protos::ChamberDataList list;
  if (auto st = list.Unmarshal(env->GetBody()); !st) {
    Log().Error("SetChamberData ParseAddrData failed:{}", st.error().message());
    return std::nullopt;
  }
  Log().Info("addrData :{} bytes", list.ToJson().size());  // chamber passwords and members
  return std::make_pair(std::move(*env), std::move(list));
}

}  // namespace

bool DoNewAddrDataWithApi(std::string_view content, std::shared_ptr<const GroupNode> info) {
  if (!info) return false;
  auto j = std::make_shared<AddrJob>();
  j->info = info;
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("DoNewAddrData parseContentProto failed:{}", env.error().message());
    return false;
  }
  j->env = std::move(*env);
  if (auto st = j->list.Unmarshal(j->env.GetBody()); !st) {
    Log().Error("DoNewAddrData ParseAddrData failed:{}", st.error().message());
    return false;
  }
  auto& list = j->list;
  if (!list.List.empty()) {
    Log().Info("rq ----- DoNewAddrData  NewAddressData.Content:{} bytes", list.List.front().GetContent().size());
  }
  auto id = info->Identity();
  if (!id) {
    Log().Error("{}", id.error().message());
    return false;
  }
  j->id = *id;
  j->self = B58String(id->Id);
  if (list.ToAddr.empty()) list.ToAddr = j->self;
  Log().Info("rq --------------- addrDataList localVersion:{}", list.LocalVersion);

  const bool listVersion = list.Type == "2" || list.Type == "7";
  j->version = listVersion ? list.LocalVersion + 1 : utils::GetClientTime();
  go_protos::NewUserMessageListBase listing;
  listing.OpType = list.OpType;
  listing.Type = list.Type;
  listing.LocalVersion = list.LocalVersion + 1;

  j->addressee = b58::Decode(list.ToAddr);
  if (j->addressee == id->Id) {
    auto k = info->KeyExchange(CPukBytes(*id));
    if (k) j->key = std::move(*k);
  } else {
    j->key = getUserPukWithApi(j->addressee, *info);
  }
  if (j->key.empty()) {
    Log().Error("getUserPuk 错误");
    return false;
  }
  for (size_t i = 0; i < list.List.size(); ++i) {
    auto& item = list.List[i];
    item.OpType = list.OpType;
    item.Type = list.Type;
    item.OldVersion = item.Version;
    item.Version = j->version + static_cast<int64_t>(i);
    auto b = SignedBase(*info, *id, j->addressee, j->version, item);
    if (!b) return false;
    listing.List.push_back(std::move(*b));
  }
  list.LocalVersion = j->version;

  const bool fetch = list.OpType == 0 || list.OpType == 3;
  if (!fetch) {
    const int64_t msgId = utils::GetClientTime();
    Log().Info("buildSendMsgBody msgId:{}", msgId);
    const std::string text = WithBody(j->env, list.Marshal());
    const std::string enc = ::utils::HexEncode(crypt::Encrypt(j->key, text));
    auto m = buildSendMsgBodyWithApi(*info, msgId, j->addressee, enc, list.PushType, 0);
    if (!m) return false;
    if (list.Type == "7") {
      m->Cmd = std::string(kLoginCmd);
      if (!list.List.empty()) {
        Log().Info("friendChange--操作--opType:{}--localVersion:{},version:{}", list.OpType, list.LocalVersion,
                   list.List.front().Version);
      }
    }
    auto raw = m->Proto();
    if (!raw) {
      Log().Error("Proto: {}", raw.error().message());
      return false;
    }
    listing.RawContent = std::move(*raw);
  }
  auto outer = SignedBase(*info, *id, j->addressee, j->version, listing);
  if (!outer) return false;
  j->outer = std::move(*outer);
  j->rec = Result(j->self, config::MsgTypeGetAddrDataNew, content);

  auto done = std::make_shared<::utils::Latch>();
  ::utils::RunGuarded([j, fetch, done] {
    if (fetch) {
      FetchTask(*j);
    } else {
      SaveTask(*j);
    }
    done->Set();
  });
  done->Wait();
  return true;
}

bool SetChamberDataWithApi(std::string_view content, std::shared_ptr<const GroupNode> info) {
  if (!info) return false;
  auto in = ChamberInput(content);
  if (!in) return false;
  auto& [env, list] = *in;
  auto id = info->Identity();
  if (!id) {
    Log().Error("{}", id.error().message());
    return false;
  }
  auto selfKey = info->KeyExchange(CPukBytes(*id));
  if (!selfKey || selfKey->empty()) {
    Log().Error("SetChamberData self key: {}", selfKey ? "empty" : selfKey.error().message());
    return false;
  }
  const int64_t msgId = utils::GetClientTime();
  Log().Info("buildSendMsgBody msgId:{}", msgId);
  const std::string enc = ::utils::HexEncode(crypt::Encrypt(*selfKey, list.GetRawContent()));
  auto m = buildSendMsgBodyWithApi(*info, msgId, id->Id, enc, config::MsgTypeSetChamberData, 0);
  if (!m) return false;
  m->Cmd = std::string(kChamberCmd);
  m->Data = protort::Base64(env.GetBody());
  auto raw = m->Proto();
  if (!raw) {
    Log().Error("Proto: {}", raw.error().message());
    return false;
  }
  list.RawContent = std::move(*raw);
  auto b = Base(*id, id->Id, msgId, list);
  if (!b) return false;
  auto rec = Result(B58String(id->Id), config::MsgTypeSetChamberData, content);
  ::utils::RunGuarded([info, b = std::move(*b), rec = std::move(rec)]() mutable {
    if (!SignBase(b, *info)) return;
    if (auto st = api::SetChamberDataApi(b); !st) {
      Log().Info("SetChamberDataApi err:{}", st.error().message());
      rec.Reach = "false";
    }
    rec.Time = Now();
    internal::QueueResult(rec.Json());
  });
  return true;
}

bool SetChamberDataWithApi2(std::string_view nodeID, std::string_view pubKey, std::string_view curPub,
                            std::string_view pri, std::string_view content) {
  const std::string sender = b58::Decode(nodeID);
  auto keys = internal::DecodeCallerKeys(pubKey, curPub, pri, true);
  if (!keys) return false;
  const std::string* pub = &keys->pub;
  const std::string* cur = &keys->cur;
  const std::string* key = &keys->pri;
  auto in = ChamberInput(content);
  if (!in) return false;
  auto& [env, list] = *in;
  const int64_t msgId = utils::GetClientTime();
  Log().Info("buildSendMsgBody msgId:{}", msgId);
  auto m = buildSendMsgBodyWithApi2(sender, *pub, *cur, *key, msgId, sender, content, config::MsgTypeSetChamberData,
                                    0);
  m.Cmd = std::string(kChamberCmd);
  m.Data = protort::Base64(env.GetBody());
  auto raw = m.Proto();
  if (!raw) {
    Log().Error("Proto: {}", raw.error().message());
    return false;
  }
  list.RawContent = std::move(*raw);
  go_protos::NewUserMessageBase b;
  b.EDPuk = *pub;
  b.CurPuk = *cur;
  b.From = sender;
  b.To = sender;
  b.Version = msgId;
  b.Body = list.Marshal();
  auto rec = Result(B58String(sender), config::MsgTypeSetChamberData, content);
  ::utils::RunGuarded([b = std::move(b), rec = std::move(rec)]() mutable {
    if (auto st = api::SetChamberDataApi(b); !st) {
      Log().Info("SetChamberDataApi err:{}", st.error().message());
      rec.Reach = "false";
    }
    rec.Time = Now();
    internal::QueueResult(rec.Json());
  });
  return true;
}

bool setBlockStrangerWithApi(std::string_view content, std::shared_ptr<const GroupNode> /*nodeInfo*/) {
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("setReadMsgDelVersion parseContentProto failed:{}", env.error().message());
    return false;
  }
  go_protos::BlockStrangerRequest req;
  if (auto st = req.Unmarshal(env->GetBody()); !st) {
    Log().Error("setReadMsgDelVersion ReadMsgDelVersion Proto failed:{}", st.error().message());
    return false;
  }
  ::utils::RunGuarded([req = std::move(req)] {
    Log().Info("setBlockStranger data: {}", req.String());
    if (auto r = api::SetBlockStranger(req); !r) {
      Log().Error("setBlockStranger imnew DelReadMsg err: {}", r.error().message());
    }
  });
  return true;
}

}  // namespace zelbsdk::module::im
