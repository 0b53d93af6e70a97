#include "zelbwallet/config/config.h"

#include <algorithm>

namespace zelbwallet::config {

void SetContractAddress(std::string& setting, std::string_view address) {
  setting.assign(address);
  std::transform(setting.begin(), setting.end(), setting.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

utils::Error ErrNotSet(std::string_view name) { return utils::Error(std::string(name) + " is not set"); }

utils::Result<std::string> Required(const std::string& value, std::string_view name) {
  if (value.empty()) return std::unexpected(ErrNotSet(name));
  return value;
}

}  // namespace zelbwallet::config
