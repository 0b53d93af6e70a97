/*
 * Turns a notice into JSON and hands it to one blocking HTTP post; PushMsg and PushClearLoginMsg
 * differ just in the URL they give to Post. Post drops the returned status, so callers get no sign
 * of a failed delivery and the log is the place to look.
 */
#include "zelbim/imdb/db/push_notice.h"

#include <string>

#include "rive2duraz/engine/log.h"
#include "utils/http_client.h"
#include "zelbim/config/config.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::imdb::db {

namespace log = rive2duraz::engine;

int HttpClient(std::string_view data, std::string_view url, std::chrono::milliseconds timeout) {
  utils::HttpRequest req;
  req.url = std::string(url);
  req.headers = {{"Content-Type", "application/json;charset=utf-8"}};
  req.body = std::string(data);
  req.timeout = timeout;
  req.read_body = false;
  if (auto st = utils::CheckHttpRequest(req); !st) {
    log::Log().Error("post push server error:{}", st.error().message());
    // A server may answer 500 as well, so the number alone does not tell a local failure from a
    // remote one; the log line does.
    return 500;
  }
  auto resp = utils::HttpDo(req);
  if (!resp) {
    log::Log().Error("post push server do error:{}", resp.error().message());
    return 500;
  }
  log::Log().Debug("post push server url:{} status:{}", url, resp->status);
  return static_cast<int>(resp->status);
}

int HttpClient(std::string_view data, std::string_view url) {
  // The limit is read from the settings at each call, not kept.
  return HttpClient(data, url, config::Get().HttpTimeout);
}

namespace {

void Post(const bean::PushMsg& notice, const std::string& url) {
  // The writer cannot fail on these fields, so "json marshal error" has no way in.
  const std::string json = notice.ToJson();
  tools::Info("push notice: {}", json);
  (void)HttpClient(json, url);
}

}  // namespace

void PushMsg(const bean::PushMsg& notice) { Post(notice, config::Get().PushUrl); }

void PushClearLoginMsg(const bean::PushMsg& notice) { Post(notice, config::Get().PushUrl + "/pushclear-login"); }

}  // namespace zelbim::imdb::db
