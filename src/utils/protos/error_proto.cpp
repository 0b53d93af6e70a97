// The protocol-buffer form of utils::ERROR. It lives with the generated
// records, not in utils, so that utils never depends on generated code.
#include "utils/error_code.h"
#include "utils/protos/error.pb.h"

namespace utils {

Result<std::string> ERROR::Proto() const {
  go_protos::ERROR record;
  record.Code = Code;
  record.Msg = Msg;
  return record.Marshal();
}

}  // namespace utils
