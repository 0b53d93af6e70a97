// The one reply shape of the local HTTP interface, `Response`
// {"code","msg","data"}, and its two writers: `Ok` (status 200) and `Fail`
// (status 400). Replies are collected in a `Reply` that the HTTP server sends.
//
// Plain values and stateless functions: safe from any thread, one Reply per
// request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protort/message.h"

namespace zelbsdk::exp::funcs::response {

// Every reply of the interface is labelled so; clients read it as text.
inline constexpr std::string_view kContentType = "text/plain; charset=utf-8";

inline constexpr int64_t kCodeOk = 200;
inline constexpr int64_t kCodeFail = 500;
inline constexpr unsigned kStatusOk = 200;
inline constexpr unsigned kStatusFail = 400;

// What a route hands back to the HTTP server.
struct Reply {
  unsigned status = kStatusOk;
  std::string contentType{kContentType};
  std::string body;
};

struct Response {
  int64_t Code = 0;
  std::string Msg;
  // "data" as an encoded JSON value; the empty text by default.
  std::string DataJson = "\"\"";

  std::string Json() const;
};

// {code 200, msg "", data} with status 200; dataJson is an encoded JSON value.
void Ok(Reply& w, std::string_view dataJson);
// The same with a text as data.
void OkText(Reply& w, std::string_view text);
// The same with a record's JSON form as data.
void OkRecord(Reply& w, const protort::Message& record);
// {code 500, msg, data ""} with status 400.
void Fail(Reply& w, std::string_view msg);

}  // namespace zelbsdk::exp::funcs::response
