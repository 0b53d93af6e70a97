#include "zelbsdk/exp/funcs/start.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/hex.h"
#include "utils/json_log.h"
#include "zelbim/protos/checksums.h"
#include "zelbim/protos/group_info.pb.h"
#include "zelbim/protos/usermessage.pb.h"
#include "rive2duraz/ntp/ntp.h"
#include "socialfi_server/protos/go_proto_server/register.h"
#include "zelbim/chat/api/api.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/exp/funcs/handler/collect.h"
#include "zelbsdk/exp/funcs/handler/dispatch.h"
#include "zelbsdk/module/base/msg_log.h"
#include "zelbsdk/module/base/node_state.h"
#include "zelbsdk/module/func/init.h"
#include "zelbsdk/module/im/device_register.h"
#include "zelbsdk/module/im/facade.h"
#include "zelbsdk/module/im/group_ops.h"
#include "zelbsdk/module/im/private_send.h"
#include "zelbsdk/module/im/overlay_start.h"
#include "zelbsdk/utils/client_time.h"
#include "zelbsdk/utils/ip_country.h"
#include "zelbstorage/global/cloud_log.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_history.h"
#include "zelb_chain/mining/chain_sync.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/pool/tx_address_bind.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/protos/go_protos/txbase.pb.h"
#include "zelb_chain/sqlite3_db/sqlite3_db.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"
#include "zelb_l2/proto/go_protos/L2txbase.pb.h"
#include "zelb_media/protos/media_agent.pb.h"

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

// The "code" of a {"code","data"} result; 0 when there is none.
int64_t ResultCode(const std::string& result) {
  auto j = nlohmann::json::parse(result, nullptr, false);
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) return 0;
  return j["code"].get<int64_t>();
}

// The stop signals go to one pipe that the main thread reads: writing to a
// pipe is all a signal handler may safely do.
int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char b = 's';
  (void)!write(signalPipe[1], &b, 1);
}

