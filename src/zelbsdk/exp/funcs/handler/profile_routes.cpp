#include <charconv>
#include <string>
#include <vector>

#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbsdk/exp/funcs/handler/caller_keys.h"
#include "zelbsdk/exp/funcs/handler/chamber_cipher.h"
#include "zelbsdk/exp/funcs/handler/internal/chamber_build.h"
#include "zelbsdk/exp/funcs/handler/collect.h"
#include "zelbsdk/exp/funcs/handler/internal/read_query.h"
#include "zelbsdk/exp/funcs/handler/message_routes.h"
#include "zelbsdk/exp/funcs/handler/result_chan.h"
#include "zelbsdk/exp/funcs/handler/route_queries.h"
#include "zelbsdk/exp/funcs/handler/route_services.h"
#include "zelbsdk/exp/funcs/handler/routes.h"
#include "zelbsdk/module/im/address_book.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/module/im/user_profile.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

namespace im = ::zelbsdk::module::im;
using internal::FirstLast8;
using internal::NewRecordId;

// A decimal signed 64-bit integer, sign allowed, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string BytesHash(std::string_view bytes) { return utils::Hash(protort::Base64(bytes)); }

// The chamber list of a request, built for sending; the error is the reply.
struct BuiltChambers {
  go_proto::ChamberDataList list;
  std::string error;
};

BuiltChambers BuildChambers(const SetNewChamberDataQuery& q, const std::string& priKey, int64_t nowMs) {
  BuiltChambers out;
  const ChamberListQuery& data = *q.Data;
  std::string bid = data.List.front().Body->Block->BId;
  if (bid.empty()) bid = NewRecordId();
  const std::string key = FirstLast8(utils::Hash(BytesHash(priKey) + q.NodeID));
  const std::string now = std::to_string(nowMs);
  std::string noticesID;
  for (const ChamberItemQuery& item : data.List) {
    const bool hasPwd = !item.Pwd.empty();
    const std::string& secret = hasPwd ? item.Pwd : item.OldPwd;
    auto aesKey = AesEncryptCtr(secret, key);
    if (!aesKey) {
      out.error = aesKey.error().message();
      return out;
    }
    const std::string pwd = hasPwd ? utils::Hash(item.Pwd) : std::string();
    const std::string walletKey = FirstLast8(utils::Hash(secret + q.NodeID));
    auto walletPwd = AesEncryptCtr(priKey, walletKey);
    if (!walletPwd) {
      out.error = walletPwd.error().message();
      return out;
    }
    const std::string oldPwd = item.OldPwd.empty() ? std::string() : utils::Hash(item.OldPwd);

    const ChamberBodyQuery& body = *item.Body;
    go_proto::P2PBlockItemInfo built;
    internal::BuildChamberNotices(body, bid, now, noticesID, built);
    const auto& config = *body.Config;
    const auto& blockIn = *body.Block;
    auto& block = built.Block.Emplace();
    block.BId = bid;
    block.BName = blockIn.BName;
    block.CPfp = blockIn.CPfp;
    block.CPfpUrl = blockIn.CPfpUrl;
    block.UApplyCount = blockIn.UApplyCount;
    block.BState = blockIn.BState;
    block.BClrPwd = *aesKey;
    block.BLoginPwd = pwd;
    block.BWalletPwd = *walletPwd;
    block.CreatedTime = block.UpdatedTime = now;
    block.BOldPwd = oldPwd;
    internal::BuildChamberConfig(config, bid, now, built);

    go_proto::ChamberData chamber;
    chamber.Id = bid;
    chamber.Pwd = pwd;
    chamber.Version = item.Version;
    chamber.Body = built.Marshal();
    chamber.OldPwd = oldPwd;
    chamber.NodeId = q.NodeID;
    out.list.List.push_back(std::move(chamber));
  }
  out.list.Version = data.Version;
  out.list.RawContent = out.list.List.back().Marshal();
  return out;
}

}  // namespace

