/*
 * Moves tokens, reads balances and estimates fees for a token bound to a chain: ERC-20 calls on
 * Ethereum and Polygon, the USDT contract on TRON. SwitchChain writes chain, chain id, endpoint
 * and contract into the token record, and the other operations branch on that binding. BuildTx
 * yields a nonce on the EVM chains and a hex-encoded node transaction on TRON; the caller returns
 * it as UnSignTx to SignTx and broadcasts the signed text last. TRON's transaction is built by the
 * node, so it is compared with the request before the key signs it.
 */
#include "zelbwallet/wallet/coins/token_erc20.h"


#include "utils/hex.h"
#include "utils/http_client.h"
#include "utils/json_log.h"
#include "utils/json_writer.h"
#include "utils/wipe.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/catch_global_error.h"
#include "zelbwallet/wallet/coins/coins.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/coins/trc20_fee.h"
#include "zelbwallet/wallet/evm/dynamic_fee_tx.h"
#include "zelbwallet/wallet/evm/erc20.h"
#include "zelbwallet/wallet/evm/fee_for_eth.h"
#include "zelbwallet/wallet/evm/rpc_client.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/tron/grpc_client.h"
#include "zelbwallet/wallet/tron/sign.h"

namespace zelbwallet::wallet::coins {

using namespace common;

// Copies just the name and the contract into a new record. Chain, chain id and endpoint stay as a
// fresh TokenERC20 has them, so the copy needs its own SwitchChain, and binding it does not touch
// this one.
std::shared_ptr<TokenERC20> TokenERC20::UnboundCopy() const {
  auto t = std::make_shared<TokenERC20>();
  t->Name = Name;
  t->ContractAddress = ContractAddress;
  return t;
}


utils::Result<Coin> TokenCoin::GetCoinWithMnemonic(std::string_view mnemonic, std::string_view, uint32_t index) {
  // Asking the registry for the token's own name would hand out another
  // token, without end: the chain's native coin derives the keys instead.
  const auto& types = CoinTypeMap();
  auto native = types.find(token_->Chain);
  // An unbound token has no chain to derive keys for and is refused here.
  if (token_->Chain.empty() || native == types.end()) return utils::Fail(ErrNoSupportCoin);
  auto coin = GetCoinWithType(token_->Chain, native->second);
  if (!coin) return utils::Fail(coin.error());
  auto c = (*coin)->GetCoinWithMnemonic(mnemonic, native->second, index);
  if (!c) return utils::Fail(c.error());
  // Only the labels are replaced; the rest of the record stays as the chain's native coin derived
  // it.
  c->Name = display_;
  c->Alias = token_->Name;
  return c;
}

// ---- chain binding and the Ethereum and Polygon operations

namespace {

namespace evm = zelbwallet::wallet::evm;

bool IsEvm(const TokenERC20& t) { return t.Chain == config::ETHChain || t.Chain == config::POLYGONChain; }

// "0x" and 40 hex digits.
utils::Result<std::string> ParseAddress(std::string_view text) {
  if (text.size() != 42) return utils::Fail(kErrInvalidAddress);
  auto b = evm::ParseHexBytes(text);
  if (!b) return utils::Fail(kErrInvalidAddress);
  return std::move(*b);
}

// The bound endpoint a build, sign or send dials: unset, it is named by its
// setting; a chain without one (the chain coin's name) cannot be dialled.
utils::Status CheckDial(const TokenERC20& t) {
  if (t.NetWork.empty()) {
    if (t.Chain == config::ETHChain) return utils::Fail(config::ErrNotSet("EthMainNetWorkAddr"));
    if (t.Chain == config::POLYGONChain) return utils::Fail(config::ErrNotSet("MaticMainNetWorkAddr"));
    return utils::Fail(kErrClient);
  }
  // The probe just carries the URL into the check; the later calls dial with a client of their
  // own.
  utils::HttpRequest probe;
  probe.url = t.NetWork;
  return utils::CheckHttpRequest(probe);
}

// Gwei to wei, cut toward zero; a negative fee, or one past its 256-bit
// field, has no encoding and is refused.
utils::Result<evm::BigInt> WeiOfGwei(std::string_view text, const utils::Error& notNumber) {
  auto d = Decimal::Parse(text);
  if (!d) return utils::Fail(notNumber);
  // "1.5" gwei becomes 1500000000 wei; "0.0000000019" gwei is 1.9 wei and becomes 1.
  return Units(*d, 9, MaxUint256());
}

}  // namespace

// ---- TRON: every token moves the USDT contract

namespace {

namespace tron = zelbwallet::wallet::tron;

inline const utils::Error& kErrTronMismatch = ::utils::ErrorConstant("unsigned transaction does not match the request");

// Amounts on TRON: six decimals, cut toward zero, in the call's 256-bit word.
utils::Result<BigInt> TronUnits(const Decimal& amount) { return Units(amount, 6, MaxUint256()); }

utils::Result<std::string> TronBalance(const TokenERC20& t, std::string_view address) {
  auto c = tron::GetTronGrpcClient();
  if (!c) return utils::Fail(c.error());
  auto units = tron::Trc20Balance(**c, t.ContractAddress, address);
  if (!units) {
    utils::LogZero().Error().Str("error", units.error().message()).Msg("GetSymbol");
    return utils::Fail(units.error());
  }
  // Divides by 1·10^6, the same six decimals as TronUnits: 1500000 units read as "1.5".
  auto coins = Decimal(*units, 0).Div(Decimal(1, 6));
  if (!coins) return utils::Fail(coins.error());
  return coins->String();
}

utils::Result<std::string> TronBuild(const BuildTxReq& req) {
  auto amount = Decimal::Parse(req.Amount);
  if (!amount) return utils::Fail(amount.error());
  // Refused before the node is asked for a transfer nobody wants.
  auto units = TronUnits(*amount);
  if (!units) return utils::Fail(units.error());
  auto c = tron::GetTronGrpcClient();
  if (!c) return utils::Fail(c.error());
  // The USDT contract whatever the token's own contract says.
  auto ext = tron::TransferV1(**c, config::TrxUsdtAddr, req.FromAddress, req.ToAddress, *units);
  if (!ext) return utils::Fail(ext.error());
  // The whole envelope is passed on, not just the transaction in it, because TronSign also checks
  // the txid it carries.
  return utils::HexEncode(ext->Marshal());
}

// The node's transaction must be the transfer the request asks for: one
// USDT transfer(ToAddress, amount) call from the key's own address.
utils::Status MatchesTokenRequest(const protocol::TransactionExtention& ext, const std::string& key,
                                  const SignTxReq& req, const BigInt& units) {
  if (!ext.Transaction) return utils::Fail(kErrTronMismatch);
  const auto& raw = ext.Transaction->GetRawData();
  // Exactly one contract: the signature covers the whole transaction, so a second call would be
  // signed along with the transfer.
  if (raw.Contract.size() != 1 || raw.Contract[0].Type != tron::kTriggerSmartContract) {
    return utils::Fail(kErrTronMismatch);
  }
  protocol::TriggerSmartContract call;
  if (!call.Unmarshal(raw.Contract[0].GetParameter().GetValue())) return utils::Fail(kErrTronMismatch);
  // The sender is derived from the signing key, so req.FromAddress plays no part in the
  // comparison.
  auto self = evm::AddressOfKey(key);
  auto usdt = tron::DecodeAddress(config::TrxUsdtAddr);
  auto to = tron::DecodeAddress(req.ToAddress);
  if (!self || !usdt || !to) return utils::Fail(kErrTronMismatch);
  // A decoded TRON address begins with a version byte, but the ABI call carries the bare 20 bytes,
  // hence substr(1).
  auto data = evm::Erc20Transfer(to->substr(1), units);
  if (!data) return utils::Fail(data.error());
  // Comparing the call data whole settles method, recipient and amount at once, and the zero
  // CallValue keeps TRX from moving along with the token. The txid is computed again from the
  // transaction, so the id given to the caller belongs to what is signed.
  if (call.GetOwnerAddress() != static_cast<char>(tron::kAddressVersion) + *self ||
      call.GetContractAddress() != *usdt || call.CallValue != 0 || call.GetData() != *data ||
      ext.GetTxid() != tron::TxId(*ext.Transaction)) {
    return utils::Fail(kErrTronMismatch);
  }
  return {};
}

utils::Result<SignedTx> TronSign(const SignTxReq& req, const std::string& key, const Decimal& amount) {
  auto units = TronUnits(amount);
  if (!units) return utils::Fail(units.error());
  auto bytes = utils::HexDecode(req.UnSignTx);
  if (!bytes) return utils::Fail(kErrUnsignedHex);
  protocol::TransactionExtention ext;
  if (auto st = ext.Unmarshal(*bytes); !st) return utils::Fail(st.error());
  // Must come before TrxSignWithKey: past this point nothing compares the transaction with the
  // request.
  if (auto st = MatchesTokenRequest(ext, key, req, *units); !st) return utils::Fail(st.error());
  if (auto st = tron::TrxSignWithKey(ext.Transaction.get(), key); !st) {
    return utils::Fail(st.error());
  }
  // The id has just been matched against the transaction, so it can be taken from the envelope. It
  // carries no "0x", unlike the EVM hash.
  return SignedTx{utils::HexEncode(ext.Transaction->Marshal()), utils::HexEncode(ext.GetTxid())};
}

utils::Status TronBroadcast(std::string_view bytes) {
  auto c = tron::GetTronGrpcClient();
  if (!c) {
    utils::LogZero().Info().Str("error", c.error().message()).Msg("Sign EncodeToBytes  error");
    return utils::Fail(c.error());
  }
  // The bytes are a bare Transaction, as TronSign marshals it, not the envelope that TronBuild
  // returns.
  protocol::Transaction tx;
  if (auto st = tx.Unmarshal(bytes); !st) return utils::Fail(st.error());
  auto r = (*c)->BroadcastTransaction(tx);
  if (!r) return utils::Fail(r.error());
  // The node refused it: its code and message.
  if (!r->Result || r->Code != 0) {
    return utils::Fail("result error(" + std::to_string(r->Code) + "): " + r->GetMessage());
  }
  return {};
}

}  // namespace

// Passing here does not mean that an operation supports the chain: Vorlk gets through, but
// GetBalance and GetFee have no branch for it and answer with their own errors. An unbound token,
// with its empty Chain, is stopped.
bool checkChain(const TokenERC20& t) {
  return t.Chain == config::ETHChain || t.Chain == config::TrxChain || t.Chain == config::POLYGONChain ||
         t.Chain == config::Vorlk;
}

utils::Status TokenCoin::SwitchChain(std::string_view chain) {
  using namespace config;
  // An unknown chain is refused before anything is written, so the token keeps its previous
  // binding.
  if (!chain.empty() && !CoinTypeMap().contains(chain)) return utils::Fail(kErrInvalidChain);
  TokenERC20& t = *token_;
  t.Chain = std::string(chain);
  const std::string& n = t.Name;
  // The empty name unbinds the token: it loses endpoint and contract, and checkChain refuses it
  // until it is bound again.
  if (chain.empty()) {
    t.ChainID = -1;
    t.NetWork.clear();
    t.ContractAddress.clear();
    return {};
  }
  if (chain == ETHChain) {
    t.ChainID = EthChainID;
    // The endpoint is copied at binding time. A later change of the setting reaches build, sign
    // and send only after another SwitchChain, whereas GetBalance and GetFee read the setting
    // themselves.
    t.NetWork = EthMainNetWorkAddr;
    // Picks the contract by the token's name, with BSC and BNBI sharing one; a null pointer means
    // that the token has no contract on this chain.
    const std::string* c = n == USDT   ? &EthUsdtAddr
                           : n == USDC ? &EthUsdcAddr
                           : n == DAI  ? &EthDaiAddr
                           : n == UNI  ? &EthUniAddr
                           : n == SHIB ? &EthShibAddr
                           : (n == BSC || n == BNBI) ? &EthBNBAddr
                           : n == WBTC  ? &EthWbtcAddr
                           : n == Vorlk ? &EthVorlkAddr
                           : n == USD   ? &EthUSDAddr
                                        : nullptr;
    if (!c) return utils::Fail(InitCoinErr);
    t.ContractAddress = *c;
    return {};
  }
  if (chain == POLYGONChain) {
    t.ChainID = MaticChainID;
    t.NetWork = MaticMainNetWorkAddr;
    // Polygon knows three tokens here; any other name ends in InitCoinErr.
    const std::string* c = n == DAI ? &MaticDaiAddr : n == USDT ? &MaticUsdtAddr : n == USDC ? &MaticUsdcAddr : nullptr;
    if (!c) return utils::Fail(InitCoinErr);
    t.ContractAddress = *c;
    return {};
  }
  if (chain == TrxChain) {
    // Every transfer on TRON moves the USDT contract: another token would
    // move USDT under its own name.
    if (n != USDT) return utils::Fail(InitCoinErr);
    // TRON goes through its own gRPC client, so there is no chain id or endpoint to keep.
    t.ChainID = -1;
    t.NetWork.clear();
    t.ContractAddress = TrxUsdtAddr;
    return {};
  }
  return utils::Fail(InitCoinErr);
}

utils::Result<std::string> TokenCoin::GetBalance(std::string_view address) {
  const TokenERC20& t = *token_;
  if (!checkChain(t)) return utils::Fail(InvalidChainNameErr);
  if (t.Chain == config::TrxChain) return TronBalance(t, address);
  if (!IsEvm(t)) return utils::Fail(utils::Error("not support chain:" + t.Chain));
  const bool eth = t.Chain == config::ETHChain;
  // The configured endpoint, not the bound one.
  auto url = config::Required(eth ? config::EthMainNetWorkAddr : config::MaticMainNetWorkAddr,
                              eth ? "EthMainNetWorkAddr" : "MaticMainNetWorkAddr");
  if (!url) return utils::Fail(url.error());
  // Both addresses are parsed before the first request, so a malformed one costs no round trip.
  auto contract = ParseAddress(t.ContractAddress);
  if (!contract) return utils::Fail(contract.error());
  auto owner = ParseAddress(address);
  if (!owner) return utils::Fail(owner.error());
  evm::RpcClient c(*url);
  evm::CallMsg call;
  call.to = *contract;
  call.data = evm::Erc20BalanceOf(*owner);
  auto balance = c.CallContract(call);
  if (!balance) return utils::Fail(balance.error());
  auto units = evm::AbiUint(*balance);
  if (!units) return utils::Fail(units.error());
  // The same message is sent a second time with other call data; the contract stays as set above.
  call.data = evm::Erc20Decimals();
  auto dec = c.CallContract(call);
  if (!dec) return utils::Fail(dec.error());
  auto decimals = evm::AbiUint(*dec);
  if (!decimals) return utils::Fail(decimals.error());
  // ERC-20 decimals are a uint8. The bound also has to hold before the cast to int64_t below, as
  // the node's word may be up to 256 bits wide.
  if (*decimals > 255) return utils::Fail(kErrDecimalsRange);
  // With 6 decimals, 2500000 units are divided by 10^6 and give "2.5".
  auto coins = Decimal(*units, 0).Div(Decimal(1, static_cast<int64_t>(*decimals)));
  if (!coins) return utils::Fail(coins.error());
  return coins->String();
}

static utils::Result<std::string> BuildTxOf(const TokenERC20& t, const BuildTxReq& req) {
  if (!checkChain(t)) return utils::Fail(InvalidChainNameErr);
  if (t.Chain == config::TrxChain) return TronBuild(req);
  if (auto st = CheckDial(t); !st) return utils::Fail(st.error());
  evm::RpcClient c(t.NetWork);
  auto from = ParseAddress(req.FromAddress);
  if (!from) return utils::Fail(from.error());
  auto nonce = c.NonceAt(*from);
  if (!nonce) return utils::Fail(nonce.error());
  // On the EVM chains the "unsigned transaction" is just the sender's nonce as decimal text, such
  // as "7"; SignTxOf reads it back from UnSignTx and builds the rest from the request.
  return std::to_string(*nonce);
}

static utils::Result<SignedTx> SignTxOf(const TokenERC20& t, const SignTxReq& req) {
  if (!checkChain(t)) return utils::Fail(InvalidChainNameErr);
  auto amount = Decimal::Parse(req.Amount);
  if (!amount) return utils::Fail(amount.error());
  // Works on a copy, because the prefix is cut off and the text wiped below; the caller's request
  // keeps its key.
  auto hexKey = req.PriKey;
  if (hexKey.starts_with("0x") || hexKey.starts_with("0X")) hexKey.erase(0, 2);
  // Text that is not hex turns into an empty key, so it gets the same error as a key of the wrong
  // form, and the message logged below holds no part of it.
  std::string key = utils::HexDecode(hexKey).value_or(std::string());
  utils::Wipe(hexKey);
  // Clears the key on every return below. Declared after key, it is destroyed first, while the
  // string still exists.
  utils::ScopedWipe wipe{key};
  if (!evm::CheckPrivateKey(key)) {
    utils::LogZero().Error().Msg("the private key could not be read");
    return utils::Fail(evm::kErrBadPrivateKey);
  }
  // Branches off before the endpoint and nonce checks, which a TRON token could not meet: its
  // NetWork is empty and its UnSignTx is a transaction.
  if (t.Chain == config::TrxChain) return TronSign(req, key, *amount);
  auto units = transformUnitOfCoin(t.Chain, t.Name, *amount);
  if (!units) return utils::Fail(units.error());
  // Signing asks the node nothing; the endpoint is still checked first.
  if (auto st = CheckDial(t); !st) return utils::Fail(st.error());
  auto contract = ParseAddress(t.ContractAddress);
  if (!contract) return utils::Fail(contract.error());
  auto nonce = Decimal::Parse(req.UnSignTx);
  if (!nonce) return utils::Fail(nonce.error());
  auto tip = WeiOfGwei(req.MaxPriority, kErrMaxPriorityNotNumber);
  if (!tip) return utils::Fail(tip.error());
  auto cap = WeiOfGwei(req.MaxFee, kErrMaxFeeNotNumber);
  if (!cap) return utils::Fail(cap.error());
  auto to = ParseAddress(req.ToAddress);
  if (!to) return utils::Fail(to.error());
  // Only the whole part of the nonce counts, so "7.9" is used as 7. One that does not fit 64 bits
  // ends in the range error, as does a negative gas limit, which the cast below would turn into a
  // huge one.
  auto n = Decimal(nonce->IntPart(), 0).Uint64();
  if (!n || req.GasLimit < 0) return utils::Fail(kErrAmountRange);
  evm::DynamicFeeTx tx;
  tx.chainId = t.ChainID;
  tx.nonce = *n;
  tx.maxPriorityFeePerGas = std::move(*tip);
  tx.maxFeePerGas = std::move(*cap);
  tx.gas = static_cast<uint64_t>(req.GasLimit);
  // The transaction is addressed to the token contract; the recipient and the amount travel in the
  // call data.
  tx.to = *contract;
  auto data = evm::Erc20Transfer(*to, *units);
  if (!data) return utils::Fail(data.error());
  tx.data = std::move(*data);
  if (auto st = tx.Sign(key); !st) {
    utils::LogZero().Info().Str("error", st.error().message()).Msg("Transfer err");
    return utils::Fail(st.error());
  }
  // Computed after signing and used twice, so the id returned is the hash handed to SignedText.
  const std::string hash = tx.Hash();
  return SignedTx{evm::SignedText(tx, hash), "0x" + utils::HexEncode(hash)};
}

utils::Result<std::string> TokenCoin::BuildTx(const BuildTxReq& req) {
  return Guarded([&] { return BuildTxOf(*token_, req); });
}

utils::Result<SignedTx> TokenCoin::SignTx(const SignTxReq& req) {
  return Guarded([&] { return SignTxOf(*token_, req); });
}

utils::Status TokenCoin::SendRawTransactionV1(std::string_view text) {
  const TokenERC20& t = *token_;
  if (!checkChain(t)) return utils::Fail(InvalidChainNameErr);
  auto bytes = utils::HexDecode(text);
  if (!bytes) return utils::Fail(kErrSignedHex);
  if (t.Chain == config::TrxChain) return TronBroadcast(*bytes);
  if (auto st = CheckDial(t); !st) return utils::Fail(st.error());
  evm::RpcClient c(t.NetWork);
  // This form takes the hex of a transaction in JSON and sends the raw encoding made from it;
  // SendRawTransaction forwards its text unchanged.
  auto tx = evm::TxFromJson(*bytes);
  if (!tx) return utils::Fail(tx.error());
  auto sent = c.SendRawTransaction(tx->Raw());
  if (!sent) return utils::Fail(sent.error());
  return {};
}

utils::Status TokenCoin::SendRawTransaction(std::string_view text) {
  const TokenERC20& t = *token_;
  if (!checkChain(t)) return utils::Fail(InvalidChainNameErr);
  if (t.Chain == config::TrxChain) {
    auto bytes = utils::HexDecode(text);
    if (!bytes) return utils::Fail(kErrSignedHex);
    return TronBroadcast(*bytes);
  }
  if (auto st = CheckDial(t); !st) return utils::Fail(st.error());
  evm::RpcClient c(t.NetWork);
  utils::JsonWriter w;
  // On the EVM chains the text goes to the node as it came, without being decoded here; hex is
  // checked only on the TRON branch.
  w.BeginArray().String(text).EndArray();
  auto r = c.Call("eth_sendRawTransaction", w.Take());
  if (!r) return utils::Fail(r.error());
  return {};
}

utils::Result<Coin> TokenCoin::GetChildCoin(uint32_t index, bool) {
  // The chain's name serves as both arguments, and the coin found is asked with false whatever
  // flag the caller gave.
  auto coin = GetCoinWithType(token_->Chain, token_->Chain);
  if (!coin) return utils::Fail(coin.error());
  return (*coin)->GetChildCoin(index, false);
}

// These two answer without asking a node: 0 and false say nothing about the account or the
// transaction.
utils::Result<uint64_t> TokenCoin::GetNonce(std::string_view) { return 0; }
utils::Result<bool> TokenCoin::TransactionSuccess(std::string_view) { return false; }

// ---- fees on Ethereum and Polygon

namespace {

void LogError(std::string_view what, const utils::Error& e) {
  utils::LogZero().Error().Msg(std::string(what) + std::string(e.message()));
}

// Wei as gwei, rounded half away from zero to 16 places.
Decimal GweiOfWei(const evm::BigInt& wei) { return Decimal(wei, 0).Div(Decimal(1, 9)).value(); }

const Decimal& OnePointTwo() {
  // 12·10^-1, exactly 1.2; a floating-point factor would bring rounding into the gas figures.
  static const Decimal d(12, -1);
  return d;
}

// "maxPriority" and "maxFee" in gwei, each read as a number.
utils::Result<std::pair<Decimal, Decimal>> Caps(std::string_view maxPriority, std::string_view maxFee) {
  auto tip = Decimal::Parse(maxPriority);
  if (!tip) return utils::Fail(kErrMaxPriorityNotNumber);
  auto cap = Decimal::Parse(maxFee);
  if (!cap) return utils::Fail(kErrMaxFeeNotNumber);
  // As they would be signed: wei in a 256-bit field.
  for (const Decimal* d : {&*tip, &*cap}) {
    // The wei value is dropped, as only its range matters; callers get the caps back in gwei with
    // their fractions intact.
    if (auto wei = Units(*d, 9, MaxUint256()); !wei) return utils::Fail(wei.error());
  }
  return std::pair{*tip, *cap};
}

}  // namespace

// Gas for a plain transfer when no estimate is to be had. GetFeeContract starts from it and
// replaces it only after a successful estimate.
int64_t DefaultTransferGas(std::string_view chain, std::string_view name) {
  using namespace config;
  if (chain == ETHChain) {
    if (name == DAI) return 29930;
    if (name == SHIB) return 34783;
    if (name == UNI) return 40130;
    if (name == USDC) return 40348;
    if (name == USDT) return 41309;
    if (name == WBTC) return 37287;
    if (name == Vorlk) return 45196;
    if (name == BNBI || name == BSC) return 42738;
  } else if (chain == POLYGONChain) {
    if (name == DAI) return 40210;
    if (name == USDT) return 42308;
    if (name == USDC) return 41652;
  }
  // Unlisted pairs get 45196, the highest figure in the table.
  return 45196;
}

utils::Result<Fee> GetFeeContract(std::string_view chain, std::string_view token, std::string_view from,
                                  std::string_view to, std::string_view contract, std::string_view amountText,
                                  std::string_view endpoint) {
  // Just these spellings of zero are replaced; "0.00" goes on as it is. At six decimals the
  // substitute is one unit.
  if (amountText.empty() || amountText == "0" || amountText == "0.0") amountText = "0.000001";
  auto fees = evm::GetFeeForEth(endpoint);
  if (!fees) {
    LogError("get fee list err:", fees.error());
    return utils::Fail(fees.error());
  }
  const Decimal B = GweiOfWei(fees->baseFee);
  const Decimal S = GweiOfWei(fees->suggestedTip);
  // All in gwei. With a base fee of 20 and a suggested tip of 2, T is 2 · 1.5 = 3 and M is 2 · 20
  // + 3 = 43.
  const Decimal T = S.Mul(Decimal(15, -1));
  // Ethereum's base fee rises by at most an eighth per block, so twice its value still covers it
  // after five full blocks (1.125^5 is about 1.80).
  const Decimal M = B.Mul(Decimal(2, 0)).Add(T);
  auto amount = Decimal::Parse(amountText);
  if (!amount) {
    LogError("parse number from amount err:", amount.error());
    return utils::Fail(amount.error());
  }
  auto units = transformUnitOfCoin(chain, token, *amount);
  if (!units) {
    LogError("transform unit of coin err:", units.error());
    return utils::Fail(units.error());
  }
  int64_t gas = DefaultTransferGas(chain, token);
  // Without both parties there is no call to simulate, and the default gas stands. If both are
  // given, a malformed address is an error, not a reason to fall back.
  if (!from.empty() && !to.empty()) {
    auto toAddr = ParseAddress(to);
    if (!toAddr) return utils::Fail(toAddr.error());
    auto fromAddr = ParseAddress(from);
    if (!fromAddr) return utils::Fail(fromAddr.error());
    auto contractAddr = ParseAddress(contract);
    if (!contractAddr) return utils::Fail(contractAddr.error());
    evm::CallMsg msg;
    msg.from = *fromAddr;
    msg.to = *contractAddr;
    // Back from gwei to wei: 43 becomes 43000000000, and a part below one wei is cut off.
    msg.maxFeePerGas = M.Shift(9).IntPart();
    // The plain suggestion, not the raised T; it cannot exceed the cap, since M already contains
    // 1.5 times it.
    msg.maxPriorityFeePerGas = fees->suggestedTip;
    auto data = evm::Erc20Transfer(*toAddr, *units);
    if (!data) return utils::Fail(data.error());
    msg.data = std::move(*data);
    auto est = evm::RpcClient(std::string(endpoint)).EstimateGas(msg);
    // A failed estimate is logged and the default kept, so a fee is still quoted, for instance
    // when the sender holds too few tokens and the call reverts. An estimate beyond int64_t keeps
    // the default too.
    if (est && *est <= static_cast<uint64_t>(INT64_MAX)) {
      gas = static_cast<int64_t>(*est);
    } else if (!est) {
      LogError("estimate gasLimit of contract transfer err:", est.error());
    }
  }
  // A fifth on top of the gas: 50000 becomes 60000.
  const Decimal A = Decimal::FromInt(gas).Mul(OnePointTwo());
  Fee f;
  f.CoinType = std::string(token);
  f.Chain = std::string(chain);
  f.FeeUnit = "gwei";
  // Each row points into f, so one loop fills three groups of fields. The tips come from the 25th,
  // 50th and 90th percentile figures, with 10, 5 and 2 seconds as the times shown.
  struct Tier {
    std::string *tip, *cap, *view;
    int64_t* time;
    int64_t seconds;
    const evm::BigInt* wei;
  } tiers[] = {{&f.Slow, &f.SlowMaxFee, &f.SlowView, &f.SlowTimeView, 10, &fees->p25},
               {&f.Base, &f.BaseMaxFee, &f.BaseView, &f.BaseTimeView, 5, &fees->p50},
               {&f.Fast, &f.FastMaxFee, &f.FastView, &f.FastTimeView, 2, &fees->p90}};
  for (const auto& t : tiers) {
    const Decimal P = GweiOfWei(*t.wei);
    // The same rule as M with the tier's own tip: base 20 and tip 1 give a cap of 41, and with
    // 60000 gas a view of 2460000 gwei.
    const Decimal cap = B.Mul(Decimal(2, 0)).Add(P);
    *t.tip = P.String();
    *t.cap = cap.String();
    *t.view = cap.Mul(A).String();
    *t.time = t.seconds;
  }
  f.MaxPriority = T.String();
  f.MaxFee = M.String();
  // The limit has to be whole, so 45196 · 1.2 = 54235.2 is cut to 54235, while the totals use the
  // uncut product. A value past int64_t becomes INT64_MAX.
  auto limit = Decimal(A.IntPart(), 0).Int64();
  f.GasLimit = limit.value_or(INT64_MAX);
  f.MaxTotalFee = M.Mul(A).String();
  // What is likely paid, against the ceiling above: (20 + 3) · 60000 = 1380000 gwei, where the
  // ceiling is 43 · 60000 = 2580000.
  f.EstimateTotalFee = B.Add(T).Mul(A).String();
  return f;
}

utils::Result<Fee> TokenCoin::GetFee(std::string_view from, std::string_view to, std::string_view amount) {
  const TokenERC20& t = *token_;
  if (!checkChain(t)) return utils::Fail(InvalidChainNameErr);
  if (IsEvm(t)) {
    const bool eth = t.Chain == config::ETHChain;
    // The configured endpoints, not the bound one.
    auto url = config::Required(eth ? config::EthMainNetWorkAddr : config::MaticMainNetWorkAddr,
                                eth ? "EthMainNetWorkAddr" : "MaticMainNetWorkAddr");
    if (!url) return utils::Fail(url.error());
    return GetFeeContract(t.Chain, t.Name, from, to, t.ContractAddress, amount, *url);
  }
  if (t.Chain == config::TrxChain) return TrxGetFee(t.Name, from, to, amount);
  // Vorlk ends up here: checkChain lets it pass, but there is no fee source for it.
  utils::LogZero().Error().Msg("not support chain for GetFeeV1, chain:" + t.Chain);
  return utils::Fail(NotSupportChain);
}

utils::Result<EstimateFeeResp> TokenCoin::EstimateFee(const EstimateFeeReq& req) {
  // A gas limit of 0 counts as not given, like an empty string.
  if (req.MaxPriority.empty() || req.MaxFee.empty() || req.GasLimit == 0) {
    return utils::Fail(kErrFeeInputsNeeded);
  }
  // Asks the bound endpoint, unlike GetFee, so the token must have been switched to its chain
  // first.
  auto fees = evm::GetFeeForEth(token_->NetWork);
  if (!fees) {
    LogError("get baseFee list err:", fees.error());
    return utils::Fail(fees.error());
  }
  const Decimal B = GweiOfWei(fees->baseFee);
  auto caps = Caps(req.MaxPriority, req.MaxFee);
  if (!caps) return utils::Fail(caps.error());
  const Decimal gas = Decimal::FromInt(req.GasLimit);
  EstimateFeeResp r;
  // With a tip of 2, a cap of 50, 60000 gas and a base fee of 20, the maximum is 3000000 gwei and
  // the estimate (20 + 2) · 60000 = 1320000.
  r.MaxTotalFee = caps->second.Mul(gas).String();
  r.EstimateTotalFee = B.Add(caps->first).Mul(gas).String();
  return r;
}

utils::Result<int64_t> TokenCoin::EstimateGasLimit(const GasLimitReq& req) {
  const TokenERC20& t = *token_;
  // This also turns TRON tokens away: SwitchChain leaves their NetWork empty, and CheckDial
  // answers that with kErrClient.
  if (auto st = CheckDial(t); !st) {
    LogError("GetFeeContract dial ethclient err:", st.error());
    return utils::Fail(st.error());
  }
  if (req.FromAddress.empty() || req.ToAddress.empty() || req.MaxPriority.empty() || req.MaxFee.empty()) {
    return utils::Fail(kErrGasInputsNeeded);
  }
  auto amount = Decimal::Parse(req.Amount);
  if (!amount) {
    LogError("parse number from amount err:", amount.error());
    return utils::Fail(amount.error());
  }
  auto units = transformUnitOfCoin(t.Chain, t.Name, *amount);
  if (!units) {
    LogError("transform unit of coin err:", units.error());
    return utils::Fail(units.error());
  }
  auto to = ParseAddress(req.ToAddress);
  if (!to) return utils::Fail(to.error());
  auto caps = Caps(req.MaxPriority, req.MaxFee);
  if (!caps) return utils::Fail(caps.error());
  auto from = ParseAddress(req.FromAddress);
  if (!from) return utils::Fail(from.error());
  auto contract = ParseAddress(t.ContractAddress);
  if (!contract) return utils::Fail(contract.error());
  evm::CallMsg msg;
  msg.from = *from;
  msg.to = *contract;
  // The caps are gwei, as everywhere else: read as wei they would be 10^9 too small.
  msg.maxPriorityFeePerGas = caps->first.Shift(9).IntPart();
  msg.maxFeePerGas = caps->second.Shift(9).IntPart();
  auto data = evm::Erc20Transfer(*to, *units);
  if (!data) return utils::Fail(data.error());
  msg.data = std::move(*data);
  auto est = evm::RpcClient(t.NetWork).EstimateGas(msg);
  // No default steps in here: the caller asked for the estimate itself, so its failure is
  // returned, unlike in GetFeeContract.
  if (!est) {
    LogError("estimate gasLimit of contract transfer err:", est.error());
    return utils::Fail(est.error());
  }
  // Adds the same fifth as GetFeeContract, 50000 giving 60000. The product is formed as a Decimal,
  // so a huge estimate fails the conversion and becomes kErrAmountRange instead of wrapping.
  auto limit = Decimal(BigInt(*est), 0).Mul(OnePointTwo()).Int64();
  if (!limit) return utils::Fail(kErrAmountRange);
  return *limit;
}

}  // namespace zelbwallet::wallet::coins
