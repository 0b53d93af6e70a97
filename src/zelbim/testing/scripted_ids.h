// Scripted request ids for tests on a loopback messaging area: every request
// an id receives is kept, and its answer comes from the script set for the
// id, else the answer set for it, else the fallback (none: no answer).
//
// Safe to share between the handlers and the test. Declare it before the
// area whose handlers use it, so that it outlives them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbim/testing/im_area.h"

namespace zelbim::testing {

// A reply record as the service sends it.
inline std::string Resp(uint32_t code, std::string msg = "", std::optional<std::string> body = std::nullopt) {
  go_protos::RespBase r;
  r.Code = code;
  r.Msg = std::move(msg);
  r.Body = std::move(body);
  return r.Marshal();
}

class ScriptedIds {
 public:
  explicit ScriptedIds(std::optional<std::string> fallback = std::nullopt) : fallback_(std::move(fallback)) {}

  // Binds id on node, answering under replyId.
  void Bind(ImArea& im, rive2duraz::testing::Peer& node, uint64_t id, uint64_t replyId) {
    im.Answer(node, id, replyId, [this, id](const rive2duraz::message_center::Message& m) {
      std::lock_guard lock(mu_);
      got_[id].push_back(m.Body->GetContent());
      if (auto s = scripts_.find(id); s != scripts_.end()) return s->second(m);
      auto a = answers_.find(id);
      return a != answers_.end() ? a->second : fallback_;
    });
  }
  void Answer(uint64_t id, std::optional<std::string> a) {
    std::lock_guard lock(mu_);
    answers_[id] = std::move(a);
  }
  // Runs under the recorder's lock; it must not call back into it.
  void On(uint64_t id, Script script) {
    std::lock_guard lock(mu_);
    scripts_[id] = std::move(script);
  }
  std::vector<std::string> Got(uint64_t id) {
    std::lock_guard lock(mu_);
    return got_[id];
  }
  size_t AllGot() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [id, v] : got_) n += v.size();
    return n;
  }
  // The data of the last business request of id.
  std::string LastData(uint64_t id) {
    auto all = Got(id);
    EXPECT_FALSE(all.empty()) << id;
    if (all.empty()) return {};
    go_protos::GlobalBusinessReq env;
    EXPECT_TRUE(env.Unmarshal(all.back()).has_value());
    return env.GetData();
  }

 private:
  const std::optional<std::string> fallback_;
  std::mutex mu_;
  std::map<uint64_t, std::optional<std::string>> answers_;  // guarded by mu_
  std::map<uint64_t, std::vector<std::string>> got_;         // guarded by mu_
  std::map<uint64_t, Script> scripts_;                       // guarded by mu_
};

}  // namespace zelbim::testing
