// The pipeline's table of business consumers: an id is routed by the
// pipeline only when it has an entry, and the entry consumes each request
// once it is in the log of its cluster.
//
// A host fills the table before its handlers run; the table guards itself,
// so lookups are safe from any task.
#pragma once

#include <cstdint>
#include <functional>

#include "rive2duraz/engine/packet.h"
#include "utils/error.h"
#include "zelbim/common/consumer_param.h"
#include "zelbim/protos/task_info.pb.h"

namespace rive2duraz::engine {
class Controller;
}

namespace zelbim::common_map {

using Controller = rive2duraz::engine::Controller;
using Packet = rive2duraz::engine::Packet;

using ConsumerFunc = std::function<void(Controller* c, const Packet& p, const common::ConsumerParam& param)>;

// The first entry of an id is kept: false when it already had one.
bool AddFunc(int64_t msgId, ConsumerFunc f);
bool HasFunc(int64_t msgId);
// Empties the table (tests).
void ClearFuncs();

// The consumer side of an appended log entry: runs the entry's consumer with
// the request and the entry's round, cluster and append time, in the
// caller's task. False when the id has no consumer.
bool ApplyLog(Controller* c, const Packet& p, rive2duraz::message_center::Message& m, uint64_t msgId,
              int64_t round, int64_t vid, int64_t appendedAt);
// The same for an entry read back from a log: the request is decoded from
// the entry's Data; no transport context. False when the id has no
// consumer, an error when Data does not decode. master false: a member's
// run (see ConsumerParam::Master).
utils::Result<bool> ApplyLogEntry(const go_protos::Log& entry, bool master = true);

}  // namespace zelbim::common_map
