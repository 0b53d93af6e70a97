#include "keystore/v2/key_stretch.h"

namespace keystore::v2 {

std::shared_ptr<const KeyStretch> DefaultKeyStretch() {
  static const auto stretch = std::make_shared<const KeyStretch>();
  return stretch;
}

utils::Result<std::string> OneRoundKey(std::string_view password, std::string_view salt) {
  return config::GetCheckHashByRounds(password, salt, 1);
}

}  // namespace keystore::v2
