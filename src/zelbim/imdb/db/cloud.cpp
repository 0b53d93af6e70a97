#include "zelbim/imdb/db/cloud.h"

#include <cctype>

#include "rive2duraz/engine/log.h"
#include "utils/http_client.h"
#include "utils/json_writer.h"
#include "zelbim/config/config.h"

namespace zelbim::imdb::db {

namespace log = rive2duraz::engine;

CloudTarget ConfiguredCloud() {
  const config::Settings& s = config::Get();
  return CloudTarget{s.CloudUrl, s.CloudRPCUser, s.CloudRPCPassword, s.HttpTimeout};
}

std::string CloudDelFileBody(std::string_view method, std::string_view cloudBody) {
  utils::JsonWriter w;
  w.BeginObject().Key("method").String(method).Key("params").BeginObject().Key("data").String(cloudBody);
  w.EndObject().EndObject();
  return w.Take();
}

void sendCloudDelFileByHash(std::string_view method, std::string_view cloudBody) {
  SendCloudHttp("POST", CloudDelFileBody(method, cloudBody));
}

void SendCloudHttp(std::string_view method, std::string_view body) { SendCloudHttp(ConfiguredCloud(), method, body); }

void SendCloudHttp(const CloudTarget& target, std::string_view method, std::string_view body) {
  utils::HttpRequest req;
  req.method = std::string(method);
  for (char& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  req.url = target.url;
  req.headers = {{"User", target.user},
                 {"Password", target.password},
                 {"Content-Type", "application/json;charset=utf-8"}};
  req.body = std::string(body);
  req.timeout = target.timeout;
  req.read_body = false;
  if (auto st = utils::CheckHttpRequest(req); !st) {
    log::Log().Error("post push server error:{}", st.error().message());
    return;
  }
  if (auto resp = utils::HttpDo(req); !resp) {
    log::Log().Error("post push server do error:{} ,config.CloudUrl,method {}", resp.error().message(), req.method);
  }
}

}  // namespace zelbim::imdb::db
