/*
 * Turns the SDK's records into JSON text and back. Writing goes through the shared `JsonWriter` in
 * a fixed key order; reading starts in `ParseObject`, which turns parser exceptions and non-object
 * values into an error text, and then reads the members one at a time with a type check. A
 * signature is made and checked over text rebuilt from the fields by `SigningJson`, so a change of
 * key order or escaping in `WriteJson` would make existing signatures fail.
 */
#include "zelbsdk/utils/p2p_message.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "protort/forms.h"
#include "protort/json_read.h"

namespace zelbsdk::utils {

namespace {

using protort::Json;
using protort::JsonKeyIs;

// A view need not end in a zero byte, so each length is passed as the precision of its "%.*s".
void StdLog(std::string_view what, std::string_view err) {
  std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(err.size()),
               err.data());
}

std::optional<Json> ParseObject(std::string_view text, std::string* err) {
  try {
    Json j = Json::parse(text);
    // Valid JSON of another kind is refused here: "[1]" gives "json: cannot unmarshal array into a
    // record".
    if (!j.is_object()) {
      *err = "json: cannot unmarshal " + std::string(j.type_name()) + " into a record";
      return std::nullopt;
    }
    return j;
  } catch (const Json::exception& e) {
    *err = e.what();
    return std::nullopt;
  }
}

}  // namespace

void P2PMessage::WriteJson(::utils::JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").Int(Id);
  w.Key("type").Int(Type);
  w.Key("from").String(From);
  w.Key("to").String(To);
  w.Key("reach").String(Reach);
  w.Key("edpuk").String(EDPuk);
  w.Key("curpuk").String(CurPuk);
  w.Key("sign").String(Sign);
  w.Key("message").String(Message);
  w.Key("time").Int(Time);
  w.Key("protobuf").Bool(Protobuf);
  w.Key("groupId").String(GroupId);
  w.EndObject();
}

std::string P2PMessage::Json() const {
  ::utils::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

std::string P2PMessage::SigningJson() const {
  // Clears the signature in a copy, so the caller's record keeps its own and can still be compared
  // with it.
  P2PMessage unsigned_copy = *this;
  unsigned_copy.Sign.clear();
  return unsigned_copy.Json();
}

std::optional<P2PMessage> ParseP2PMessage(std::string_view bytes) {
  P2PMessage m;
  std::string err;
  auto j = ParseObject(bytes, &err);
  if (!j) {
    StdLog("ParseP2PMessage:", err);
    return std::nullopt;
  }
  struct Field {
    std::string_view name;
    std::string* text = nullptr;
    int64_t* number = nullptr;
    bool* flag = nullptr;
  };
  // Each row sets just one pointer, and that choice picks the `JsonRead` overload. The pointers
  // lead into `m`, so reading a member fills the record directly.
  const Field fields[] = {
      {"id", nullptr, &m.Id},         {"type", nullptr, &m.Type},       {"from", &m.From},
      {"to", &m.To},                  {"reach", &m.Reach},              {"edpuk", &m.EDPuk},
      {"curpuk", &m.CurPuk},          {"sign", &m.Sign},                {"message", &m.Message},
      {"time", nullptr, &m.Time},     {"protobuf", nullptr, nullptr, &m.Protobuf},
      {"groupId", &m.GroupId},
  };
  // Keys that differ only in case, such as "id" and "ID", are separate members that write the same
  // field; the later one in iteration order wins.
  for (const auto& [key, value] : j->items()) {
    for (const Field& f : fields) {
      if (!JsonKeyIs(key, f.name)) continue;
      if (value.is_null()) break;
      ::utils::Status st;
      const std::string where = "P2PMessage." + std::string(f.name);
      if (f.text) st = protort::JsonRead(value, *f.text, where);
      if (f.number) st = protort::JsonRead(value, *f.number, where);
      if (f.flag) st = protort::JsonRead(value, *f.flag, where);
      if (!st) {
        StdLog("ParseP2PMessage:", st.error().message());
        return std::nullopt;
      }
      break;
    }
  }
  return m;
}

std::string CHMsg::Json() const {
  ::utils::JsonWriter w;
  w.BeginObject();
  w.Key("Type").Int(Type);
  // Base64 keeps bytes that are not valid UTF-8, which a plain JSON string would not carry
  // unchanged.
  w.Key("Msg").String(protort::Base64(Msg));
  w.Key("MsgType").Int(MsgType);
  w.EndObject();
  return w.Take();
}

CHMsg NewChMsg(int64_t type, std::string msg) { return CHMsg{type, std::move(msg), 0}; }

CHMsg NewChMsgWithMsgType(int64_t type, std::string msg, int64_t msgType) {
  return CHMsg{type, std::move(msg), msgType};
}

std::optional<CHMsg> ParseCHMsg(std::string_view text) {
  CHMsg c;
  std::string err;
  auto j = ParseObject(text, &err);
  if (!j) return std::nullopt;
  for (const auto& [key, value] : j->items()) {
    ::utils::Status st;
    if (value.is_null()) continue;
    // The three names differ, so at most one read runs for a member and `st` holds its outcome.
    if (JsonKeyIs(key, "Type")) st = protort::JsonRead(value, c.Type, "CHMsg.Type");
    if (JsonKeyIs(key, "Msg")) st = protort::JsonReadBytes(value, c.Msg, "CHMsg.Msg");
    if (JsonKeyIs(key, "MsgType")) st = protort::JsonRead(value, c.MsgType, "CHMsg.MsgType");
    if (!st) return std::nullopt;
  }
  return c;
}

std::string DataInfo::Json() const {
  ::utils::JsonWriter w;
  // `RawValue` puts the text in as it stands, so `DataJson` must already be valid JSON.
  w.BeginObject().Key("code").Int(Code).Key("data").RawValue(DataJson).EndObject();
  return w.Take();
}

// `JsonString` adds the quotes and escapes, so fail becomes "fail" inside the result; `OutJson`
// skips that step.
std::string Out(int64_t code, std::string_view text) { return DataInfo{code, ::utils::JsonString(text)}.Json(); }

std::string OutJson(int64_t code, std::string_view dataJson) { return DataInfo{code, std::string(dataJson)}.Json(); }

}  // namespace zelbsdk::utils
