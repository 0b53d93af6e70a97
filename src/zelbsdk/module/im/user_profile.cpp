#include "zelbsdk/module/im/user_profile.h"

#include <iostream>
#include <source_location>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/clock.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelbim/chat/api/api.h"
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
using rive2duraz::nodestore::address::B58String;
namespace api = ::zelbim::chat::api;
using internal::CPukBytes;
using internal::Emergency;
using internal::WithBody;

// Steps 1 and 2 of an upload.
std::optional<go_protos::GroupBufMsg> UploadEnvelope(int64_t version, std::string_view content) {
  if (content.empty()) {
    Log().Info("UpdateUserInfo params error: {}, {}", version, content);
    return std::nullopt;
  }
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("GetGroupPasswd parseContentProto failed:{}", env.error().message());
    return std::nullopt;
  }
  return std::move(*env);
}

zelbim::bean::UserMessage ProfileRecord(int64_t version, const go_protos::GroupBufMsg& env) {
  zelbim::bean::UserMessage m;
  m.Version = static_cast<uint64_t>(version + 1);
  m.Content = env.GetBody();
  m.Time = static_cast<uint64_t>(::utils::UnixSeconds(utils::NetworkClock()));
  m.ClientTime = utils::GetClientTime();
  return m;
}

// Step 5: the upload task; own: the reconnect on a failure.
void StartUpload(zelbim::bean::UserMessage m, int64_t version, std::string content, bool own) {
  ::utils::RunGuarded([m = std::move(m), version, content = std::move(content), own] {
    auto st = api::UpdateUserinfo(m);
    if (!st && own) internal::ReconnectIfOffline();
    utils::P2PMessage rec;
    rec.Id = version + 1;
    rec.Type = config::MsgTypeUpdateUserInfo;
    rec.From = B58String(own ? m.To : m.From);
    rec.To = B58String(m.To);
    rec.Reach = st ? "true" : "false";
    rec.EDPuk = ::utils::HexEncode(m.EDPuk);
    rec.CurPuk = ::utils::HexEncode(m.CurPuk);
    rec.Message = content;
    rec.Time = static_cast<int64_t>(m.Time);
    rec.Protobuf = true;
    internal::QueueResult(rec.Json());
  });
}

bool UploadFromNode(int64_t version, std::string_view content, const GroupNode& node, bool own) {
  auto env = UploadEnvelope(version, content);
  if (!env) return false;
  auto id = node.Identity();
  if (!id) {
    Log().Error("{}", id.error().message());
    return false;
  }
  auto m = ProfileRecord(version, *env);
  if (!own) m.From = id->Id;
  m.To = id->Id;
  m.EDPuk = id->EPuk;
  m.CurPuk = CPukBytes(*id);
  if (own && env->Ext) {
    auto ext = std::make_shared<go_protos::Extend>();
    ext->BackupType = env->Ext->BackupType;
    m.Ext = std::move(ext);
  }
  auto sig = node.Sign(m.SignProto());
  if (!sig) {
    Log().Error("{}", sig.error().message());
    return false;
  }
  m.Sign = std::move(*sig);
  StartUpload(std::move(m), version, std::string(content), own);
  return true;
}

}  // namespace

bool updateUserInfo(int64_t version, std::string_view content, const GroupNode& own) {
  return UploadFromNode(version, content, own, true);
}

bool updateUserInfoWithApi(int64_t version, std::string_view content, const GroupNode& info) {
  return UploadFromNode(version, content, info, false);
}

bool updateUserInfoWithApi2(int64_t version, std::string_view content, std::string_view NodeId,
                            const go_protos::UserInfoMsg& info, std::string_view pri) {
  auto env = UploadEnvelope(version, content);
  if (!env) return false;
  auto cur = internal::DecodeHex(info.PubKey);
  auto ed = cur ? internal::DecodeHex(info.PubCurve) : ::utils::Result<std::string>();
  auto key = ed && cur ? internal::DecodeHex(pri) : ::utils::Result<std::string>();
  if (!cur || !ed || !key || key->size() != 64) return false;
  auto m = ProfileRecord(version, *env);
  m.From = ::keystore::adapter::base58::Decode(NodeId);
  m.To = m.From;
  m.EDPuk = std::move(*ed);
  m.CurPuk = std::move(*cur);
  m.Sign = crypt::Sign(*key, m.SignProto());
  StartUpload(std::move(m), version, std::string(content), false);
  return true;
}

