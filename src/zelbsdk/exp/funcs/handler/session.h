// The current websocket session, to which the result dispatcher and the
// push handling write every value they deliver. The websocket's connections
// (ws_server.h) implement `Session`; tests may write to a stand-in.
//
// The current-session reference is replaced and read atomically; a session
// serialises its own writes.
#pragma once

#include <memory>
#include <string_view>

#include "utils/error.h"

namespace zelbsdk::exp::funcs::handler {

class Session {
 public:
  virtual ~Session() = default;
  // Writes one text message; fails once the connection has ended.
  virtual ::utils::Status WsWriteMessage(std::string_view text) = 0;
};

// The session of the latest websocket connection; null before the first.
// It stays set after its connection has ended.
std::shared_ptr<Session> CurrentSession();
void SetCurrentSession(std::shared_ptr<Session> s);

// Writes the JSON text to the current session when there is one; a failed
// write is ignored.
void WriteToSession(std::string_view json);

}  // namespace zelbsdk::exp::funcs::handler
