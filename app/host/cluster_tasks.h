// The host's cluster task managers: made and installed once at start, the
// routed pipeline's links to the cluster log and the managers, the handler
// of task confirmations (24023) bound on the area, and every cluster's
// stored tasks reloaded into the pump.
//
// Call once, before the messaging handlers that use the managers run.
#pragma once

namespace rive2duraz {
class Area;
}

namespace overlay_host {

void StartClusterTasks(rive2duraz::Area& area);

}  // namespace overlay_host
