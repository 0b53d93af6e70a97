// A failed store read inside a class's rule that has no error path of its
// own (a count, a signature check): the count open on the calling thread,
// or the one it helps, is refused with it. The ledger keeps the counts and
// their undo; it installs the refusal when it opens the first of them.
// Until then no count can be open and the failure is only logged.
#pragma once

#include "utils/error.h"

namespace zelb_chain::mining {

using CountRefusal = void (*)(const utils::Error&);
void InstallCountRefusal(CountRefusal refuse);
void RefuseCount(const utils::Error& e);

}  // namespace zelb_chain::mining
