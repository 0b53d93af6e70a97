#include "zelbsdk/exp/funcs/response/response.h"

#include "utils/json_writer.h"

namespace zelbsdk::exp::funcs::response {

std::string Response::Json() const {
  ::utils::JsonWriter w;
  w.BeginObject().Key("code").Int(Code).Key("msg").String(Msg).Key("data").RawValue(DataJson).EndObject();
  return w.Take();
}

namespace {

void Write(Reply& w, unsigned status, const Response& r) {
  w.status = status;
  w.contentType = std::string(kContentType);
  w.body = r.Json();
}

}  // namespace

void Ok(Reply& w, std::string_view dataJson) {
  Write(w, kStatusOk, Response{kCodeOk, "", std::string(dataJson)});
}

void OkText(Reply& w, std::string_view text) { Ok(w, ::utils::JsonString(text)); }

void OkRecord(Reply& w, const protort::Message& record) { Ok(w, record.ToJson()); }

void Fail(Reply& w, std::string_view msg) {
  Write(w, kStatusFail, Response{kCodeFail, std::string(msg), "\"\""});
}

}  // namespace zelbsdk::exp::funcs::response
