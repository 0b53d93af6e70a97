// The cloud-storage client's handles on the node: the overlay area it sends
// through, the key store it signs with, and the task table. The client
// counts as connected exactly when `Area` is set; the node's start-up sets
// neither handle, so a host that runs the client sets both (SetArea,
// SetKeyStore) before it calls the client.
//
// The handles are safe to read and set from any thread: readers get a
// snapshot (a shared reference), so a host may replace them at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rive2duraz {
class Area;
}
namespace keystore::v2 {
class Keystore;
}
namespace utils {
class PoolTimer;
}

namespace zelbstorage::areaspace {

using AreaPtr = std::shared_ptr<rive2duraz::Area>;
// Yields the node's key store (null when it has none).
using KeyStoreFunc = std::function<std::shared_ptr<keystore::v2::Keystore>()>;

AreaPtr Area();
void SetArea(AreaPtr area);
// The function set, null when none is.
KeyStoreFunc KeyStore();
void SetKeyStore(KeyStoreFunc f);
bool Connected();

// A periodic task of the task table.
struct CenterTask {
  std::string Name;
  std::function<void()> Method;
  std::chrono::nanoseconds Interval{0};
  std::shared_ptr<utils::PoolTimer> Tick;
};

// Made empty at start; the client files nothing in it.
struct TaskTable {
  int64_t Num = 0;
  std::map<std::string, CenterTask> Tasks;  // guarded by Lock
  std::mutex Lock;
};

TaskTable& TaskCenter();

}  // namespace zelbstorage::areaspace