void GetLocalInfo(const Request& req, response::Reply& w) {
  NodeQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  const RouteServices s = GetRouteServices();
  HeldNode node = s.FindNode(q.NodeID);
  if (!node) return response::Fail(w, kMsgNodeInfoEmpty);
  auto mnemonic = s.ExportMnemonic ? s.ExportMnemonic(*node) : std::nullopt;
  auto id = node->Identity();
  if (!mnemonic || !id) return response::Fail(w, kMsgExportMnemonicFail);
  ::utils::JsonWriter out;
  out.BeginObject();
  auto put = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) out.Key(k).String(v);
  };
  put("addr", rive2duraz::nodestore::address::B58String(id->Id));
  put("mnemonic", *mnemonic);
  put("puk_key", ::utils::HexEncode(id->EPuk));
  put("curPuk", ::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(id->CPuk.data()), id->CPuk.size())));
  out.EndObject();
  response::Ok(w, out.Take());
}

void SetBlockStrangerHandler(const Request& req, response::Reply& w) {
  go_protos::BlockStrangerRequest q;
  if (!internal::ReadQuery(req, w, q)) return;
  HeldNode node = GetRouteServices().FindNode(q.From);
  if (!node) return response::Fail(w, kMsgNodeInfoEmpty);
  go_protos::GroupBufMsg env;
  env.Hash = go_protos::NewUuidText();
  env.Body = q.Marshal();
  auto content = EncodeContent(env);
  if (!content || !im::setBlockStrangerWithApi(*content, node)) return response::Fail(w, kMsgFaild);
  response::OkText(w, "OK");
}

void AddFriendHandler(const Request& req, response::Reply& w) {
  AddFriendQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (!CallerKeysMatch({q.NodeID, q.PriKey, q.PubKey, q.ChangePri, q.CurPub})) {
    return response::Fail(w, kMsgInvalidQuery);
  }
  const go_protos::AddFriendMsg data = q.Data ? *q.Data : go_protos::AddFriendMsg();
  const int64_t now = GetRouteServices().NowMillis() / 1000;
  AwaitResult(w, "11", data.Marshal(), [&](const std::string& content) {
    return im::sendMsgWithApi2(now, q.NodeID, data.CId, q.ToPuk, content, q.PubKey, q.CurPub, q.PriKey, q.ChangePri,
                               0, false);
  });
}

void UpdateUserInfoHandler(const Request& req, response::Reply& w) {
  UpdateUserInfoQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  const go_protos::UserInfoMsg data = q.Data ? *q.Data : go_protos::UserInfoMsg();
  // The profile names the Ed25519 key the upload is signed under.
  if (!CallerKeysMatch({q.NodeID, q.PriKey, data.PubCurve, {}, {}})) return response::Fail(w, kMsgInvalidQuery);
  auto version = ParseInt64(data.Version);
  if (!version) return response::Fail(w, kMsgFaild);
  AwaitResult(w, "21", data.Marshal(), [&](const std::string& content) {
    return im::updateUserInfoWithApi2(*version, content, q.NodeID, data, q.PriKey);
  });
}

void GetUserinfoHandler(const Request& req, response::Reply& w) {
  GetUserinfoQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  const std::string hash = go_protos::NewUuidText();
  rive2duraz::engine::Log().Info("get user info hash: {}", hash);
  AwaitResultWithId(w, hash, "21", std::nullopt,
                    [&](const std::string& content) { return im::getUserinfoWithApi(q.AddrNet, content); });
}

void SetNewChamberDataHandler(const Request& req, response::Reply& w) {
  SetNewChamberDataQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (!CallerKeysMatch({q.NodeID, q.PriKey, q.PubKey, q.ChangePri, q.CurPub}) || !q.Data || q.Data->List.empty()) {
    return response::Fail(w, kMsgInvalidQuery);
  }
  for (const auto& item : q.Data->List) {
    if ((item.Pwd.empty() && item.OldPwd.empty()) || !item.Body || !item.Body->Block || !item.Body->Config) {
      return response::Fail(w, kMsgInvalidQuery);
    }
  }
  auto priKey = ::utils::HexDecode(q.PriKey);
  if (!priKey) return response::Fail(w, kMsgInvalidQuery);
  BuiltChambers built = BuildChambers(q, *priKey, GetRouteServices().NowMillis());
  if (!built.error.empty()) return response::Fail(w, built.error);
  AwaitResult(w, "71", built.list.Marshal(), [&](const std::string& content) {
    return im::SetChamberDataWithApi2(q.NodeID, q.PubKey, q.CurPub, q.PriKey, content);
  });
}

