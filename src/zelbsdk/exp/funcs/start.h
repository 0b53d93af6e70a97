// The node program's entry: its command line, its configuration file and
// the start-up steps that bring up the SDK, the overlay area behind the
// proxy, the local HTTP interface and the client-queue reader.
//
// Start-up runs on the main thread; the rest of the process lives in the
// tasks it starts.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbsdk/exp/funcs/handler/server.h"

namespace zelbsdk::exp::funcs {

inline constexpr std::string_view kDefaultConfFile = "config.json";

// What the command line asks for.
struct CommandLine {
  std::string conf{kDefaultConfFile};
};

// Parses `-c`/`--conf`; anything else gives the usage text as the error.
::utils::Result<CommandLine> ParseCommandLine(int argc, char** argv);

std::string Usage(std::string_view program);

// Decodes the configuration: a JSON object whose keys match the fields
// without regard to case; missing keys stay empty, unknown keys are ignored,
// and a value of the wrong type is an error.
::utils::Result<handler::Config> ParseConfig(std::string_view json);

}  // namespace zelbsdk::exp::funcs
