#include "zelbim/common/message_json.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "utils/json_writer.h"

namespace zelbim::common {
namespace {

using rive2duraz::message_center::Message;
using Json = nlohmann::json;

void WriteBytes(utils::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(protort::Base64(*v));
  } else {
    w.Null();
  }
}

// The reader's failure ends the whole decode; it is kept here until then.
struct Reader {
  bool ok = true;

  const Json* Field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  void Bytes(const Json& obj, const char* key, std::optional<std::string>& out) {
    const Json* v = Field(obj, key);
    if (!v) return;
    if (!v->is_string()) {
      ok = false;
      return;
    }
    auto raw = protort::FromBase64(v->get_ref<const std::string&>());
    if (!raw) {
      ok = false;
      return;
    }
    out = std::move(*raw);
  }
  void Uint(const Json& obj, const char* key, uint64_t& out) {
    const Json* v = Field(obj, key);
    if (!v) return;
    if (!v->is_number_unsigned()) {
      ok = false;
      return;
    }
    out = v->get<uint64_t>();
  }
  void Bool(const Json& obj, const char* key, bool& out) {
    const Json* v = Field(obj, key);
    if (!v) return;
    if (!v->is_boolean()) {
      ok = false;
      return;
    }
    out = v->get<bool>();
  }
  void Text(const Json& obj, const char* key, std::string& out) {
    const Json* v = Field(obj, key);
    if (!v) return;
    if (!v->is_string()) {
      ok = false;
      return;
    }
    out = v->get<std::string>();
  }
};

}  // namespace

std::string MarshalMessageJson(const Message& m) {
  utils::JsonWriter w;
  const auto& h = m.Head;
  w.BeginObject().Key("head").BeginObject();
  WriteBytes(w, "r_id", h.RecvId);
  WriteBytes(w, "r_s_id", h.RecvSuperId);
  WriteBytes(w, "r_v_id", h.RecvVnode);
  WriteBytes(w, "s_id", h.Sender);
  WriteBytes(w, "s_s_id", h.SenderSuperId);
  WriteBytes(w, "s_v_id", h.SenderVnode);
  w.Key("a").Bool(h.Accurate);
  w.Key("onebyone").Bool(h.OneByOne);
  WriteBytes(w, "r_p_id", h.RecvProxyId);
  WriteBytes(w, "s_p_id", h.SenderProxyId);
  WriteBytes(w, "s_v_e_id", h.SearchVnodeEndId);
  // Held as a plain text locally: empty stands for no virtual node.
  WriteBytes(w, "SelfVnodeId", m.SelfVnodeId.empty() ? std::nullopt : std::optional<std::string>(m.SelfVnodeId));
  w.Key("s_m_id").String(h.SenderMachineID);
  w.Key("r_m_id").String(h.RecvMachineID);
  w.EndObject().Key("body");
  if (m.Body) {
    const auto& b = *m.Body;
    w.BeginObject();
    w.Key("m_id").Uint(b.MessageId);
    w.Key("c_time").Uint(b.CreateTime);
    w.Key("r_time").Uint(b.ReplyTime);
    WriteBytes(w, "hash", b.Hash);
    WriteBytes(w, "r_hash", b.ReplyHash);
    w.Key("s_rand").Uint(b.SendRand);
    w.Key("r_rand").Uint(b.RecvRand);
    WriteBytes(w, "content", b.Content);
    w.EndObject();
  } else {
    w.Null();
  }
  WriteBytes(w, "dp", m.DataPlus);
  w.EndObject();
  return w.Take();
}

utils::Result<Message> UnmarshalMessageJson(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrMessageJson);
  Message m;
  Reader r;
  if (const Json* h = r.Field(j, "head")) {
    if (!h->is_object()) return utils::Fail(kErrMessageJson);
    auto& head = m.Head;
    r.Bytes(*h, "r_id", head.RecvId);
    r.Bytes(*h, "r_s_id", head.RecvSuperId);
    r.Bytes(*h, "r_v_id", head.RecvVnode);
    r.Bytes(*h, "s_id", head.Sender);
    r.Bytes(*h, "s_s_id", head.SenderSuperId);
    r.Bytes(*h, "s_v_id", head.SenderVnode);
    r.Bool(*h, "a", head.Accurate);
    r.Bool(*h, "onebyone", head.OneByOne);
    r.Bytes(*h, "r_p_id", head.RecvProxyId);
    r.Bytes(*h, "s_p_id", head.SenderProxyId);
    r.Bytes(*h, "s_v_e_id", head.SearchVnodeEndId);
    std::optional<std::string> self;
    r.Bytes(*h, "SelfVnodeId", self);
    m.SelfVnodeId = self.value_or("");
    r.Text(*h, "s_m_id", head.SenderMachineID);
    r.Text(*h, "r_m_id", head.RecvMachineID);
  }
  if (const Json* b = r.Field(j, "body")) {
    if (!b->is_object()) return utils::Fail(kErrMessageJson);
    auto& body = m.Body.emplace();
    r.Uint(*b, "m_id", body.MessageId);
    r.Uint(*b, "c_time", body.CreateTime);
    r.Uint(*b, "r_time", body.ReplyTime);
    r.Bytes(*b, "hash", body.Hash);
    r.Bytes(*b, "r_hash", body.ReplyHash);
    r.Uint(*b, "s_rand", body.SendRand);
    r.Uint(*b, "r_rand", body.RecvRand);
    r.Bytes(*b, "content", body.Content);
  }
  r.Bytes(j, "dp", m.DataPlus);
  if (!r.ok) return utils::Fail(kErrMessageJson);
  return m;
}

}  // namespace zelbim::common
