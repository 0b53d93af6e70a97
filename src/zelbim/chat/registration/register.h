// Which handler serves which messaging id, and the registration of them all
// with the node callbacks on the service's area. The tables are the order
// of registration; the first registration of an id wins, so the order is
// part of the behaviour.
//
// The tables are constants. Registration runs once per area from the
// start-up task; handlers may run from the moment their id is bound.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "zelbim/chat/common/handler.h"

namespace rive2duraz {
class Area;
}

namespace zelbim::chat::registration {

using common::Handler;

// How an id is bound: the area's Register_search_super, or the router's
// own Register with the system flag off (the same effect).
enum class Via { kSearchSuper, kRouter };

struct Registration {
  uint64_t id;
  Via via;
  std::string_view name;  // the handler's name
  Handler handler;
};

// The 59 ids of the chat and device handlers, then the 21 of the groups.
std::span<const Registration> HandlerTable();
std::span<const Registration> GroupHandlerTable();

// Bind the tables on the area held in imconfig (nothing without one);
// RegisterHandler also appends the four node callbacks.
void RegisterHandler();
void RegisterGroupHandler();

}  // namespace zelbim::chat::registration
