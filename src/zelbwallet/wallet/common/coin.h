// The wallet's coin interface and the records that cross it: one ICoin per
// coin (or token on a chain), handed out by the coin registry as unbound
// clones.
//
// Records are plain values. An ICoin's thread safety is its type's own; the
// coins of this wallet keep no mutable state shared between copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbwallet::wallet::common {

inline const utils::Error& ErrNoSupportCoin = ::utils::ErrorConstant("unknown coin");
inline const utils::Error& ErrorUnLoadWallet = ::utils::ErrorConstant("wallet not loaded");

// A derived wallet coin. PriKey never goes into the JSON form.
struct Coin {
  std::string Name;
  std::string Alias;
  std::string PriKey;
  std::string Address;

  std::string Json() const;  // {"name","alias","address"}
};

struct BuildTxReq {
  std::string FromAddress;
  std::string ToAddress;
  std::string Amount;
  std::string MaxFee;
  std::string MaxPriority;
  int64_t GasLimit = 0;
  std::string Fee;
};

using EstimateFeeReq = BuildTxReq;

struct GasLimitReq {
  std::string FromAddress;
  std::string ToAddress;
  std::string Amount;
  std::string MaxFee;
  std::string MaxPriority;
};

struct SignTxReq {
  std::string UnSignTx;
  std::string ToAddress;
  std::string PriKey;
  std::string Amount;
  int64_t FrozenTime = 0;
  std::string MaxFee;
  std::string MaxPriority;
  int64_t GasLimit = 0;
  std::string Fee;
};

struct EstimateFeeResp {
  std::string EstimateTotalFee;
  std::string MaxTotalFee;

  std::string Json() const;  // {"estimateTotalFee","maxTotalFee"}
};

// A fee suggestion; the JSON form keeps the member order.
struct Fee {
  std::string CoinType;
  std::string Chain;
  std::string FeeUnit;
  std::string Slow;
  std::string SlowMaxFee;
  std::string Base;
  std::string BaseMaxFee;
  std::string Fast;
  std::string FastMaxFee;
  std::string SlowView;
  std::string BaseView;
  std::string FastView;
  int64_t SlowTimeView = 0;
  int64_t BaseTimeView = 0;
  int64_t FastTimeView = 0;
  std::string CostEnergy;
  std::string CostEnergyUseTrx;
  std::string CostBandwidth;
  std::string CostBandwidthUseTrx;
  std::string BaseFee;
  std::string MaxPriority;
  int64_t GasLimit = 0;
  std::string MaxFee;
  std::string MaxTotalFee;
  std::string EstimateTotalFee;
  std::string UnitPrice;

  std::string Json() const;
};

struct SignedTx {
  std::string tx;
  std::string id;
};

class ICoin;
using ICoinPtr = std::shared_ptr<ICoin>;

class ICoin {
 public:
  virtual ~ICoin() = default;

  virtual utils::Result<std::string> BuildTx(const BuildTxReq& req) = 0;
  virtual ICoinPtr Clone() const = 0;
  virtual utils::Result<EstimateFeeResp> EstimateFee(const EstimateFeeReq& req) = 0;
  virtual utils::Result<int64_t> EstimateGasLimit(const GasLimitReq& req) = 0;
  // The balance as a plain decimal text in whole coins.
  virtual utils::Result<std::string> GetBalance(std::string_view address) = 0;
  virtual utils::Result<Coin> GetChildCoin(uint32_t index, bool witness) = 0;
  virtual utils::Result<Coin> GetCoinWithMnemonic(std::string_view mnemonic, std::string_view coinType,
                                                  uint32_t index) = 0;
  virtual utils::Result<Fee> GetFee(std::string_view from, std::string_view to, std::string_view amount) = 0;
  virtual utils::Result<uint64_t> GetNonce(std::string_view address) = 0;
  virtual utils::Status SendRawTransaction(std::string_view tx) = 0;
  virtual utils::Status SendRawTransactionV1(std::string_view tx) = 0;
  virtual utils::Result<SignedTx> SignTx(const SignTxReq& req) = 0;
  virtual utils::Status SwitchChain(std::string_view chain) = 0;
  virtual utils::Result<bool> TransactionSuccess(std::string_view id) = 0;
};

}  // namespace zelbwallet::wallet::common
