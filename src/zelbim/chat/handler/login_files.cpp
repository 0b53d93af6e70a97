#include "zelbim/chat/handler/login_files.h"

#include <string>
#include <vector>

#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/task_pool.h"
#include "zelbim/bean/envelopes.h"
#include "zelbim/bean/machine.h"
#include "zelbim/bean/user_message.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/imdb/db/cloud.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/imdb/db/push_notice.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::chat::handler {
namespace {

namespace log = rive2duraz::engine;

void Answer(const Message& m, uint32_t code, std::string_view msg = {}, std::optional<std::string> body = {}) {
  go_protos::RespBase r;
  r.Code = code;
  r.Msg = std::string(msg);
  r.Body = std::move(body);
  SendReply(m, MSGID_imnew_get_addr_data_recv, r);
}

}  // namespace

void ScanLogin(Controller*, const Packet&, Message& m) {
  const std::string content(ContentOf(m).value_or(""));
  // A replayed login is refused, not passed as done.
  if (imdb::IsDelMsgAndStore(content)) return Answer(m, 400, kScanReplay);
  auto parsed = bean::ParseNewUserMessageBase(std::string_view(content));
  const auto& base = parsed.base;
  if (!parsed.err) {
    tools::Info("{}:{}", kScanUndecodable, parsed.err.error().message());
    return Answer(m, 500, kScanUndecodable);
  }
  const std::string from = base.From.value_or("");
  tools::Info("扫码登录消息:{} {}", rive2duraz::nodestore::address::B58String(from), base.Version);
  const std::string key = base.EDPuk.value_or("");
  const bool signedOk = key.size() == 32 &&
                        keystore::v1::crypto::Ed25519Verify(key, base.Body.value_or(""), base.Sign.value_or("")) &&
                        rive2duraz::nodestore::BuildAddr(key) == from;
  if (!signedOk) {
    tools::Info("{}", kScanBadSign);
    return Answer(m, 500, kScanBadSign);
  }
  tools::Info("签名验证成功");
  auto db = imdb::db::GetDB(rive2duraz::nodestore::address::B58String(from));
  if (!db) return Answer(m, 500);
  go_protos::ScanLogin scan;
  (void)scan.Unmarshal(base.Body.value_or(""));  // fields read so far are kept
  // The message stored for the user must decode and be the signer's own:
  // checked before the code is spent, which a refused login leaves unused.
  auto msg = bean::ParseUserMessage(scan.RawContent);
  if (!msg) {
    tools::Info("扫码登录 ScanLogin add msg 失败:{}", msg.error().message());
    return Answer(m, 500);
  }
  if (!msg->Verify_UserMsg() || msg->From != from || msg->GetFromAddr() != from) {
    tools::Info("{}", kScanBadSign);
    return Answer(m, 500, kScanBadSign);
  }
  const std::string qr = scan.Qr.value_or("");
  auto member = db->SIsMember(kUsedQrKey, qr);
  if (!member) return Answer(m, 500);
  if (*member != 0) return Answer(m, 400, kQrUsed);
  const std::vector<std::string> add{qr};
  if (auto st = db->SAdd(kUsedQrKey, add); !st) {
    tools::Info("扫码登录 ScanLogin 失败:{}", st.error().message());
    return Answer(m, 500);
  }
  if (auto idx = imdb::SaveUserMsgNew(*db, *msg); !idx) {
    tools::Info("扫码登录 ScanLogin add msg 失败:{}", idx.error().message());
    return Answer(m, 500);
  }
  Answer(m, 0);
}

void ClearLoginInfo(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "ClearLoginInfo")) return;
  const std::string content(ContentOf(m).value_or(""));
  const auto dash = content.find('-');
  if (dash == std::string::npos) return Answer(m, 500, kNoMachine);
  const std::string addr = content.substr(0, dash);
  const auto end = content.find('-', dash + 1);
  const std::string machine = content.substr(dash + 1, end == std::string::npos ? end : end - dash - 1);
  // No signature: only the user named or a cluster node clears a login.
  if (!SenderIsOrCluster(p, m, addr)) {
    log::Log().Error("ClearLoginInfo err: {} sender {}", kSenderRefused, SenderText(m));
    return Answer(m, 500, kSenderRefused);
  }
  bean::PushMsg notice;
  notice.Addr = addr;
  notice.MachineId = machine;
  imdb::db::PushClearLoginMsg(notice);
  Answer(m, 0);
}

void ReqClientInfoes(Controller*, const Packet&, Message& m) { Answer(m, 0, {}, std::string("[]")); }

void UpdateDelFile(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "UpdateDelFile")) return;
  if (!ProvenClusterNode(p, m)) return Answer(m, 500, kClusterOnly);
  const std::string content(ContentOf(m).value_or(""));
  go_protos::DelFileMsg req;
  if (auto st = req.Unmarshal(content); !st) {
    return Answer(m, 500, "UpdateDelFile 参数解析err: " + st.error().message());
  }
  uint32_t code = 0;
  auto db = imdb::db::GetDB(imdb::kAllNodesDB);
  auto st = db ? db->HSet(kDelFileKey, req.FileHash, content) : utils::Result<int64_t>(utils::Fail(imdb::db::kErrNoStore));
  if (!st) {
    code = 500;
    log::Log().Error("更新删除文件错误 hash {} {}", req.FileHash, st.error().message());
  }
  Answer(m, code, "ok");
}

void RemoveDelFile(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "RemoveDelFile")) return;
  if (!ProvenClusterNode(p, m)) return Answer(m, 500, kClusterOnly);
  go_protos::DelFileMsg req;
  if (auto st = req.Unmarshal(ContentOf(m).value_or("")); !st) {
    return Answer(m, 500, "RemoveDelFile 参数解析err: " + st.error().message());
  }
  auto db = imdb::db::GetDB(imdb::kAllNodesDB);
  if (!db) {
    log::Log().Error("移除删除文件错误 hash {} {}", req.FileHash, imdb::db::kErrNoStore.message());
    return Answer(m, 500);
  }
  // The stored entry says what the cloud deletes; the request only names it.
  auto stored = db->HGet(kDelFileKey, req.FileHash);
  const std::vector<std::string> fields{req.FileHash};
  auto removed = stored ? db->HDel(kDelFileKey, fields) : utils::Result<int64_t>(utils::Fail(stored.error()));
  if (!removed) {
    log::Log().Error("移除删除文件错误 hash {} {}", req.FileHash, removed.error().message());
    return Answer(m, 500);
  }
  go_protos::DelFileMsg entry;
  if (*removed > 0 && *stored && entry.Unmarshal(**stored)) {
    utils::RunGuarded([body = entry.CloudBody] { imdb::db::sendCloudDelFileByHash("remoteFileCollection", body); });
  }
  Answer(m, 0);
}

}  // namespace zelbim::chat::handler