void WaitForStopSignal() {
  if (pipe(signalPipe) != 0) {
    // No pipe: take the signals synchronously instead.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int sig = 0;
    sigwait(&stop, &sig);
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  char b = 0;
  while (read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

// Ends the process at once: the background tasks end with it.
[[noreturn]] void ExitNow(int status) {
  rive2duraz::engine::Log().Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// The node's own profile under its identity, as the network first sees it.
std::string OwnProfileEnvelope() {
  const rive2duraz::nodestore::IdInfo id = module::base::Idinfo();
  const std::string self = rive2duraz::nodestore::address::B58String(id.Id);
  go_protos::UserInfoMsg info;
  info.Nic = self.substr(0, 6);
  info.PfpId = "1";
  info.PubKey = ::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(id.CPuk.data()), id.CPuk.size()));
  info.PubCurve = ::utils::HexEncode(id.EPuk);
  info.Version = "1";
  info.ListVersion = "1";
  info.MaxGpVcMbr = "1";
  go_protos::GroupBufMsg env;
  env.Body = info.Marshal();
  env.Cmd = "21";
  env.Hash = go_protos::NewUuidText();
  return protort::Base64(env.Marshal());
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
  if (!doc.is_object()) return ::utils::Fail(kErrConfigNotObject);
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

::utils::Result<handler::ServerSettings> ParseServerSettings(std::string_view json) {
  handler::ServerSettings settings;
  auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (!doc.is_object()) return ::utils::Fail(kErrConfigNotObject);
  for (const auto& [key, value] : doc.items()) {
    if (Lower(key) != "listenaddress" || value.is_null()) continue;
    if (!value.is_string()) return ::utils::Fail("config key \"" + key + "\": cannot take a " + TypeName(value) + " as a string");
    settings.listenAddress = value.get<std::string>();
  }
  return settings;
}

::utils::Result<StartSettings> ParseStartSettings(std::string_view json) {
  StartSettings settings;
  auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (!doc.is_object()) return ::utils::Fail(kErrConfigNotObject);
  for (const auto& [key, value] : doc.items()) {
    const std::string k = Lower(key);
    if (value.is_null()) continue;
    if (k == "countrydb" || k == "l2rpcuser" || k == "l2rpcpasswd") {
      // The error names the key and the type, never the value.
      if (!value.is_string()) return ::utils::Fail("config key \"" + key + "\": cannot take a " + TypeName(value) + " as a string");
      std::string& to = k == "countrydb" ? settings.countryDb : k == "l2rpcuser" ? settings.l2.RpcUser : settings.l2.RpcPasswd;
      to = value.get<std::string>();
    } else if (k == "ntpservers") {
      if (!value.is_array()) return ::utils::Fail("config key \"" + key + "\": cannot take a " + TypeName(value) + " as a list");
      std::vector<std::string> servers;
      for (const auto& v : value) {
        if (!v.is_string()) return ::utils::Fail("config key \"" + key + "\": cannot take a " + TypeName(v) + " as a string");
        servers.push_back(v.get<std::string>());
      }
      settings.ntpServers = std::move(servers);
    }
  }
  return settings;
}

void WireServices(const StartSettings& settings) {
  rive2duraz::ntp::NetworkTime::Options time;
  if (settings.ntpServers) time.servers = *settings.ntpServers;
  (void)rive2duraz::ntp::ConfigureNetworkTime(std::move(time));
  rive2duraz::ntp::StartNetworkTime();
  zelbsdk::utils::SetNetworkClock(&rive2duraz::ntp::NetworkTimeClock());

  config::IpCountryDbPath = settings.countryDb;
  zelbsdk::utils::OpenCountryDb();

  handler::PushServices push;
  push.MessageDataRecv = [](const std::string& content) { return module::im::MessageDataRecv(content); };
  push.OnlineMachineRcv = [](const std::string& addr, const std::string& content) {
    return zelbim::chat::api::OnlineMachineRcv(addr, content);
  };
  push.SelfId = [] { return module::base::Idinfo().Id; };
  handler::SetPushServices(std::move(push));

  module::im::SetSendLinks({.machineId = [] { return module::im::MachineId(); },
                            .checkOnline = [] { return module::im::CheckOnline(); },
                            .reConnect = [] { return module::im::ReConnect(); }});
}

int RunNode(int argc, char** argv, StartPauses pauses) {
  using rive2duraz::engine::Log;
  // The chain's, the L2 chain's, the media service's and the social-finance
  // service's records join the registry before any record is used; the
  // node starts neither chain nor a media service, only the package starts
  // of the chain's configuration, database, SQLite and mining packages (the
  // mining one registers the balance history as a snapshot participant; the
  // pool's make the duplicate cache and start the two idle check-queue
  // readers; the name registry's computes the name validity; the
  // address-binding one registers the
  // controllers of classes 41, 43 and 42, the token one those of classes 10,
  // 11 and 37) and, once the settings are read, of
  // the L2 chain's configuration.
  go_protos::RegisterChainProtos();
  go_protos::RegisterL2Protos();
  go_protos::RegisterMediaProtos();
  go_proto_server::RegisterSocialfiProtos();
  zelb_chain::config::Init();
  zelb_chain::db::Init();
  zelb_chain::sqlite3_db::Init();
  zelb_chain::mining::InitMiningPackage();
  if (auto st = zelb_chain::mining::name::Init(); !st) {
    std::fputs((st.error().message() + "\n").c_str(), stderr);
    return 1;
  }
  auto cl = ParseCommandLine(argc, argv);
  if (!cl) {
    std::fputs(cl.error().message().c_str(), stderr);
    return 2;
  }
  ::utils::StdLog().SetCallerPrefix(true);

  std::ifstream in(cl->conf, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    ::utils::StdLog().Println("open " + cl->conf + ": cannot read the configuration file");
    return 1;
  }
  auto config = ParseConfig(text.str());
  if (!config) {
    ::utils::StdLog().Println(config.error().message());
    return 1;
  }
  auto settings = ParseServerSettings(text.str());
  if (!settings) {
    ::utils::StdLog().Println(settings.error().message());
    return 1;
  }
  auto services = ParseStartSettings(text.str());
  if (!services) {
    ::utils::StdLog().Println(services.error().message());
    return 1;
  }
  // The L2 chain's configuration, with the RPC login of the settings.
  zelb_l2::l2_chain::config::Init(services->l2);
  // The L2 contract interpreter's action table: filled once, then only read.
  zelb_l2::l2_chain::evm::vm::instructions::Load();
  WireServices(*services);

  const std::string init = module::func::InitWithApi2(config->Conf, config->AddrPre, config->Pwd, config->ImPwd);
  if (ResultCode(init) != 200) {
    ::utils::StdLog().Println(init);
    return 1;
  }
  // The identity, public halves only, for whoever started the node.
  std::printf("identity %s\n", nlohmann::json::parse(init)["data"].dump().c_str());
  std::fflush(stdout);

  Log().SetLevel(7);
  zelbstorage::global::Log().SetLevel(7);
  ::utils::StdLog().Println("------------> areaName: " + config->AreaName);
  (void)module::im::SetAreaName(config->AreaName);
  const std::string started = module::im::RunP2p(config->RemoteAddr, config->NodeId, "test_api");
  if (ResultCode(started) != 200) {
    ::utils::StdLog().Println(started);
    return 1;
  }
  ::utils::StdLog().Println("wait 3s");
  std::this_thread::sleep_for(pauses.beforeApi);

  std::thread([c = *config, s = *settings] {
    auto served = handler::runApiSrv(c, s);
    // Only a port loop that ran out of ports comes back.
    ::utils::StdLog().Println("http interface stopped: " + (served ? std::string("no error") : served.error().message()));
    ExitNow(1);
  }).detach();

  const std::string uploaded = module::im::UpdateUserInfo(1, OwnProfileEnvelope());
  Log().Error("{}", uploaded);
  std::this_thread::sleep_for(pauses.beforeReader);
  module::base::UpdateIsAllRead(true);
  std::thread([] { handler::ReadMsg(); }).detach();

  WaitForStopSignal();
  std::printf("server shutdown\n");
  ExitNow(0);
}

}  // namespace zelbsdk::exp::funcs
