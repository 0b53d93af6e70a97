// The message handler form of the messaging service: a plain function, so
// that a registration table can say which function serves which id.
#pragma once

#include "rive2duraz/engine/packet.h"
#include "rive2duraz/message_center/message.h"

namespace rive2duraz::engine {
class Controller;
}

namespace zelbim::chat::common {

using Controller = rive2duraz::engine::Controller;
using Packet = rive2duraz::engine::Packet;
using Message = rive2duraz::message_center::Message;

using Handler = void (*)(Controller* c, const Packet& p, Message& m);

}  // namespace zelbim::chat::common
