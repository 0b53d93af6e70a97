#include "zelbim/bean/envelopes.h"

#include "zelbim/tools/debug_log.h"

namespace zelbim::bean {

ParsedUserMessageBase ParseNewUserMessageBase(std::optional<std::string_view> bs) {
  ParsedUserMessageBase r;
  if (!bs) {
    tools::Info("ffffffffffff AddrData is nil");
    r.err = utils::Fail(kErrAddrDataNil);
    return r;
  }
  r.err = r.base.Unmarshal(*bs);
  return r;
}

utils::Result<go_protos::NewUserMessageListBase> ParseNewUserMessageListBase(std::optional<std::string_view> bs) {
  if (!bs) return utils::Fail(kErrNewAddressDataListNil);
  go_protos::NewUserMessageListBase l;
  if (auto st = l.Unmarshal(*bs); !st) return utils::Fail(st.error());
  return l;
}

}  // namespace zelbim::bean
