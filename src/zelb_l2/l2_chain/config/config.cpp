#include "zelb_l2/l2_chain/config/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "keystore/v1/crypto/hash.h"
#include "zelb_l2/l2_chain/config/addr_pre.h"

namespace zelb_l2::l2_chain::config {
namespace {

std::string Join(std::string_view a, std::string_view b) { return (std::filesystem::path(a) / b).string(); }

[[noreturn]] void Stop(const utils::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

void Init(const cmd::genericconf::ConfConfig& conf) {
  static std::once_flag once;
  std::call_once(once, [&conf] {
    const auto& def = conf;
    AreaName = keystore::v1::crypto::Sha256("zelb_l2/l2_chain");
    SetAddrPre(def.AddrPrefix);
    RpcServer = def.EnableRpc;
    RPCUser = def.RpcUser;
    RPCPassword = def.RpcPasswd;
    CPUNUM = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    Store_fileinfo_self = Join(Store_dir, "self");
    Store_fileinfo_local = Join(Store_dir, "local");
    Store_fileinfo_net = Join(Store_dir, "net");
    Store_fileinfo_cache = Join(Store_dir, "cache");
    Store_temp = Join(Store_dir, "temp");
    Store_files = Join(Store_dir, "files");
    TxRateMap[Wallet_tx_type_contract] = {"TIMETOKEN_ContractTx_Create", std::chrono::nanoseconds(3'333'333)};
    SQLITE3DB_path = Join("conf", "sqlite3.db");
    ERROR_deposit_witness = Error("deposit shoud be:" + std::to_string(Mining_deposit));
    ERROR_name_deposit = Error(std::string("Domain name deposit is required at least") + "1");
    if (auto st = ::zelb_chain::config::DecodeExcludeTx(Exclude_Tx); !st) Stop(st.error());
  });
}

}  // namespace zelb_l2::l2_chain::config
