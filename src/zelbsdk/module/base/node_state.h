// The node's overlay state as the SDK layer holds it: the shared overlay
// context the front hands over, the node's area, its identity record and
// the start flags every sender checks.
//
// Safe from any thread: the area and the identity record are swapped and
// read under a lock, the flags are atomic. `P2PLock` is held only around
// the start of an area.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "rive2duraz/area.h"
#include "rive2duraz/global/global.h"
#include "rive2duraz/nodestore/idinfo.h"

namespace zelbsdk::module::base {

// The shared overlay context and the transports its areas dial through;
// set by the front's start-up before the overlay start. Both outlive every
// area made on them.
struct OverlayContext {
  rive2duraz::global::Global* global = nullptr;
  rive2duraz::Area::Transports transports{};
};
void SetGlobal(OverlayContext ctx);
OverlayContext Global();

// The node's area; null before the overlay start made one.
std::shared_ptr<rive2duraz::Area> P2PArea();
void SetP2PArea(std::shared_ptr<rive2duraz::Area> area);

// The node's own identity record, copied from its area once it started.
rive2duraz::nodestore::IdInfo Idinfo();
void SetIdinfo(rive2duraz::nodestore::IdInfo id);
// Nothing fills it: always the empty record.
const rive2duraz::nodestore::IdInfo& CloudIdInfo();

// True from the end of the overlay start (and again on a reconnection).
inline std::atomic<bool> Start{false};
inline std::atomic<bool> Close{false};

inline std::mutex P2PLock;

}  // namespace zelbsdk::module::base
