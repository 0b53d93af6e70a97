#include "zelb_l2/proto/go_protos/stored_state.h"

namespace go_protos {

StateObjectL2 CopyWithoutCacheStorage(const StateObjectL2& object) {
  // Field by field, so the slot map is never copied only to be dropped.
  StateObjectL2 copy;
  copy.Address = object.Address;
  copy.Code = object.Code;
  copy.CodeHash = object.CodeHash;
  copy.Balance = object.Balance;
  copy.BalanceChange = object.BalanceChange;
  copy.Nonce = object.Nonce;
  copy.NonceChange = object.NonceChange;
  copy.Suicide = object.Suicide;
  copy.XXX_unrecognized = object.XXX_unrecognized;
  return copy;
}

}  // namespace go_protos
