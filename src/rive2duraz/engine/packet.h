// A received overlay packet as handlers get it: its id, the frame's length
// field, the two payloads and the session it came on.
//
// `Packet` is a plain value; copies share the payload bytes (never changed
// after decoding), so it may be copied to and read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rive2duraz::engine {

class Session;

// Immutable bytes shared by every copy; empty when nothing was sent.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes)
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}

  const std::string& str() const {
    static const std::string kEmpty;
    return bytes_ ? *bytes_ : kEmpty;
  }
  std::string_view view() const { return str(); }
  size_t size() const { return str().size(); }
  bool empty() const { return size() == 0; }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// Packet id 0 is the heartbeat; the sessions answer it themselves.
inline constexpr uint64_t MSGID_heartbeat = 0;

struct Packet {
  uint64_t MsgID = 0;
  uint64_t Size = 0;  // the frame's length field as received
  SharedBytes Data;
  SharedBytes Dataplus;
  // Left empty by the readers, set by the session before routing.
  std::shared_ptr<engine::Session> Session;
};

}  // namespace rive2duraz::engine
