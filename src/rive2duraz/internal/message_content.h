// The content of a routed message's body, empty when it has none.
#pragma once

#include <string>

#include "rive2duraz/message_center/message.h"

namespace rive2duraz::internal {

inline std::string ContentOf(const message_center::Message& m) {
  return m.Body && m.Body->Content ? *m.Body->Content : std::string();
}

}  // namespace rive2duraz::internal
