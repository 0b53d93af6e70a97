// The argument of a pipeline consumer: the request as received and the log
// entry it was appended as.
//
// A plain value; the message it points to outlives the consumer's call.
#pragma once

#include <cstdint>

#include "rive2duraz/message_center/message.h"

namespace zelbim::common {

struct ConsumerParam {
  rive2duraz::message_center::Message* Message = nullptr;
  int64_t Round = 0;       // the entry's round
  int64_t Vid = 0;         // the virtual cluster the entry belongs to
  int64_t CreateTime = 0;  // the entry's append time, Unix milliseconds
  // False when a member applies an entry its master handed over: the
  // member's database follows the log, but only the master answers. Pushes
  // go out from whichever node is the receiver's pusher.
  bool Master = true;
};

}  // namespace zelbim::common
