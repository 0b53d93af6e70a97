#include "keystore/v2/key_stretch.h"

namespace keystore::v2 {

std::shared_ptr<const KeyStretch> DefaultKeyStretch() {
  // Lives for the process: tasks may still use it while it exits.
  static const auto* const stretch = new std::shared_ptr<const KeyStretch>(std::make_shared<const KeyStretch>());
  return *stretch;
}

utils::Result<std::string> OneRoundKey(std::string_view password, std::string_view salt) {
  return config::GetCheckHashByRounds(password, salt, 1);
}

}  // namespace keystore::v2
