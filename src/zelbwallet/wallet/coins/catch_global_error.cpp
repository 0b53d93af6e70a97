// Link mode: the frames are resolved by the library, files and lines too.
#define BOOST_STACKTRACE_LINK
#include "zelbwallet/wallet/coins/catch_global_error.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "utils/json_log.h"

namespace zelbwallet::wallet::coins {

std::string GlobalErrorEntry(std::string_view fault) {
  const std::string stars = "//" + std::string(68, '*') + "\n";
  std::string text = "\n" + stars + fmt::format("//程序捕获全局异常{}\n", fault) + stars;
  // Depth 0 is the guard's caller.
  const boost::stacktrace::stacktrace st(2, 20);
  for (size_t i = 0; i < st.size(); ++i) {
    const auto& f = st[i];
    text += fmt::format("frame {}:[func:{},file:{},line:{}]\n", i, f.name(), f.source_file(), f.source_line());
  }
  return fmt::format("\n  {}", text);
}

utils::Error CatchGlobalError(std::string_view fault) {
  utils::LogZero().Error().Msg(GlobalErrorEntry(fault));
  return utils::Error(std::string(fault));
}

}  // namespace zelbwallet::wallet::coins
