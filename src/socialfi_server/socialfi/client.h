// The social-finance service's start on an overlay area. This node runs no
// social-finance handler: the start records the area and waits until the
// area has finished joining, so the overlay start can chain on it.
//
// Safe from any thread; it blocks its caller until the join or the area's
// end.
#pragma once

#include <memory>

namespace rive2duraz {
class Area;
}

namespace socialfi {

// Null until a start recorded one.
std::shared_ptr<rive2duraz::Area> GetArea();

// True when the area has joined; false when it ended first or is null.
bool RegisterIMClient(const std::shared_ptr<rive2duraz::Area>& area);

}  // namespace socialfi
