// Message hashes of routed overlay messages: SHA3-256 of the encoding of a
// Message that joins the head and the body. Pure functions of their
// arguments; safe from any thread.
#pragma once

#include <string>

#include "rive2duraz/protos/message.pb.h"

namespace go_protos {

// The hash a request is known by: Head and Body always present (so an empty
// head or body still contributes its key), DataPlus absent, and the body's
// Hash and ReplyHash left out.
std::string MessageHash(const MessageHead& head, const MessageBody& body);

// A reply's own hash: as above, but Hash keeps the request's hash and only
// ReplyHash is left out.
std::string ReplyMessageHash(const MessageHead& head, const MessageBody& body);

}  // namespace go_protos
