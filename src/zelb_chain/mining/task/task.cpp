/*
 * Hands out one lazily built task table.
 */
#include "zelb_chain/mining/task/task.h"

namespace zelb_chain::mining::task {

TaskManager& TaskM() {
  // Never deleted, so destructors running at exit can still use it.
  static TaskManager* m = new TaskManager();
  return *m;
}

}  // namespace zelb_chain::mining::task