bool getUserinfoWithApi(std::string_view addrNet, std::string_view content) {
  Log().Info("getUserinfo addrNet:{} content {} bytes", addrNet, content.size());
  if (addrNet.empty() || content.empty()) {
    Log().Error("GetUserinfo params error");
    std::cerr << "GetUserinfo params error" << std::endl;
    return false;
  }
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("GetGroupPasswd parseContentProto failed:{}", env.error().message());
    std::cerr << "GetGroupPasswd parseContentProto failed: " << env.error().message() << std::endl;
    return false;
  }
  const std::string addr = ::keystore::adapter::base58::Decode(addrNet);
  if (addr.empty()) {
    Log().Error("invalied id: {}", addrNet);
    return false;
  }
  ::utils::RunGuarded([addr, addrNet = std::string(addrNet), content = std::string(content), env = std::move(*env)] {
    utils::P2PMessage rec;
    rec.Type = config::MsgTypeGetUserInfo;
    rec.From = config::ImNodeID;
    rec.To = addrNet;
    rec.Message = content;
    rec.Time = ::utils::UnixSeconds(::utils::RealClock());
    rec.Protobuf = true;
    auto r = api::GetUserInfoRemote(addr);
    if (!r) {
      Emergency(fmt::format("get userinfo error222222: {}", r.error().message()));
      rec.Reach = "false";  // a failed fetch is not "no profile"
    } else if (!r->has_value()) {
      Emergency("get userinfo empty");
    } else if ((*r)->Sign.empty() || (*r)->EDPuk.empty()) {
      Emergency("get userinfo sign is empty");
      rec.Reach = "false";
    } else if (auto profile = VerifiedProfile(**r, addr); !profile) {
      Emergency(fmt::format("get userinfo not signed by {}", addrNet));
      rec.Reach = "false";
    } else {
      rec.Reach = "true";
      rec.Id = static_cast<int64_t>(profile->Version);
      rec.EDPuk = ::utils::HexEncode(profile->EDPuk);
      rec.CurPuk = ::utils::HexEncode(profile->CurPuk);
      rec.Time = static_cast<int64_t>(profile->Time);
      rec.Message = WithBody(env, profile->Content);
    }
    internal::QueueResult(rec.Json());
  });
  return true;
}

bool getNodeBindDomainWithApi(std::string_view content, std::string_view nodeAddr, int64_t version,
                              const GroupNode& info) {
  auto env = utils::ParseContentProto(content);
  if (!env) {
    Log().Error("getNodeBindDomain parseContentProto failed:{}", env.error().message());
    return false;
  }
  auto id = info.Identity();
  if (!id) {
    Log().Error("{}", id.error().message());
    return false;
  }
  const std::string addr = ::keystore::adapter::base58::Decode(nodeAddr);
  ::utils::RunGuarded([addr, nodeAddr = std::string(nodeAddr), version, content = std::string(content),
                       env = std::move(*env), self = B58String(id->Id)] {
    go_protos::BindDomainReq req;
    req.NodeId = nodeAddr;
    req.Version = version;
    auto resp = api::FindDomain(req, addr);
    utils::P2PMessage rec;
    rec.Type = config::MsgTypeGetBindDomain;
    rec.From = self;
    rec.To = self;
    rec.Message = content;
    rec.Protobuf = true;
    if (resp.Body) {
      rec.Message = WithBody(env, *resp.Body);
    } else {
      Log().Error("getNodeBindDomain body emty");
    }
    rec.Reach = resp.Code == 0 || resp.Code == 200 ? "true" : "false";
    internal::QueueResult(rec.Json());
  });
  return true;
}

}  // namespace zelbsdk::module::im
