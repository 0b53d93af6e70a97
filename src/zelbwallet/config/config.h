// Settings of the multi-coin wallet: coin and chain names, chain ids, node
// endpoints, credentials and token contract addresses.
//
// Written during start-up (or by a host before it drives a coin), before any
// task reads them; not guarded. Endpoints, credentials and contract addresses
// have no built-in value: a coin operation that needs an empty one fails
// before any request with ErrNotSet's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbwallet::config {

// Coin and chain names.
inline std::string Vorlk = "QZB";  // the start-up sets it to the upper-cased address prefix
inline std::string VorlkChain = "QZBChain";
inline std::string TRX = "TRX";
inline std::string TrxChain = "TRON";
inline std::string SOL = "SOL";
inline std::string SOLChain = "Solana";
inline std::string XRP = "XRP";
inline std::string XRPChain = "Ripple";

// Token names.
inline std::string USDT = "USDT";
inline std::string USDC = "USDC";
inline std::string DAI = "DAI";
inline std::string UNI = "UNI";
inline std::string SHIB = "SHIB";
inline std::string WBTC = "WBTC";
inline std::string USD = "USD";
inline std::string BSC = "BNB";
inline std::string BNBI = "BNBI";

inline std::string ETHChain = "Ethereum";
inline std::string POLYGONChain = "Polygon";
inline int64_t EthChainID = 1;
inline int64_t MaticChainID = 137;

// Node endpoints and credentials. The own chain's user and password travel
// as request headers and are never logged.
inline std::string L1RpcUrl;
inline std::string L1RpcUser;
inline std::string L1RpcPassword;
// Plain http to a host other than loopback would carry the credentials in
// the clear; it is refused unless this is set.
inline bool L1RpcAllowHttp = false;
inline std::string TronGrpcMainNetWorkAddr;
// TLS to the TRON node's gRPC endpoint (nodes serve plain text).
inline bool TronGrpcTls = false;
inline std::string TronMainNetWorkAddr;
// The time limit of one request to the TRON node's HTTP API.
inline std::chrono::milliseconds TronHttpTimeout{30000};
inline std::string SolanaMainnet;
// The time limit of one Solana JSON-RPC exchange (a status query keeps its 10 s).
inline std::chrono::milliseconds SolanaRpcTimeout{30000};
inline std::string XrpMainNet;
// The time limit of one XRP Ledger JSON-RPC exchange.
inline std::chrono::milliseconds XrpRpcTimeout{30000};
inline std::string EthMainNetWorkAddr;
// The time limit of one Ethereum JSON-RPC exchange.
inline std::chrono::milliseconds EvmRpcTimeout{30000};
inline std::string MaticMainNetWorkAddr;

// Token contracts: "0x" hex on Ethereum and Polygon (set them through
// SetContractAddress, which lower-cases), Base58Check on TRON.
inline std::string EthUsdtAddr;
inline std::string EthUsdcAddr;
inline std::string EthDaiAddr;
inline std::string EthUniAddr;
inline std::string EthShibAddr;
inline std::string EthBNBAddr;
inline std::string EthWbtcAddr;
inline std::string EthVorlkAddr;
inline std::string EthUSDAddr;
inline std::string EthIBTCLAddr;
inline std::string MaticDaiAddr;
inline std::string MaticUsdtAddr;
inline std::string MaticUsdcAddr;
inline std::string TrxUsdtAddr;

// Stores an Ethereum-family contract address lower-cased.
void SetContractAddress(std::string& setting, std::string_view address);

// "<name> is not set".
utils::Error ErrNotSet(std::string_view name);
// The setting's value, or ErrNotSet(name) when it is empty.
utils::Result<std::string> Required(const std::string& value, std::string_view name);

}  // namespace zelbwallet::config
