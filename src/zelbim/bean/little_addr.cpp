#include "zelbim/bean/little_addr.h"

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/hash.h"
#include "zelbim/bean/virtual_cluster.h"

namespace zelbim::bean {

std::string LittleAddr(std::string_view a, std::string_view b) {
  const std::string A = keystore::adapter::base58::Encode(a);
  const std::string B = keystore::adapter::base58::Encode(b);
  // Magnitudes compare as unsigned so the one hash -2^63 counts as largest.
  const auto mag = [](const std::string& t) {
    return static_cast<uint64_t>(WrappingAbs(AddressTextHash(t)));
  };
  const std::string text = mag(B) > mag(A) ? B + "_" + A : A + "_" + B;
  return keystore::v1::crypto::Sha256d(text);
}

}  // namespace zelbim::bean
