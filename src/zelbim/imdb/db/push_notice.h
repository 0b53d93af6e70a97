// Notices to the push server (the setting PushUrl): JSON posts about
// messages for a user's devices and about cleared logins. With PushUrl
// unset every post fails when sent and is only logged.
//
// Safe from any thread; each post blocks its caller up to the time limit.
#pragma once

#include <chrono>
#include <string_view>

#include "zelbim/bean/machine.h"

namespace zelbim::imdb::db {

// Posts data as JSON to url and returns the status; every local failure
// (the request cannot be made, sending fails, the time limit passes) is
// logged and answers 500. The answer's body is not read.
int HttpClient(std::string_view data, std::string_view url, std::chrono::milliseconds timeout);
// The same under the service's time limit setting.
int HttpClient(std::string_view data, std::string_view url);

// Posts the notice to PushUrl; the status is not used.
void PushMsg(const bean::PushMsg& notice);
// Posts the notice to PushUrl + "/pushclear-login".
void PushClearLoginMsg(const bean::PushMsg& notice);

}  // namespace zelbim::imdb::db