void GetNodeBindDomainHandler(const Request& req, response::Reply& w) {
  GetNodeBindDomainQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  HeldNode node = GetRouteServices().FindNode(q.Id);
  if (!node) return response::Fail(w, kMsgNodeInfoEmpty);
  AwaitResult(w, "1047", std::nullopt, [&](const std::string& content) {
    return im::getNodeBindDomainWithApi(content, q.Id, static_cast<int64_t>(q.Version), *node);
  });
}

void PassFriendRecv(const Request& req, response::Reply& w) {
  PassFriendRecvQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (!q.From || !q.To || !CallerKeysMatch({q.From->CId, q.PriKey, q.From->CPubKey, {}, {}})) {
    return response::Fail(w, kMsgInvalidQuery);
  }
  const RouteServices s = GetRouteServices();
  if (!s.MessageDataRecvWithApi2) return response::Fail(w, kMsgNotAvailable);
  const std::string now = std::to_string(s.NowMillis());
  q.To->CreatedTime = q.To->UpdatedTime = now;
  q.From->UpdatedTime = now;
  go_proto::P2PSyncFriendInfo pair;
  pair.To = *q.To;
  pair.From = *q.From;
  const go_proto::P2PAddressData in = q.Data ? *q.Data : go_proto::P2PAddressData();
  go_proto::P2PAddressData addr;
  addr.Type = in.Type;
  addr.InnerKey = FormatAddr(q.To->CId, q.From->CId);
  addr.Content = pair.Marshal();
  addr.Version = in.Version;
  addr.OpType = in.OpType;
  addr.TagType = in.TagType;
  addr.IsAsync = in.IsAsync;
  go_protos::MessageDataRecv recv;
  recv.Cmd = 2;
  auto& upload = recv.ToBeUploadDataList.emplace_back();
  upload.Cmd = q.Cmd;
  upload.Body = addr.Marshal();
  upload.From = q.From->CId;
  upload.To = q.To->CId;
  AwaitResult(w, "81", recv.Marshal(), [&](const std::string& content) {
    return s.MessageDataRecvWithApi2(content, *q.From, *q.To, q.PriKey);
  });
}

void UpdateFriendInfo(const Request& req, response::Reply& w) {
  UpdateFriendInfoQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (!q.From || !q.To) return response::Fail(w, kMsgInvalidQuery);
  HeldNode node = GetRouteServices().FindNode(q.From->CId);
  if (!node) return response::Fail(w, kMsgNodeInfoEmpty);
  if (q.Cmd != "1004" && q.Cmd != "1007") return response::Fail(w, kMsgInvalidQuery);
  go_proto::P2PSyncFriendInfo pair;
  pair.To = *q.To;
  pair.From = *q.From;
  const std::string content = pair.Marshal();
  const std::string inner = FormatAddr(q.From->CId, q.To->CId);
  go_proto::P2PAddressDataList list = q.Data ? *q.Data : go_proto::P2PAddressDataList();
  for (auto& item : list.List) {
    item.InnerKey = inner;
    item.Content = content;
  }
  AwaitResult(w, q.Cmd, list.Marshal(),
              [&](const std::string& env) { return im::DoNewAddrDataWithApi(env, node); });
}

void UpdateLoginAddressData(const Request& req, response::Reply& w) {
  UpdateLoginAddressDataQuery q;
  if (!internal::ReadQuery(req, w, q)) return;
  if (q.Cmd != "1016" && q.Cmd != "1021") return response::Fail(w, kMsgInvalidQuery);
  HeldNode node = GetRouteServices().FindNode(q.NodeID);
  if (!node) return response::Fail(w, kMsgNodeInfoEmpty);
  const auto list = LoginAddressList(q.Data ? *q.Data : LoginAddressListQuery());
  if (!list) return response::Fail(w, kMsgInvalidQuery);
  AwaitResult(w, q.Cmd, list->Marshal(),
              [&](const std::string& env) { return im::DoNewAddrDataWithApi(env, node); });
}

}  // namespace zelbsdk::exp::funcs::handler
