// The cloud service call: tells the cloud service (the setting CloudUrl)
// about files users removed, with the service's user name and password in
// headers. With CloudUrl unset every call fails when sent and is only
// logged; the credentials are never logged.
//
// Safe from any thread; a call blocks its caller up to the time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelbim::imdb::db {

struct CloudTarget {
  std::string url;
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{10000};
};

// The target of the settings CloudUrl, CloudRPCUser, CloudRPCPassword and
// the HTTP time limit.
CloudTarget ConfiguredCloud();

// {"method":<method>,"params":{"data":<cloudBody>}} without blanks.
std::string CloudDelFileBody(std::string_view method, std::string_view cloudBody);
// Posts that body to the configured cloud service.
void sendCloudDelFileByHash(std::string_view method, std::string_view cloudBody);

// One request (method upper-cased) with the credential headers; nothing is
// returned: failures are logged, the answer is closed unread.
void SendCloudHttp(std::string_view method, std::string_view body);
void SendCloudHttp(const CloudTarget& target, std::string_view method, std::string_view body);

}  // namespace zelbim::imdb::db
