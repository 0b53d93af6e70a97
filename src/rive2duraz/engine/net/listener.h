// A listening socket as the engine keeps it: the TCP, QUIC and WebSocket
// listeners implement it, so the engine closes them alike.
//
// Implementations are safe to close from any thread.
#pragma once

namespace rive2duraz::engine {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Close() = 0;
};

}  // namespace rive2duraz::engine
