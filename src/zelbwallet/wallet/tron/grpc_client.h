// The TRON node client: unary calls "/protocol.Wallet/<Method>" through
// gRPC's generic stub, 5 s each, plain text unless the setting TronGrpcTls
// asks for TLS, keep-alive pings every 60 s also without calls.
//
// Safe from any thread. The process-wide client is a shared handle: one
// swapped for a new endpoint lives on until the calls holding it end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/common/decimal.h"
#include "zelbwallet/wallet/tron/protos/tron.pb.h"

namespace zelbwallet::wallet::tron {

inline const utils::Error& kErrAccountNotFound = ::utils::ErrorConstant("account not found");
inline const utils::Error& kErrTransactionNotFound = ::utils::ErrorConstant("transaction info not found");
inline const utils::Error& kErrEmptyConstantResult = ::utils::ErrorConstant("abi: empty constant result");

class TronClient {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{5000};

  explicit TronClient(std::string target);
  ~TronClient();
  TronClient(const TronClient&) = delete;
  TronClient& operator=(const TronClient&) = delete;

  const std::string& Target() const { return target_; }

  // One call: the reply's bytes, or the call's status as the error.
  utils::Result<std::string> Call(std::string_view method, std::string_view request) const;

  utils::Result<protocol::TransactionExtention> TriggerContract(const protocol::TriggerSmartContract& c) const;
  utils::Result<protocol::TransactionExtention> TriggerConstantContract(const protocol::TriggerSmartContract& c) const;
  utils::Result<protocol::Return> BroadcastTransaction(const protocol::Transaction& tx) const;
  // A TRX transfer as the node builds it; a result code other than success
  // fails with the node's message.
  utils::Result<protocol::TransactionExtention> CreateTransaction2(const protocol::TransferContract& c) const;
  // An empty answer (no such transaction) is kErrTransactionNotFound.
  utils::Result<protocol::Transaction> GetTransactionById(std::string_view id32) const;
  utils::Result<protocol::Account> GetAccount(std::string_view address21) const;
  utils::Result<protocol::AccountResourceMessage> GetAccountResource(std::string_view address21) const;

 private:
  struct Impl;
  std::string target_;
  std::unique_ptr<Impl> impl_;
};

// The client for the setting TronGrpcMainNetWorkAddr, made on first use and
// remade when the setting has changed.
utils::Result<std::shared_ptr<TronClient>> GetTronGrpcClient();

// The fee limit a built transfer gets, in sun.
inline constexpr int64_t kFeeLimit = 30000000;

// A TRC-20 transfer(to, amount) from `from` as the node builds it: the fee
// limit set and the id recomputed. Addresses are Base58Check texts.
utils::Result<protocol::TransactionExtention> TransferV1(const TronClient& c, std::string_view contract,
                                                         std::string_view from, std::string_view to,
                                                         const common::BigInt& amount);
// balanceOf(owner) through a constant call.
utils::Result<common::BigInt> Trc20Balance(const TronClient& c, std::string_view contract, std::string_view owner);

}  // namespace zelbwallet::wallet::tron
