#include "zelbim/chat/handler/common_data.h"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "keystore/v1/crypto/curve25519.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/clock.h"
#include "utils/json_writer.h"
#include "utils/key_locker.h"
#include "zelbim/chat/handler/reply.h"
#include "zelbim/config/config.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/tools/http_post.h"

namespace zelbim::chat::handler {
namespace {

namespace log = rive2duraz::engine;

std::string StoreKey(const go_protos::CommonData& req) { return std::string(kCommonDataKey) + req.Key; }

go_protos::RespBase Failed(uint32_t code = 500) {
  go_protos::RespBase r;
  r.Code = code;
  r.Msg = "failed";
  return r;
}

// The stored record and its bytes; none on a failed read or decode.
struct Stored {
  std::optional<std::string> bytes;
  go_protos::CommonData rec;
};
std::optional<Stored> ReadStored(imdb::db::IDB& db, const go_protos::CommonData& req) {
  auto v = db.Get(StoreKey(req));
  if (!v) return std::nullopt;
  Stored s;
  s.bytes = *v;
  if (s.bytes && !s.rec.Unmarshal(*s.bytes)) return std::nullopt;
  return s;
}

// One read-compare-write at a time per address and key.
utils::KeyLocker& RecordLocks() {
  static auto* k = new utils::KeyLocker(1000);
  return *k;
}
struct RecordLock {
  explicit RecordLock(std::string key) : key_(std::move(key)) { RecordLocks().Lock(key_); }
  ~RecordLock() { RecordLocks().UnLock(key_); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  std::string key_;
};

void WriteJson(utils::JsonWriter& w, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [k, v] : j.items()) {
        w.Key(k);
        WriteJson(w, v);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& v : j) WriteJson(w, v);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(j.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Numbers of an untyped map are doubles.
      w.Double(j.get<double>());
      break;
    default:
      w.Null();
  }
}

struct ReportCenter {
  std::mutex mu;
  std::optional<tools::CenterSettings> set;  // guarded by mu
};
ReportCenter& Center() {
  static auto* c = new ReportCenter();
  return *c;
}
tools::CenterSettings CurrentCenter() {
  auto& c = Center();
  std::lock_guard lock(c.mu);
  if (c.set) return *c.set;
  tools::CenterSettings s;
  s.host = config::Get().ZelbCenterHost;
  s.timeout = config::Get().HttpTimeout;
  return s;
}

}  // namespace

void SetReportCenter(std::optional<tools::CenterSettings> s) {
  auto& c = Center();
  std::lock_guard lock(c.mu);
  c.set = std::move(s);
}

go_protos::RespBase addCommonData(imdb::db::IDB& db, const go_protos::CommonData& req) {
  auto stored = ReadStored(db, req);
  if (!stored) return Failed();
  if (stored->rec.Version >= req.Version) {
    auto r = Failed(501);
    r.Body = stored->bytes.value_or("");
    return r;
  }
  const std::string bytes = req.Marshal();
  if (!db.Set(StoreKey(req), bytes)) return Failed();
  go_protos::RespBase r;
  r.Code = 200;
  r.Msg = "ok";
  r.Body = bytes;
  return r;
}

go_protos::RespBase findCommonData(imdb::db::IDB& db, const go_protos::CommonData& req) {
  auto v = db.Get(StoreKey(req));
  if (!v) return Failed();
  go_protos::RespBase r;
  r.Code = 200;
  r.Msg = "ok";
  r.Body = v->value_or("");
  return r;
}

go_protos::RespBase delCommonData(imdb::db::IDB& db, const go_protos::CommonData& req) {
  auto stored = ReadStored(db, req);
  if (!stored) return Failed();
  if (stored->rec.Version != req.Version) {
    auto r = Failed(501);
    r.Body = stored->bytes.value_or("");
    return r;
  }
  if (!db.Del(StoreKey(req))) return Failed();
  go_protos::RespBase r;
  r.Code = 200;
  r.Msg = "ok";
  return r;
}

void GetCommonData(Controller*, const Packet& p, Message& m) {
  if (Unproven(p, m, "CommonData")) return;
  go_protos::RespBase resp;
  resp.Code = 200;
  go_protos::CommonData req;
  const auto fail = [&](std::string msg, uint32_t code = 500) {
    resp.Code = code;
    resp.Msg = std::move(msg);
    SendReply(m, MSGID_GlobalBusiness_recv, resp);
  };
  if (auto st = req.Unmarshal(m.Body ? m.Body->GetContent() : std::string()); !st) {
    const std::string text = "CommonData Unmarshal err: " + st.error().message();
    log::Log().Error("{}", text);
    return fail(text);
  }
  if (req.Addr.empty()) {
    log::Log().Error("Addr 不得为空");
    return fail("Addr 不得为空");
  }
  if (req.Key.empty()) {
    log::Log().Error("Key 不得为空");
    return fail("Key 不得为空");
  }
  // No signature on this wire: only the owner or a cluster node.
  if (!SenderIsOrCluster(p, m, req.Addr)) {
    log::Log().Error("CommonData err: {} sender {}", kSenderRefused, SenderText(m));
    return fail(std::string(kSenderRefused));
  }
  if (req.OpType < -1 || req.OpType > 1) return fail("无效操作类型", 400);
  auto db = imdb::db::GetDB(req.Addr);
  if (!db) {
    log::Log().Error("CommonData err: {}", imdb::db::kErrNoStore.message());
    return SendReply(m, MSGID_GlobalBusiness_recv, Failed());
  }
  RecordLock lock(req.Addr + "\n" + req.Key);
  switch (req.OpType) {
    case -1:
      resp = delCommonData(*db, req);
      break;
    case 0:
      resp = findCommonData(*db, req);
      break;
    default:
      req.UpdateTime = utils::UnixSeconds(utils::RealClock());
      resp = addCommonData(*db, req);
  }
  SendReply(m, MSGID_GlobalBusiness_recv, resp);
}

std::string ReportBody(std::string_view decoded) {
  auto j = nlohmann::json::parse(decoded, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "{}";
  utils::JsonWriter w;
  WriteJson(w, j);
  return w.Take();
}

void ReportData(Controller*, const Packet&, Message& m) {
  go_protos::RespBase resp;
  resp.Code = 200;
  resp.Msg = "ok";
  const auto fail = [&](std::string msg) {
    resp.Code = 500;
    resp.Msg = std::move(msg);
    SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
  };
  go_protos::ReportData req;
  if (auto st = req.Unmarshal(m.Body ? m.Body->GetContent() : std::string()); !st) {
    log::Log().Error("ReportData param err: {}", st.error().message());
    return fail(st.error().message());
  }
  go_protos::ReportData unsigned_ = req;
  unsigned_.Sign.clear();
  const std::string key = req.EdPuk.value_or("");
  if (key.size() != 32 || !keystore::v1::crypto::Ed25519Verify(key, unsigned_.Marshal(), req.Sign)) {
    log::Log().Error("ReportData err: {}", "ReportData 参数验签错误");
    return fail("ReportData 参数验签错误");
  }
  // The key must be the reporter's: addr is what the data centre files it under.
  if (rive2duraz::nodestore::address::B58String(rive2duraz::nodestore::BuildAddr(key)) != req.Addr) {
    log::Log().Error("ReportData err: {}", kReportAddrMismatch);
    return fail(std::string(kReportAddrMismatch));
  }
  std::string path;
  if (req.MessageId == 1) path = "/report_file";
  if (req.MessageId == 2) path = "/collection";
  auto decoded = protort::FromBase64(req.Data);
  if (!decoded) {
    log::Log().Error("ReportData err: {}", "参数错误");
    return fail("参数错误");
  }
  const std::string body = ReportBody(*decoded);
  log::Log().Error("ReportData url: {}, body: {}", path, body);
  if (auto r = tools::HttpPost(CurrentCenter(), req.Addr, path, body); !r) {
    log::Log().Error("ReportData err: {}", r.error().message());
    return fail(r.error().message());
  }
  SendReply(m, MSGID_imnew_set_msg_receipt_new_recv, resp);
}

}  // namespace zelbim::chat::handler
