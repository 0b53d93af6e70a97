// How every route reads its request and judges an SDK result: the request
// as the HTTP server hands it over, `queryParamBind` (the body as one JSON
// object into the route's record) and `isok` (does a `DataInfo` result text
// carry code 200).
//
// Stateless functions; safe from any thread.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "protort/json_read.h"
#include "rive2duraz/engine/log.h"
#include "utils/error.h"

namespace zelbsdk::exp::funcs::handler {

// One HTTP request as a route sees it: the server has read the whole body.
struct Request {
  std::string method;
  std::string target;
  std::string body;
};

inline const ::utils::Error kErrReqNull{"req is null"};
inline const ::utils::Error kErrJsonEnd{"unexpected end of JSON input"};

// Parses a request body as one JSON value. Errors never quote the body.
::utils::Result<protort::Json> ParseJsonBody(std::string_view body);

// Records a route reads: wire records and the front's own records alike.
template <typename Q>
concept QueryRecord = requires(Q& q, const protort::Json& j) {
  { q.ReadJson(j, 0) } -> std::same_as<::utils::Status>;
};

// Reads the body into the record: keys without regard to letter case,
// unknown keys ignored, missing keys leaving fields empty. An empty body or
// one that is not a JSON object of the record's shape (a bare null too: it
// would pass for a request with every field empty) is an error, logged as "Error unmarshalling <description>"
// at error level; the description never carries any part of the body.
template <QueryRecord Q>
::utils::Status queryParamBind(const Request* req, Q& record) {
  if (req == nullptr) return ::utils::Fail(kErrReqNull);
  ::utils::Status st;
  if (auto j = ParseJsonBody(req->body); !j) {
    st = ::utils::Fail(j.error());
  } else if (j->is_null()) {
    st = ::utils::Fail(protort::JsonTypeError(*j, "Query"));
  } else {
    st = record.ReadJson(*j, 0);
  }
  if (!st) rive2duraz::engine::Log().Error("Error unmarshalling {}", st.error().message());
  return st;
}

// A request record that takes any JSON object and keeps nothing, for routes
// whose record is not defined yet.
struct AnyObjectQuery {
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

// Whether an SDK result text ({"code":..,"data":..}) carries code 200.
// Otherwise its data is logged at error level; text that is not such an
// object gives false.
bool isok(std::string_view result);

}  // namespace zelbsdk::exp::funcs::handler
