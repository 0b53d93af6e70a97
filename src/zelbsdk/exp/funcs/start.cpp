#include "zelbsdk/exp/funcs/start.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace zelbsdk::exp::funcs {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string TypeName(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string s = "Usage:\n  ";
  s += program;
  s += " [OPTIONS]\n\nApplication Options:\n  -c, --conf= config name (default: ";
  s += kDefaultConfFile;
  s += ")\n";
  return s;
}

::utils::Result<CommandLine> ParseCommandLine(int argc, char** argv) {
  static const option kLong[] = {{"conf", required_argument, nullptr, 'c'}, {nullptr, 0, nullptr, 0}};
  CommandLine cl;
  const std::string program = argc > 0 ? argv[0] : "zelbnode";
  optind = 0;  // a fresh scan, also when called more than once
  opterr = 0;
  std::string bad;
  for (;;) {
    const int c = getopt_long(argc, argv, ":c:", kLong, nullptr);
    if (c == -1) break;
    if (c == 'c') {
      cl.conf = optarg;
      continue;
    }
    if (c == ':') {
      bad = "expected argument for flag `" + std::string(argv[optind - 1]) + "'";
    } else {
      bad = optopt != 0 ? "unknown flag `" + std::string(1, static_cast<char>(optopt)) + "'"
                        : "unknown flag `" + std::string(argv[optind - 1]) + "'";
    }
    return ::utils::Fail(bad + "\n" + Usage(program));
  }
  if (optind < argc) return ::utils::Fail("unexpected argument `" + std::string(argv[optind]) + "'\n" + Usage(program));
  return cl;
}

::utils::Result<handler::Config> ParseConfig(std::string_view json) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return ::utils::Fail(std::string("config is not JSON: ") + e.what());
  }
  if (!doc.is_object()) return ::utils::Fail("config is not a JSON object");
  handler::Config c;
  std::string* texts[] = {&c.Conf, &c.AddrPre, &c.Pwd, &c.ImPwd, &c.MinerPwd, &c.RemoteAddr, &c.AreaName, &c.NodeId};
  static constexpr std::string_view kTextKeys[] = {"conf",       "addrpre",  "pwd",    "impwd",
                                                   "minerpwd",   "remoteaddr", "areaname", "nodeid"};
  // In file order, so of two spellings of one key the later one holds.
  for (const auto& [key, value] : doc.items()) {
    const std::string k = Lower(key);
    if (value.is_null()) continue;
    if (k == "port") {
      if (!value.is_number_integer()) {
        return ::utils::Fail("config key \"" + key + "\": cannot take a " + TypeName(value) + " as a 64-bit integer");
      }
      if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) {
        return ::utils::Fail("config key \"" + key + "\": number out of range");
      }
      c.Port = value.get<int64_t>();
      continue;
    }
    for (size_t i = 0; i < std::size(kTextKeys); ++i) {
      if (k != kTextKeys[i]) continue;
      if (!value.is_string()) {
        return ::utils::Fail("config key \"" + key + "\": cannot take a " + TypeName(value) + " as a string");
      }
      *texts[i] = value.get<std::string>();
    }
  }
  return c;
}

}  // namespace zelbsdk::exp::funcs
