// The service's message ids, named unqualified by every handler file.
#pragma once

#include "zelbim/protos/msg_ids.h"

namespace zelbim::chat::handler {

using namespace zelbim::msgid;

}  // namespace zelbim::chat::handler
