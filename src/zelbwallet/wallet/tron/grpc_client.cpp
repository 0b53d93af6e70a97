/*
 * Sends protobuf messages to a TRON node as byte strings: each typed method marshals its request,
 * TronClient::Call carries it over the generic stub and blocks for the reply, and Typed parses the
 * bytes. The free functions at the end add the token work: they decode addresses, pack ABI data
 * into a trigger message and look at the node's result code before reading the rest.
 * TriggerContract, TriggerConstantContract and BroadcastTransaction leave that code to their
 * caller.
 */
#include "zelbwallet/wallet/tron/grpc_client.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>
#include <mutex>

#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/evm/erc20.h"
#include "zelbwallet/wallet/tron/sign.h"

namespace zelbwallet::wallet::tron {
namespace {

// Creating a channel does not wait for a connection: an unreachable target shows up as the error
// of a later call.
std::shared_ptr<grpc::Channel> NewChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  auto creds = config::TronGrpcTls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                   : grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(target, creds, args);
}

// A failed call passes through unparsed. An empty reply parses to a message of default values,
// which is why some lookups below test for emptiness themselves.
template <class Reply>
utils::Result<Reply> Typed(const utils::Result<std::string>& bytes) {
  if (!bytes) return utils::Fail(bytes.error());
  Reply r;
  if (auto st = r.Unmarshal(*bytes); !st) return utils::Fail(st.error());
  return r;
}

}  // namespace

struct TronClient::Impl {
  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub;
  explicit Impl(std::shared_ptr<grpc::Channel> ch) : channel(ch), stub(ch) {}
};

