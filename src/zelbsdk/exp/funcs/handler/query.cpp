#include "zelbsdk/exp/funcs/handler/query.h"

namespace zelbsdk::exp::funcs::handler {

::utils::Result<protort::Json> ParseJsonBody(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i == body.size()) return ::utils::Fail(kErrJsonEnd);
  protort::Json j = protort::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return ::utils::Fail(protort::kErrJsonSyntax);
  return j;
}

::utils::Status AnyObjectQuery::ReadJson(const protort::Json& j, int) {
  if (!j.is_object()) return ::utils::Fail(protort::JsonTypeError(j, "Query"));
  return {};
}

bool isok(std::string_view result) {
  int64_t code = 0;
  std::string data;
  protort::Json j = protort::Json::parse(result, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded() && j.is_object()) {
    for (const auto& item : j.items()) {
      const auto& v = item.value();
      if (protort::JsonKeyIs(item.key(), "code") && v.is_number_integer()) code = v.get<int64_t>();
      if (protort::JsonKeyIs(item.key(), "data")) data = v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, protort::Json::error_handler_t::replace);
    }
  }
  if (code == 200) return true;
  rive2duraz::engine::Log().Error("{}", data);
  return false;
}

}  // namespace zelbsdk::exp::funcs::handler
