#include "zelbim/tools/http_post.h"

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/http_client.h"

namespace zelbim::tools {

utils::Result<std::string> HttpPost(const CenterSettings& settings, std::string_view addr, std::string_view path,
                                    std::string_view json_body) {
  const std::string timestamp = std::to_string(utils::UnixSeconds(*settings.clock));
  const std::string sign = utils::HexEncode(std::string(addr) + "_" + timestamp);
  const std::string url = settings.host + std::string(path);
  rive2duraz::engine::Log().Error("ReportData url: {}, body: {}", url, json_body);

  utils::HttpRequest req;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"addr", std::string(addr)},
                 {"timestamp", timestamp},
                 {"sign", sign}};
  req.body = std::string(json_body);
  req.timeout = settings.timeout;
  auto resp = utils::HttpDo(req);
  if (!resp) return utils::Fail(resp.error());
  if (resp->status >= 400) return utils::Fail(fmt::format("response errCode: {}, errMsg: <nil>", resp->reason));
  return std::move(resp->body);
}

}  // namespace zelbim::tools