// NewChannel reads target_, not the moved-from parameter, and relies on target_ being declared
// before impl_.
TronClient::TronClient(std::string target)
    : target_(std::move(target)), impl_(std::make_unique<Impl>(NewChannel(target_))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
TronClient::~TronClient() = default;

utils::Result<std::string> TronClient::Call(std::string_view method, std::string_view request) const {
  grpc::ClientContext ctx;
  // The deadline also bounds the wait on the future below; without it a silent node could block
  // the caller forever.
  ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  grpc::Slice slice(request.data(), request.size());
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  // Returns at once, while gRPC goes on using ctx, req, resp and done, all locals of this frame,
  // so nothing may return before get() below.
  impl_->stub.UnaryCall(&ctx, "/protocol.Wallet/" + std::string(method), grpc::StubOptions(), &req, &resp,
                        [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status st = done.get_future().get();
  if (!st.ok()) {
    // The code is gRPC's number: a call that runs out of time reads "code = 4".
    return utils::Fail("rpc error: code = " + std::to_string(st.error_code()) + " desc = " + st.error_message());
  }
  std::vector<grpc::Slice> slices;
  std::string out;
  if (resp.Dump(&slices).ok()) {
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

utils::Result<protocol::TransactionExtention> TronClient::TriggerContract(const protocol::TriggerSmartContract& c) const {
  return Typed<protocol::TransactionExtention>(Call("TriggerContract", c.Marshal()));
}

utils::Result<protocol::TransactionExtention> TronClient::TriggerConstantContract(
    const protocol::TriggerSmartContract& c) const {
  return Typed<protocol::TransactionExtention>(Call("TriggerConstantContract", c.Marshal()));
}

utils::Result<protocol::Return> TronClient::BroadcastTransaction(const protocol::Transaction& tx) const {
  return Typed<protocol::Return>(Call("BroadcastTransaction", tx.Marshal()));
}

utils::Result<protocol::TransactionExtention> TronClient::CreateTransaction2(const protocol::TransferContract& c) const {
  auto ext = Typed<protocol::TransactionExtention>(Call("CreateTransaction2", c.Marshal()));
  if (!ext) return ext;
  if (ext->GetResult().Code != 0) return utils::Fail(ext->GetResult().GetMessage());
  return ext;
}

utils::Result<protocol::Transaction> TronClient::GetTransactionById(std::string_view id32) const {
  protocol::BytesMessage m;
  m.Value = std::string(id32);
  auto tx = Typed<protocol::Transaction>(Call("GetTransactionById", m.Marshal()));
  if (!tx) return tx;
  // All three parts must be missing: a transaction with just a signature or a result still counts
  // as found.
  if (!tx->RawData && tx->Signature.empty() && tx->Ret.empty()) return utils::Fail(kErrTransactionNotFound);
  return tx;
}

utils::Result<protocol::Account> TronClient::GetAccount(std::string_view address21) const {
  protocol::Account a;
  a.Address = std::string(address21);
  auto r = Typed<protocol::Account>(Call("GetAccount", a.Marshal()));
  if (!r) return r;
  // An answer without an address is taken as no such account.
  if (r->GetAddress().empty()) return utils::Fail(kErrAccountNotFound);
  return r;
}

// Unlike in GetAccount, an empty reply is no error here: it comes back as a message of default
// values.
utils::Result<protocol::AccountResourceMessage> TronClient::GetAccountResource(std::string_view address21) const {
  protocol::Account a;
  a.Address = std::string(address21);
  return Typed<protocol::AccountResourceMessage>(Call("GetAccountResource", a.Marshal()));
}

utils::Result<std::shared_ptr<TronClient>> GetTronGrpcClient() {
  static std::mutex mu;
  static auto* const current = new std::shared_ptr<TronClient>();  // guarded by mu; lives for the process
  auto target = config::Required(config::TronGrpcMainNetWorkAddr, "TronGrpcMainNetWorkAddr");
  if (!target) return utils::Fail(target.error());
  // Held over the comparison, the replacement and the copy of the handle returned, so no thread
  // copies the pointer while another replaces it.
  std::lock_guard lock(mu);
  if (!*current || (*current)->Target() != *target) *current = std::make_shared<TronClient>(*target);
  return *current;
}

namespace {

// Builds the message for both trigger calls from address texts, stored as 21 bytes each. If both
// are bad, the contract's error is the one returned.
utils::Result<protocol::TriggerSmartContract> Call(std::string_view contract, std::string_view from,
                                                   std::string data) {
  auto c = DecodeAddress(contract);
  if (!c) return utils::Fail(c.error());
  auto f = DecodeAddress(from);
  if (!f) return utils::Fail(f.error());
  protocol::TriggerSmartContract t;
  t.OwnerAddress = std::move(*f);
  t.ContractAddress = std::move(*c);
  t.Data = std::move(data);
  return t;
}

// A result code other than success fails with the node's message.
utils::Status Succeeded(const protocol::TransactionExtention& ext) {
  if (ext.GetResult().Code != 0) return utils::Fail(ext.GetResult().GetMessage());
  return {};
}

}  // namespace

utils::Result<protocol::TransactionExtention> TransferV1(const TronClient& c, std::string_view contract,
                                                         std::string_view from, std::string_view to,
                                                         const common::BigInt& amount) {
  auto toAddr = DecodeAddress(to);
  if (!toAddr) return utils::Fail(toAddr.error());
  // ABI addresses have 20 bytes: substr(1) drops the leading 0x41 from the 21 decoded ones.
  auto data = evm::Erc20Transfer(toAddr->substr(1), amount);
  if (!data) return utils::Fail(data.error());
  auto call = Call(contract, from, *data);
  if (!call) return utils::Fail(call.error());
  auto ext = c.TriggerContract(*call);
  if (!ext) return utils::Fail(ext.error());
  if (auto st = Succeeded(*ext); !st) return utils::Fail(st.error());
  if (!ext->Transaction) return utils::Fail(kErrNoTransaction);
  ext->Transaction->RawData.Mutable().FeeLimit = kFeeLimit;
  // Must follow the line above: the id hashes the raw data, which the new limit (30000000 sun, or
  // 30 TRX) has just changed. Signing has to come later still, as the signature covers this id.
  ext->Txid = TxId(*ext->Transaction);
  return ext;
}

utils::Result<common::BigInt> Trc20Balance(const TronClient& c, std::string_view contract, std::string_view owner) {
  auto o = DecodeAddress(owner);
  if (!o) return utils::Fail(o.error());
  auto call = Call(contract, owner, evm::Erc20BalanceOf(o->substr(1)));
  if (!call) return utils::Fail(call.error());
  auto ext = c.TriggerConstantContract(*call);
  if (!ext) return utils::Fail(ext.error());
  if (auto st = Succeeded(*ext); !st) return utils::Fail(st.error());
  // Guards the [0] below, the one result that is read.
  if (ext->ConstantResult.empty()) return utils::Fail(kErrEmptyConstantResult);
  return evm::AbiUint(ext->ConstantResult[0]);
}

}  // namespace zelbwallet::wallet::tron
