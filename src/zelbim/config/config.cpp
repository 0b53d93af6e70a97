#include "zelbim/config/config.h"

#include <atomic>
#include <mutex>

#include "keystore/v1/crypto/hash.h"

namespace zelbim::config {
namespace {

std::mutex g_mu;
Settings g_pending;                         // guarded by g_mu
std::atomic<const Settings*> g_fixed{nullptr};  // made once under g_mu, never released

Settings Derive(Settings s) {
  s.KeystoreFileAbsPath = s.Path_configDir + "/" + s.Core_keystore;
  s.KeystoreFileAbsPathOld = s.Path_configDir + "/" + s.Core_keystore_old;
  s.AreaName = keystore::v1::crypto::Sha256("zelb");
  return s;
}

}  // namespace

bool Configure(Settings s) {
  std::lock_guard lock(g_mu);
  if (g_fixed.load()) return false;
  g_pending = std::move(s);
  return true;
}

const Settings& Get() {
  if (const Settings* s = g_fixed.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(g_mu);
  if (!g_fixed.load()) g_fixed.store(new Settings(Derive(g_pending)), std::memory_order_release);
  return *g_fixed.load();
}

}  // namespace zelbim::config
