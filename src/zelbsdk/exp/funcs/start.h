// The node program's entry: its command line, its configuration file and
// the start-up steps that bring up the SDK, the overlay area behind the
// proxy, the local HTTP interface and the client-queue reader.
//
// Start-up runs on the main thread; the rest of the process lives in the
// tasks it starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_l2/cmd/genericconf/genericconf.h"
#include "zelbsdk/exp/funcs/handler/server.h"

namespace zelbsdk::exp::funcs {

inline constexpr std::string_view kDefaultConfFile = "config.json";

inline const ::utils::Error kErrConfigNotObject{"config is not a JSON object"};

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

// The HTTP interface's settings from the same file: "listenAddress" (any
// case) widens the loopback binding. The rest keep their defaults.
::utils::Result<handler::ServerSettings> ParseServerSettings(std::string_view json);

// The services the start-up wires, from the same file: "ntpServers" (any
// case), the SNTP servers of the network time ("host" or "host:port"; an
// empty list keeps SNTP off; absent: the built-in list), "countryDb", the
// path of the IPv4 country file (empty: no country codes), and the L2
// chain's configuration: the built-in record with its RPC login from
// "l2RpcUser" and "l2RpcPasswd" (absent: the built-in login; never logged).
struct StartSettings {
  std::optional<std::vector<std::string>> ntpServers;
  std::string countryDb;
  zelb_l2::cmd::genericconf::ConfConfig l2 = zelb_l2::cmd::genericconf::NodeConfConfigDefault;
};
::utils::Result<StartSettings> ParseStartSettings(std::string_view json);

// Starts the network time on the settings' servers and makes it the SDK's
// clock, opens the country file, and sets the push services and the send
// links on the SDK's own entries. Before the SDK is initialised.
void WireServices(const StartSettings& settings);

// How long the start-up pauses before the HTTP interface and before the
// client-queue reader start.
struct StartPauses {
  std::chrono::milliseconds beforeApi{3000};
  std::chrono::milliseconds beforeReader{3000};
};

// The whole program: returns the exit status of a failed start; once
// serving, the process ends on SIGINT or SIGTERM with "server shutdown" and
// status 0, or with status 1 when the HTTP interface runs out of ports.
int RunNode(int argc, char** argv, StartPauses pauses = {});

}  // namespace zelbsdk::exp::funcs
