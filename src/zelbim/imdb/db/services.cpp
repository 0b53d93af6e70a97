/*
 * Keeps two borrowed service pointers in atomics; the release store pairs with the acquire load,
 * so a thread that gets a pointer also sees the object as built before registration.
 */
#include "zelbim/imdb/db/services.h"

#include <atomic>

namespace zelbim::imdb::db {
namespace {

std::atomic<DeviceRecordQuery*> g_query{nullptr};
std::atomic<OnlineCheck*> g_online{nullptr};

}  // namespace

void SetDeviceRecordQuery(DeviceRecordQuery* q) { g_query.store(q, std::memory_order_release); }
void SetOnlineCheck(OnlineCheck* c) { g_online.store(c, std::memory_order_release); }
DeviceRecordQuery* GetDeviceRecordQuery() { return g_query.load(std::memory_order_acquire); }
OnlineCheck* GetOnlineCheck() { return g_online.load(std::memory_order_acquire); }

}  // namespace zelbim::imdb::db
