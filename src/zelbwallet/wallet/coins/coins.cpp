#include "zelbwallet/wallet/coins/coins.h"

#include <algorithm>
#include <mutex>

#include "zelbwallet/config/config.h"

namespace zelbwallet::wallet::coins {
namespace {
std::mutex mu;
std::vector<std::string>& coins() {  // guarded by mu
  static std::vector<std::string> c;
  return c;
}
}  // namespace

void InitErc20() {
  std::lock_guard lock(mu);
  auto& c = coins();
  if (std::find(c.begin(), c.end(), config::Vorlk) == c.end()) c.push_back(config::Vorlk);
}

std::vector<std::string> RegisteredCoins() {
  std::lock_guard lock(mu);
  return coins();
}

}  // namespace zelbwallet::wallet::coins
