// The data-centre POST: a JSON body with the headers "addr", "timestamp"
// and "sign", a fresh client per call and a time limit.
//
// Safe to call from any thread; it blocks the caller up to the time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/error.h"

namespace zelbim::tools {

struct CenterSettings {
  // Scheme, host and port of the data centre, such as "http://host:8080";
  // empty until configured, and then every post fails.
  std::string host;
  std::chrono::milliseconds timeout{10000};
  utils::Clock* clock = &utils::RealClock();
};

// Posts json_body to settings.host followed by path. "sign" is the hex text
// of addr + "_" + timestamp: it is the data centre's wire form and
// authenticates nothing. A status of 400 or more fails with
// "response errCode: <status>, errMsg: <nil>"; transport errors and the
// time limit fail with the client's text.
utils::Result<std::string> HttpPost(const CenterSettings& settings, std::string_view addr, std::string_view path,
                                    std::string_view json_body);

}  // namespace zelbim::tools
