// The L2 transaction model against tx_vectors.py (hashlib SHA3-256,
// python3-nacl Ed25519, records written by hand there): per class the
// signed bytes, signature, serialisation, id and record; then the checks'
// orders, the parser's rows, the figures, the views and the caches.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <thread>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/mining/tx_classes.h"
#include "zelb_l2/l2_chain/mining/tx_parse.h"
#include "zelb_l2/proto/go_protos/L2tx_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

namespace cfg = zelb_l2::l2_chain::config;

// Expected bytes for one class, in hex apart from name and payForm. An empty signature marks a
// class that refuses to sign. The order of the entries matters to later tests, which take index 0
// as the pay and index 3 as the contract.
struct L2TxVector {
  const char* name;
  uint64_t cls;
  // What the class's signer signs for input 0. For NFT and contract this is more than the common
  // bytes GetWaitSign gives through TxBase.
  const char* sign0;
  const char* signature;
  const char* serialize;
  const char* id;
  const char* record;
  // The base64 text of ToBase64, which uses the common pay record whatever the class.
  const char* payForm;
};
#include "zelb_l2/l2_chain/mining/tx_vectors.inc"

// Dereferences the decoder's result unchecked, so the argument must be valid hex.
std::string Unhex(std::string_view h) { return *utils::HexDecode(h); }

Vout Out(uint64_t value, std::string_view addrHex, uint64_t frozen = 0, std::string domain = {}, uint64_t dtype = 0) {
  Vout v;
  v.Value = value;
  v.Address = AddressCoin(Unhex(addrHex));
  v.FrozenHeight = frozen;
  v.Domain = std::move(domain);
  v.DomainType = dtype;
  return v;
}

// Sets the declared count to 1 rather than counting the list, so it fits a transaction that has no
// input yet.
void OneInput(TxBase& tx, uint64_t nonce) {
  auto& v = tx.Vin.emplace_back();
  v.Puk = Unhex(kVecPuk);
  v.Nonce = nonce;
  tx.Vin_total = 1;
}

// The transactions the python script builds, unsigned.
std::shared_ptr<TxBase> Build(std::string_view name) {
  // These values feed the golden vectors: changing one changes the signed bytes, id or record, and
  // the vectors must then be generated again. Tests that need other amounts alter the returned
  // object instead.
  if (name == "pay") {
    auto t = std::make_shared<Tx_Pay>();
    OneInput(*t, 5);
    t->Vout = {Out(1000, kVecAddrOther), Out(7, kVecAddrMe, 3, "d.im", 2)};
    t->Vout_total = 2;
    t->Gas = 10;
    t->LockHeight = 500;
    t->Payload = "hi";
    return t;
  }
  if (name == "reward") {
    auto t = std::make_shared<Tx_reward>();
    OneInput(*t, 0);
    // The second output is 0 on purpose of the rules: a reward accepts zero amounts, and the
    // counting still makes an entry for such an address.
    t->Vout = {Out(500, kVecAddrMe), Out(0, kVecAddrOther)};
    t->Vout_total = 2;
    t->LockHeight = 9;
    return t;
  }
  if (name == "nft") {
    auto t = std::make_shared<Tx_nft>();
    OneInput(*t, 3);
    t->Gas = 7;
    t->LockHeight = 40;
    t->NFT_ID = std::string(8, '\x09');
    t->NFT_Owner = AddressCoin(Unhex(kVecAddrOther));
    t->NFT_name = "Name";
    t->NFT_symbol = "SYM";
    t->NFT_resources = "ipfs://r";
    return t;
  }
  if (name == "contract") {
    auto t = std::make_shared<Tx_Contract>();
    OneInput(*t, 9);
    t->Vout = {Out(10, kVecAddrOther)};
    t->Vout_total = 1;
    t->Gas = 3;
    t->LockHeight = 77;
    t->Payload = "\x60\x80";
    t->Action = "call";
    t->GzipSource = "\x1f\x8bsrc";
    t->GzipAbi = "[abi]";
    t->ContractClass = 1;
    t->GasPrice = 5;
    return t;
  }
  if (name == "deposit") {
    auto t = std::make_shared<Tx_l2deposit>();
    OneInput(*t, 0);
    t->Vout = {Out(50, kVecAddrMe)};
    t->Vout_total = 1;
    t->LockHeight = 12;
    t->Payload = "\x01\x02";
    return t;
  }
  // A name that matches none of the branches above also ends here, so a misspelt class is built as
  // delayed.
  auto t = std::make_shared<Tx_l2delayed>();
  OneInput(*t, 0);
  t->Vout = {Out(0, kVecAddrOther)};
  t->Vout_total = 1;
  return t;
}

std::shared_ptr<TxBase> Signed(std::string_view name) {
  auto t = Build(name);
  // A delayed transaction gives no signature and is returned unsigned; the others are signed on
  // input 0. The id is not built, so a caller can still change fields and then call BuildHash.
  if (auto sig = t->GetSign(Unhex(kVecPrk), 0)) t->SetSign(0, *sig);
  return t;
}

TEST(L2Tx, GoldenBytesPerClass) {
  const std::string prk = Unhex(kVecPrk);
  for (const auto& v : kL2TxVectors) {
    SCOPED_TRACE(v.name);
    auto t = Build(v.name);
    EXPECT_EQ(t->Class(), v.cls);
    // The signed bytes, as the class's signer builds them.
    auto sig = t->GetSign(prk, 0);
    // The delayed class takes this branch: its GetSign answers none even with a good key and an
    // input present.
    if (*v.signature == '\0') {
      EXPECT_FALSE(sig.has_value());
    } else {
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(utils::HexEncode(*sig), v.signature);
      EXPECT_TRUE(VerifyChainSign(Unhex(kVecPuk), Unhex(v.sign0), *sig));
      EXPECT_TRUE(t->SetSign(0, *sig));
    }
    // One comparison covers both cases: the common bytes must equal the signed ones for pay,
    // reward, deposit and delayed, and must differ for 17 and 20, whose signers add their own
    // fields.
    EXPECT_EQ(utils::HexEncode(*t->GetWaitSign(0)) == v.sign0, v.cls != 17 && v.cls != 20);
    EXPECT_EQ(utils::HexEncode(t->Serialize()), v.serialize);
    t->BuildHash();
    EXPECT_EQ(utils::HexEncode(t->Hash), v.id);
    EXPECT_EQ(t->HexHash(), v.id);
    // The id opens with the class as a little-endian 64-bit word. Class 100, for example, gives
    // the byte 0x64 followed by seven zero bytes.
    EXPECT_EQ(t->Hash.substr(0, 8), std::string(1, static_cast<char>(v.cls)) + std::string(7, '\0'));
    EXPECT_EQ(utils::HexEncode(*t->Proto()), v.record);
    EXPECT_EQ(*t->ToBase64(), v.payForm);
    EXPECT_TRUE(t->CheckSign()) << t->CheckSign().error().message();
    // The record parses back under c = 0 and under its class to the same bytes.
    for (uint64_t c : {uint64_t{0}, v.cls}) {
      auto back = ParseTxBaseProto(c, Unhex(v.record));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ((*back)->Class(), v.cls);
      EXPECT_EQ(utils::HexEncode((*back)->GetHash()), v.id);
      // The parser clears parts of a delayed row, so its serialisation and record are not held to
      // the original bytes. Its carried id is still compared above.
      if (v.cls != 102) {
        EXPECT_EQ(utils::HexEncode((*back)->Serialize()), v.serialize);
        EXPECT_EQ(utils::HexEncode(*(*back)->Proto()), v.record);
      }
      EXPECT_TRUE((*back)->CheckSign());
    }
  }
}

// BuildHash fills an empty Hash and leaves any other value alone, even one that is no digest, such
// as "kept". Code that changes a field and needs a new id must clear Hash first; here Gas goes to
// 11 and the id stays.
TEST(L2Tx, IdsAreSetOnce) {
  auto t = Signed("pay");
  t->Hash = "kept";
  t->BuildHash();
  EXPECT_EQ(t->Hash, "kept");
  t->Hash.clear();
  t->BuildHash();
  const std::string first = t->Hash;
  t->Gas = 11;  // a later change does not rebuild the id
  t->BuildHash();
  EXPECT_EQ(t->Hash, first);
}

TEST(L2Tx, SerialisationEdges) {
  Tx_Pay t;
  OneInput(t, 0);
  // A nonce of 0 adds no bytes after the key. A larger one adds its big-endian bytes without
  // leading zeros, so 256 becomes 01 00.
  EXPECT_EQ(t.Vin[0].SerializeVin(), Unhex(kVecPuk));
  t.Vin[0].Nonce = 256;
  EXPECT_EQ(t.Vin[0].SerializeVin(), Unhex(kVecPuk) + std::string("\x01\x00", 2));
  // Declared counts as they stand, every entry written.
  t.Vin.push_back(t.Vin[0]);
  t.Vin_total = 3;
  // The declared count is 3 while the list holds two inputs. The word at offset 8 shows the 3, and
  // the length shows that two were written.
  std::string s = t.Serialize();
  EXPECT_EQ(s.substr(8, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  // The sum is 108: two words, two inputs of a 32-byte key and a 2-byte nonce (68), then three
  // more words. With no outputs and no payload, nothing else follows.
  EXPECT_EQ(s.size(), 8 + 8 + 2 * (32 + 2) + 8 + 8 + 8);
  // Inputs sign up to their count, not past it.
  auto at2 = t.GetSignSerialize(std::nullopt, 2);
  // Index 2 equals the size of the list and is still accepted, and the word at offset 16 carries
  // it. Index 3 gives none, and GetSign passes that on.
  ASSERT_TRUE(at2);
  EXPECT_EQ(at2->substr(16, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_FALSE(t.GetSignSerialize(std::nullopt, 3));
  EXPECT_FALSE(t.GetSign(Unhex(kVecPrk), 3));
  // The optional first argument is put in front of the bytes as it stands, without a length.
  EXPECT_EQ(*t.GetSignSerialize(std::string_view("P"), 0), "P" + *t.GetSignSerialize(std::nullopt, 0));
  EXPECT_FALSE(t.GetSign("", 0));
  // Outputs: value, address, frozen height, domain type, domain.
  Vout o = Out(1, kVecAddrMe, 2, "dm", 3);
  EXPECT_EQ(o.Serialize(), std::string("\x01\0\0\0\0\0\0\0", 8) + Unhex(kVecAddrMe) + std::string("\x02\0\0\0\0\0\0\0", 8) +
                               std::string("\x03\0\0\0\0\0\0\0", 8) + "dm");
  t.Vout = {o};
  EXPECT_EQ(*t.GetVoutSignSerialize(0), std::string(8, '\0') + o.Serialize());
  EXPECT_FALSE(t.GetVoutSignSerialize(1));
  // SetSign needs an existing entry, so 2 is refused here although GetSignSerialize accepted it
  // for the same two inputs.
  EXPECT_FALSE(t.SetSign(2, "x"));
  EXPECT_TRUE(t.SetSign(1, "x"));
}

// One case of a check-order table. A fault made in change is covered by the signature and must be
// caught by a rule of its own; one made in after also tests what the signature covers.
struct CheckRow {
  const char* name;
  std::function<void(TxBase&)> change;  // applied before signing
  std::function<void(TxBase&)> after;   // applied after signing
  // Points to the shared constant, since errors compare by identity: two errors made separately
  // with the same text are not equal.
  const Error* want;                    // null: passes
};

void RunCheckRows(std::string_view cls, const std::vector<CheckRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(cls) + ": " + r.name);
    auto t = Build(cls);
    if (r.change) r.change(*t);
    // The rows that clear the inputs leave no entry to hold a signature, and indexing Vin[0] would
    // be undefined.
    if (!t->Vin.empty()) {
      if (auto sig = t->GetSign(Unhex(kVecPrk), 0)) t->Vin[0].Sign = *sig;
    }
    if (r.after) r.after(*t);
    auto st = t->CheckSign();
    if (r.want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // A fatal assertion leaves this helper, not the calling test, so the remaining rows of the
      // same class are skipped and the test goes on.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *r.want);
    }
  }
}

// Leaves Vin_total at 1. The refusals that follow therefore come from the length of the list,
// while the limit on outputs is tested through the declared Vout_total alone.
auto TwoInputs = [](TxBase& t) { t.Vin.push_back(t.Vin[0]); };
auto NoInput = [](TxBase& t) { t.Vin.clear(); };
auto Nonce = [](uint64_t n) { return [n](TxBase& t) { t.Vin[0].Nonce = n; }; };
// Flipping one bit keeps the length, so the refusal comes from verifying the signature and not
// from its size. The other branch serves a transaction that has no signature to damage.
auto BadSign = [](TxBase& t) {
  if (t.Vin[0].Sign.size() > 5) {
    t.Vin[0].Sign[5] ^= 1;
  } else {
    t.Vin[0].Sign = "bad";
  }
};
auto VoutTotal = [](uint64_t n) { return [n](TxBase& t) { t.Vout_total = n; }; };

// A row with two faults fixes which one is reported. With two inputs and nonce 0 the input count
// wins; with a zero output and a damaged signature the amount wins. The limit of 10000 outputs is
// inclusive. A nonce changed after signing still passes, because a pay's signed bytes don't
// contain it.
TEST(L2Tx, PayCheckOrder) {
  RunCheckRows("pay", {
      {"two inputs before the nonce", [](TxBase& t) { TwoInputs(t); t.Vin[1].Nonce = 0; t.Vin[0].Nonce = 0; },
       nullptr, &cfg::ERROR_pay_vin_too_much},
      {"no input", NoInput, nullptr, &cfg::ERROR_pay_vin_too_much},
      {"nonce 0", Nonce(0), nullptr, &cfg::ERROR_pay_nonce_is_nil},
      {"Vout_total 10000", VoutTotal(10000), nullptr, nullptr},
      {"Vout_total 10001", VoutTotal(10001), nullptr, &cfg::ERROR_pay_vout_too_much},
      {"zero second output before a bad signature", [](TxBase& t) { t.Vout[1].Value = 0; }, BadSign,
       &cfg::ERROR_amount_zero},
      {"zero first output, good signature", [](TxBase& t) { t.Vout[0].Value = 0; }, nullptr, &cfg::ERROR_amount_zero},
      {"bad signature", nullptr, BadSign, &cfg::ERROR_sign_fail},
      {"short key", nullptr, [](TxBase& t) { t.Vin[0].Puk.pop_back(); }, &cfg::ERROR_sign_fail},
      {"short signature", nullptr, [](TxBase& t) { t.Vin[0].Sign.pop_back(); }, &cfg::ERROR_sign_fail},
      {"nonce changed after signing", nullptr, Nonce(6), nullptr},
      {"no outputs", [](TxBase& t) { t.Vout.clear(); t.Vout_total = 0; }, nullptr, nullptr},
  });
  // CheckBase alone: zero first output passes, zero second fails, no input passes.
  Tx_Pay p;
  OneInput(p, 1);
  p.Vout = {Out(0, kVecAddrOther), Out(5, kVecAddrOther)};
  p.Vin[0].Sign = *p.GetSign(Unhex(kVecPrk), 0);
  // The shared check lets a zero first output through, while the pay's CheckSign refuses it in the
  // rows above. That rule therefore belongs to the pay class and not to CheckBase.
  EXPECT_TRUE(p.CheckBase());
  // The swap moves the zero to the second place. The signature was made before it, yet the amount
  // is what gets reported.
  std::swap(p.Vout[0], p.Vout[1]);
  EXPECT_EQ(p.CheckBase().error(), cfg::ERROR_amount_zero);
  p.Vin.push_back(p.Vin[0]);  // two inputs: refused before any output is looked at
  EXPECT_EQ(p.CheckBase().error(), cfg::ERROR_pay_vin_too_much);
  // Without inputs there is no signature to verify, and the second swap has put the zero back in
  // first place, so nothing is left to refuse.
  p.Vin.clear();
  std::swap(p.Vout[0], p.Vout[1]);
  EXPECT_TRUE(p.CheckBase());
}

// Reward and deposit reverse the pay's nonce rule: they need 0, and a nonce of 1 is answered with
// the same ERROR_pay_nonce_is_nil that a pay gives for 0. They also accept zero amounts and ignore
// the declared output count, so 20000 passes.
TEST(L2Tx, RewardDepositDelayedCheckOrder) {
  for (const char* cls : {"reward", "deposit"}) {
    RunCheckRows(cls, {
        {"two inputs", TwoInputs, nullptr, &cfg::ERROR_pay_vin_too_much},
        {"no input", NoInput, nullptr, &cfg::ERROR_pay_vin_too_much},
        {"nonce 1", Nonce(1), nullptr, &cfg::ERROR_pay_nonce_is_nil},
        {"bad signature", nullptr, BadSign, &cfg::ERROR_sign_fail},
        {"zero outputs pass", [](TxBase& t) { for (auto& v : t.Vout) v.Value = 0; }, nullptr, nullptr},
        {"Vout_total unchecked", VoutTotal(20000), nullptr, nullptr},
    });
  }
  // CheckSign of this class returns success without reading anything, so even no input, two inputs
  // or a damaged signature must pass.
  RunCheckRows("delayed", {
      {"no input", NoInput, nullptr, nullptr},
      {"anything", [](TxBase& t) { TwoInputs(t); t.Vout_total = 99999; }, BadSign, nullptr},
  });
  auto d = Build("delayed");
  EXPECT_FALSE(d->GetSign(Unhex(kVecPrk), 0));
  EXPECT_TRUE(d->GetWaitSign(0));  // the common bytes stay
}

// The count rule reads Vout_total and not the list: 1 with an empty list is refused, and 0 with
// one output passes if that output was signed. The same output added after signing fails on the
// signature, since the signed bytes contain the entries.
TEST(L2Tx, NftCheckOrder) {
  RunCheckRows("nft", {
      {"two inputs", TwoInputs, nullptr, &cfg::ERROR_pay_vin_too_much},
      {"nonce 0", Nonce(0), nullptr, &cfg::ERROR_pay_nonce_is_nil},
      {"Vout_total 1 with an empty list", VoutTotal(1), nullptr, &cfg::ERROR_pay_vout_too_much},
      {"outputs with Vout_total 0", nullptr, [](TxBase& t) { t.Vout = {Out(1, kVecAddrMe)}; }, &cfg::ERROR_sign_fail},
      {"outputs signed with Vout_total 0", [](TxBase& t) { t.Vout = {Out(1, kVecAddrMe)}; }, nullptr, nullptr},
      {"a field changed after signing", nullptr, [](TxBase& t) { static_cast<Tx_nft&>(t).NFT_resources += "x"; },
       &cfg::ERROR_sign_fail},
      {"the name/symbol shift", nullptr,
       [](TxBase& t) {
         // The two fields are written one after the other without lengths: "Name" and "SYM" give
         // NameSYM, and so do "NameS" and "YM". The signed bytes are equal and the signature still
         // verifies.
         auto& n = static_cast<Tx_nft&>(t);
         n.NFT_name = "NameS";
         n.NFT_symbol = "YM";
       },
       nullptr},
  });
  // The shift leaves the id unchanged too.
  auto a = Signed("nft");
  auto b = Signed("nft");
  static_cast<Tx_nft&>(*b).NFT_name = "Nam";
  static_cast<Tx_nft&>(*b).NFT_symbol = "eSYM";
  a->BuildHash();
  b->BuildHash();
  EXPECT_EQ(a->Hash, b->Hash);
}

// A contract follows the pay on inputs, nonce and the limit of 10000, but accepts a zero output.
// The row at exactly 10000 carries a damaged signature to show that the count check let it through
// to the next step.
TEST(L2Tx, ContractCheckOrder) {
  RunCheckRows("contract", {
      {"two inputs", TwoInputs, nullptr, &cfg::ERROR_pay_vin_too_much},
      {"no input", NoInput, nullptr, &cfg::ERROR_pay_vin_too_much},
      {"nonce 0 before the signature", Nonce(0), BadSign, &cfg::ERROR_pay_nonce_is_nil},
      {"Vout_total 10001", VoutTotal(10001), nullptr, &cfg::ERROR_pay_vout_too_much},
      {"Vout_total 10000 goes on to the signature", VoutTotal(10000), BadSign, &cfg::ERROR_sign_fail},
      {"zero outputs pass", [](TxBase& t) { t.Vout[0].Value = 0; }, nullptr, nullptr},
      {"GzipAbi changed after signing", nullptr, [](TxBase& t) { static_cast<Tx_Contract&>(t).GzipAbi += "x"; },
       &cfg::ERROR_sign_fail},
  });
  // GzipAbi is not in the id, GzipSource is.
  auto base = Signed("contract");
  // Fields are changed before BuildHash in the two copies below, because an id that is already set
  // would not be built again.
  base->BuildHash();
  auto abi = Signed("contract");
  static_cast<Tx_Contract&>(*abi).GzipAbi = "other";
  abi->BuildHash();
  EXPECT_EQ(abi->Hash, base->Hash);
  auto src = Signed("contract");
  static_cast<Tx_Contract&>(*src).GzipSource = "other";
  src->BuildHash();
  EXPECT_NE(src->Hash, base->Hash);
}

TEST(L2Tx, LockHeightAndStoreChecks) {
  rive2duraz::engine::testing::LogCapture logs;
  auto t = Signed("pay");
  t->BuildHash();
  // The lock height itself is still valid: 500 passes and 501 is refused.
  EXPECT_TRUE(t->CheckLockHeight(500));
  auto st = t->CheckLockHeight(501);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), cfg::ERROR_tx_lockheight);
  // The log line is matched in full: the lock height, the height asked for, then the id in hex. A
  // change to its wording breaks this count.
  EXPECT_EQ(logs.Count("交易过期: 超出锁定区块高度 500 501 " + t->HexHash()), 1);
  // No store open: never stored, no bloom; no resolver: a domain fails.
  EXPECT_FALSE(t->CheckHashExist());
  EXPECT_EQ(Build("reward")->GetBloom(), "");
  // Without an open store this call must do nothing and not fail.
  Build("contract")->SetBloom("b");
  EXPECT_FALSE(t->CheckDomain());
  // The second output holds the only domain of this transaction. With it cleared there is nothing
  // to resolve, and the check passes.
  t->Vout[1].Domain.clear();
  EXPECT_TRUE(t->CheckDomain());
}

TEST(L2Tx, StoredIdsAndBlooms) {
  utils::testutil::TempDir dir{"l2tx"};
  auto store = std::move(*db::leveldb::LevelDB::Open(dir.Sub("data")));
  // The global is a plain pointer and store remains the owner. It must be null again before the
  // test ends, or later tests that expect no store would use a destroyed one. The directory is
  // declared first so that the store closes before its files are removed.
  db::Database = store.get();
  auto t = Signed("pay");
  t->BuildHash();
  EXPECT_FALSE(t->CheckHashExist());
  // Writes the entry under the prefix and raw id that CheckHashExist looks up, so the answer
  // changes from false to true without a block being stored.
  ASSERT_TRUE(db::Database->Put(std::string(cfg::DBKEY_Block_tx) + t->Hash, "tx"));
  EXPECT_TRUE(t->CheckHashExist());
  // An over-long key is a store error: not stored.
  auto longId = Signed("pay");
  longId->Hash = std::string(1023, 'x');
  EXPECT_FALSE(longId->CheckHashExist());
  // Reward and contract keep their blooms under 00 12 + id; the others have none there.
  auto r = Signed("reward");
  r->BuildHash();
  EXPECT_EQ(r->GetBloom(), "");
  r->SetBloom("bloom-r");
  EXPECT_EQ(r->GetBloom(), "bloom-r");
  // Reads the key directly, so the stored layout is fixed and not just that SetBloom and GetBloom
  // agree. Both need the id, which is why BuildHash comes first.
  EXPECT_EQ(**db::Database->Find(std::string("\x00\x12", 2) + r->Hash), "bloom-r");
  auto c = Signed("contract");
  c->BuildHash();
  c->SetBloom("bloom-c");
  EXPECT_EQ(c->GetBloom(), "bloom-c");
  auto d = Signed("deposit");
  d->BuildHash();
  d->SetBloom("ignored");
  // A deposit answers from its own Bloom member, which SetBloom leaves empty; the next line shows
  // that nothing reached the store either.
  EXPECT_EQ(d->GetBloom(), "");
  EXPECT_FALSE(*db::Database->Has(std::string("\x00\x12", 2) + d->Hash));
  t->SetBloom("ignored");
  EXPECT_EQ(t->GetBloom(), "");
  db::Database = nullptr;
}

TEST(L2Tx, MergeAndClean) {
  const std::string A(kVecAddrMe), B(kVecAddrOther);
  // Outputs are grouped by address and frozen height together. The 5 and 7 to A join as 12, the 1
  // frozen until 9 stays apart although it has the same address, and the zero output is dropped.
  std::vector<Vout> in = {Out(5, A), Out(7, A), Out(1, A, 9), Out(0, B)};
  auto out = MergeVouts(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Value, 12u);
  EXPECT_EQ(out[0].FrozenHeight, 0u);
  EXPECT_EQ(out[1].Value, 1u);
  EXPECT_EQ(out[1].FrozenHeight, 9u);
  // Groups in order of first appearance.
  out = MergeVouts({Out(1, B), Out(2, A), Out(3, B)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Address.Bytes(), Unhex(B));
  EXPECT_EQ(out[0].Value, 4u);
  Tx_Pay t;
  t.Vout = {Out(0, A), Out(2, B), Out(0, B), Out(3, A)};
  // The declared count is wrong on purpose: cleaning must set it from the list, giving 2. The push
  // further down leaves it stale at 2 for three outputs; merging joins 2 and 4 to B as 6 and sets
  // it again.
  t.Vout_total = 9;
  t.CleanZeroVout();
  ASSERT_EQ(t.Vout.size(), 2u);
  EXPECT_EQ(t.Vout[0].Value, 2u);
  EXPECT_EQ(t.Vout_total, 2u);
  t.Vout.push_back(Out(4, B));
  t.MergeVout();
  EXPECT_EQ(t.Vout_total, 2u);
  EXPECT_EQ(t.Vout[0].Value, 6u);
}

TEST(L2Tx, SpendAndBalanceChanges) {
  const std::string me = Unhex(kVecAddrMe), other = Unhex(kVecAddrOther);
  const std::string third = "XDD" + std::string(24, '\x01') + "\x03";
  Tx_Pay p;
  OneInput(p, 4);
  p.Gas = 10;
  p.Vout = {Out(5, kVecAddrOther), Out(7, utils::HexEncode(third))};
  // Gas of 10 and outputs of 5 and 7. The changes then carry 5, 7 and −22, which sum to −10, the
  // fee.
  EXPECT_EQ(p.GetSpend(), 22u);
  auto m = p.CountTxItemsNew(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->AddItems[other][0], 5);
  EXPECT_EQ(m->AddItems[third][0], 7);
  EXPECT_EQ(m->AddItems[me][0], -22);
  EXPECT_EQ(m->Nonce[me], 4);
  // Change paid back at frozen height 0 nets against the debit.
  p.Vout.push_back(Out(3, kVecAddrMe));
  // The spend is now 10 + 5 + 7 + 3 = 25. The 3 lands in the same entry as the debit, address and
  // height 0, so −25 + 3 = −22.
  EXPECT_EQ(p.CountTxItemsNew(1)->AddItems[me][0], -22);
  // Wrapping, as the chain counts.
  p.Vout = {Out(UINT64_MAX, kVecAddrOther)};
  // 2^64 − 1 plus the gas of 10 wraps to 9. With the output lowered by 10 the sum is exactly 2^64
  // − 1, the largest that does not overflow.
  EXPECT_EQ(p.GetSpend(), 9u);
  EXPECT_TRUE(SpendOverflows(p));
  p.Vout[0].Value = UINT64_MAX - 10;
  EXPECT_FALSE(SpendOverflows(p));
  Tx_Pay none;
  EXPECT_TRUE(none.CountTxItemsNew(0)->AddItems.empty());

  auto n = Build("nft");
  EXPECT_EQ(n->GetSpend(), 7u);
  auto nm = n->CountTxItemsNew(0);
  // The size is checked before the entries are read, because operator[] on these maps adds a
  // missing entry and would hide an extra or absent one.
  ASSERT_EQ(nm->AddItems.size(), 1u);
  EXPECT_EQ(nm->AddItems[me][0], -7);
  EXPECT_EQ(nm->Nonce[me], 3);

  auto c = std::static_pointer_cast<Tx_Contract>(Build("contract"));
  c->Vout.push_back(Out(0, kVecAddrMe));
  EXPECT_EQ(c->GetGas(), 15u);
  EXPECT_EQ(c->GetGasLimit(), 3u);
  // The fee is 3 × 5 = 15, and outputs of 10 and 0 bring the spend to 25. The counted change below
  // is −15: the counting leaves a contract's outputs out, so the recipient of the 10 gets no
  // entry.
  EXPECT_EQ(c->GetSpend(), 25u);
  auto cm = c->CountTxItemsNew(0);
  ASSERT_EQ(cm->AddItems.size(), 1u);
  EXPECT_EQ(cm->AddItems[me][0], -15);
  EXPECT_EQ(cm->Nonce[me], 9);
  // 2^40 × 2^24 is 2^64, which wraps to 0. The wrapped figure looks like a free transaction, so
  // SpendOverflows has to be asked separately.
  c->Gas = 1ULL << 40;
  c->GasPrice = 1ULL << 24;
  EXPECT_EQ(c->GetGas(), 0u);
  EXPECT_TRUE(SpendOverflows(*c));
  auto [vin, vout] = c->GetContractInfo();
  EXPECT_EQ(vin, &c->Vin[0]);
  EXPECT_EQ(vout, &c->Vout[0]);
  Tx_Contract empty;
  EXPECT_EQ(empty.GetContractInfo().first, nullptr);
  EXPECT_TRUE(empty.CountTxItemsNew(0)->AddItems.empty());

  auto r = Build("reward");
  EXPECT_EQ(r->GetSpend(), 0u);
  auto rm = r->CountTxItemsNew(0);
  EXPECT_EQ(rm->AddItems[me][0], 500);
  EXPECT_EQ(rm->AddItems[other][0], 0);
  EXPECT_TRUE(rm->Nonce.empty());
  auto dep = Build("deposit");
  dep->Vout[0].Value = 0;
  // Uses at(0), which throws when the entry is missing, so this proves that a zero output makes an
  // entry. operator[] would create the 0 it is meant to find.
  EXPECT_EQ(dep->CountTxItemsNew(0)->AddItems[me].at(0), 0);
  EXPECT_EQ(dep->GetSpend(), 0u);
  EXPECT_FALSE(SpendOverflows(*dep));
  auto del = Build("delayed");
  // None means no change of any kind, and differs from the empty set of items that a transaction
  // without inputs gives.
  EXPECT_FALSE(del->CountTxItemsNew(0).has_value());
  EXPECT_EQ(del->GetSpend(), 0u);
}

// Balance changes are signed 64-bit words: an amount that does not fit one
// (a sum past 2^64 that wraps, or past 2^63 − 1, whose debit turns into a
// credit) would create coin. The check refuses such a transaction and the
// counting gives no change for it; amounts that fit count exactly.
struct AmountRow {
  const char* name;
  const char* cls;
  std::function<void(TxBase&)> change;  // applied before signing
  bool refused;
};

// Worked out here and not taken from kMaxCountedAmount, so a change to that limit makes the rows
// at the edge fail.
constexpr uint64_t kMaxChange = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Output addresses of their own, one per index.
std::string NthAddr(int i) {
  // Replaces one byte of a valid address and leaves the rest, its ending included, as it was.
  // Values of i from 0 to 255 give distinct addresses; the tests stay below 72.
  std::string a = Unhex(kVecAddrOther);
  a[5] = static_cast<char>(i);
  return a;
}

// With distinct false the outputs share one address, so their amounts meet in one balance change
// and must fit it together. The declared count is updated for the classes that check it.
void SetOutputs(TxBase& t, const std::vector<uint64_t>& values, bool distinct = true) {
  t.Vout.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    t.Vout.push_back(Out(values[i], utils::HexEncode(distinct ? NthAddr(static_cast<int>(i) + 1) : NthAddr(1))));
  }
  t.Vout_total = t.Vout.size();
}

// What a transaction must move, computed without any 64-bit word: the fee
// taken from the sender and what it mints (reward and deposit).
struct Exact {
  __int128 fee = 0;
  __int128 minted = 0;
};
// The independent reference for the counting. Outputs of a pay move coin without changing the
// total, so they appear in neither figure. The fee of a contract is multiplied in 128 bits, where
// 2^64 does not wrap.
Exact ExactAmounts(TxBase& t) {
  Exact e;
  __int128 outs = 0;
  for (const auto& v : t.Vout) outs += v.Value;
  switch (t.Class()) {
    case cfg::Wallet_tx_type_pay:
    case cfg::Wallet_tx_type_nft: e.fee = t.Gas; break;
    case cfg::Wallet_tx_type_contract: e.fee = static_cast<__int128>(t.Gas) * static_cast<Tx_Contract&>(t).GasPrice; break;
    case cfg::Wallet_tx_type_mining:
    case cfg::Wallet_tx_type_deposit: e.minted = outs; break;
    default: break;
  }
  return e;
}

__int128 SumOfChanges(const TxItemCountMap& m) {
  __int128 s = 0;
  for (const auto& [addr, byHeight] : m.AddItems) {
    for (const auto& [h, c] : byHeight) s += c;
  }
  return s;
}

TEST(L2Tx, AmountsNoChangeCanCarryAreRefused) {
  // Each amount fits a balance change by itself; only the sum passes 2^64. With gas of 1000 the
  // wrapped spend is 1,046, which a small balance could cover.
  const std::vector<uint64_t> wrap62(62, 297'528'130'221'121'801ULL);  // 62 of them: 2^64 + 46
  const std::vector<AmountRow> rows = {
      {"62 outputs that wrap the spend to 1,046", "pay", [&](TxBase& t) { t.Gas = 1000; SetOutputs(t, wrap62); }, true},
      {"an output past 2^63 - 1", "pay", [](TxBase& t) { t.Gas = 10; SetOutputs(t, {kMaxChange + 2}); }, true},
      {"gas that wraps the spend", "pay", [](TxBase& t) { t.Gas = UINT64_MAX; SetOutputs(t, {1}); }, true},
      {"gas and outputs of exactly 2^63 - 1", "pay", [](TxBase& t) { t.Gas = 7; SetOutputs(t, {kMaxChange - 8, 1}); },
       false},
      {"gas past 2^63 - 1", "nft", [](TxBase& t) { t.Gas = kMaxChange + 2; }, true},
      {"gas of 2^63 - 1", "nft", [](TxBase& t) { t.Gas = kMaxChange; }, false},
      {"gas times price that wraps to 0", "contract",
       [](TxBase& t) { t.Gas = 1ULL << 40; static_cast<Tx_Contract&>(t).GasPrice = 1ULL << 24; }, true},
      {"gas times price past 2^63 - 1", "contract",
       [](TxBase& t) { t.Gas = 3; static_cast<Tx_Contract&>(t).GasPrice = 1ULL << 62; }, true},
      {"a fee and a value that together pass 2^63 - 1", "contract", [](TxBase& t) { t.Vout[0].Value = kMaxChange; },
       true},
      {"a fee of 2^63 - 1", "contract",
       [](TxBase& t) { t.Gas = 7; static_cast<Tx_Contract&>(t).GasPrice = kMaxChange / 7; t.Vout[0].Value = 0; },
       false},
      {"an output of 2^63", "reward", [](TxBase& t) { SetOutputs(t, {kMaxChange + 1}); }, true},
      {"two outputs to one address that together reach 2^63", "reward",
       [](TxBase& t) { SetOutputs(t, {1ULL << 62, 1ULL << 62}, false); }, true},
      {"outputs of exactly 2^63 - 1", "reward", [](TxBase& t) { SetOutputs(t, {kMaxChange - 1, 1}, false); }, false},
      {"an output of 2^64 - 1", "deposit", [](TxBase& t) { SetOutputs(t, {UINT64_MAX}); }, true},
      {"outputs that wrap", "deposit", [](TxBase& t) { SetOutputs(t, {UINT64_MAX, 2}); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.cls) + ": " + r.name);
    auto t = Build(r.cls);
    r.change(*t);
    // The signature is made after the change, so a refusal can't come from stale signed bytes and
    // must come from the amounts.
    t->Vin[0].Sign = *t->GetSign(Unhex(kVecPrk), 0);
    auto st = t->CheckSign();
    auto m = t->CountTxItemsNew(0);
    // A refused transaction still gives a value here, with no items in it. The counting refuses by
    // itself and does not rely on CheckSign having been called.
    ASSERT_TRUE(m);
    if (r.refused) {
      EXPECT_FALSE(st) << "spend " << t->GetSpend() << ", changes summing to "
                       << static_cast<double>(SumOfChanges(*m));
      if (!st) EXPECT_EQ(st.error(), kErrAmountsOutOfRange);
      EXPECT_TRUE(m->AddItems.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    const Exact e = ExactAmounts(*t);
    // For the pay at the limit, gas 7 and outputs 2^63 − 9 and 1: the sender changes by −(2^63 −
    // 1), the receivers gain 2^63 − 8, and the sum is −7, the fee.
    EXPECT_TRUE(SumOfChanges(*m) == e.minted - e.fee);
    // The passing rows pay nothing back to the sender and move no value by
    // the contract machine: the sender's change is what it spends.
    if (t->Class() != cfg::Wallet_tx_type_mining) {
      EXPECT_EQ(m->AddItems[Unhex(kVecAddrMe)][0], -static_cast<int64_t>(t->GetSpend()));
    }
  }
}

// A host over the classes' own figures: it admits a spending transaction
// when what it spends (GetSpend) is at most the sender's unfrozen balance,
// and applies the counted changes. Over random honest and hostile amounts,
// after every step: the coin in all balances moves by exactly the minted
// amount less the fee, every receiver gets exactly its outputs, and no
// balance falls below 0.
TEST(L2Tx, CountingConservesCoinOverRandomTransactions) {
  // The seed is fixed, so a failing step comes back on the next run with the same standard
  // library.
  std::mt19937_64 rng(0x12f2);
  // Gives 0 to n − 1. An n of 0 must not be passed, since n − 1 would wrap to the whole 64-bit
  // range.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  const uint64_t hostile[] = {UINT64_MAX,      UINT64_MAX - 1, kMaxChange + 1, kMaxChange + 2, kMaxChange,
                              kMaxChange - 1, 1ULL << 62,     1ULL << 40,     297'528'130'221'121'801ULL};
  auto amount = [&]() -> uint64_t { return pick(3) == 0 ? hostile[pick(std::size(hostile))] : pick(1'000'000); };
  const std::string me = Unhex(kVecAddrMe);
  // The sender is among the receivers, so some transactions pay change back to it, both at height
  // 0 and at frozen heights.
  const std::vector<std::string> receivers = {me, NthAddr(1), NthAddr(2), NthAddr(3)};
  // Balances by address and frozen height, in 128 bits, so that the bookkeeping of the test can't
  // wrap and hide a wrong change.
  std::map<std::string, std::map<uint64_t, __int128>> ledger;
  __int128 coin = 0;
  const char* classes[] = {"pay", "nft", "contract", "reward", "deposit", "delayed"};
  int applied = 0;
  __int128 expected = 0;
  for (uint64_t step = 0; step < 600; ++step) {
    // The first step is a deposit of 50,000,000 to the sender. Without it, spending transactions
    // would be turned away for want of balance until a later deposit happened to pay that address.
    auto t = Build(step == 0 ? "deposit" : classes[pick(std::size(classes))]);
    SCOPED_TRACE("step " + std::to_string(step) + ", class " + std::to_string(t->Class()));
    // Spending classes need a nonce other than 0, hence step + 1. Reward and deposit must keep the
    // 0 they were built with or their check refuses them.
    if (t->Class() != cfg::Wallet_tx_type_mining && t->Class() != cfg::Wallet_tx_type_deposit) t->Vin[0].Nonce = step + 1;
    if (t->Class() == cfg::Wallet_tx_type_nft) {
      t->Gas = amount();
    } else if (step == 0) {
      t->Vout = {Out(50'000'000, kVecAddrMe)};
    } else if (t->Class() != cfg::Wallet_tx_type_delayed) {
      t->Gas = t->Class() == cfg::Wallet_tx_type_contract ? pick(1000) : amount();
      // The price is usually 1 to 3 with gas below 1000, so that many contracts are affordable;
      // about one in four takes a price from amount(), which may be hostile.
      if (auto* c = dynamic_cast<Tx_Contract*>(t.get())) c->GasPrice = pick(4) == 0 ? amount() : 1 + pick(3);
      t->Vout.clear();
      if (pick(8) == 0) {
        // The wrapping shape: 62 outputs to addresses of their own.
        for (int i = 0; i < 62; ++i) t->Vout.push_back(Out(297'528'130'221'121'801ULL, utils::HexEncode(NthAddr(10 + i))));
      } else {
        for (uint64_t n = pick(5); n > 0; --n) {
          // At least 1, because a pay with a zero output is refused and would test nothing here.
          // About a third of the outputs are frozen, at heights 1 to 50.
          t->Vout.push_back(Out(std::max<uint64_t>(1, amount()), utils::HexEncode(receivers[pick(receivers.size())]),
                                pick(3) == 0 ? 1 + pick(50) : 0));
        }
      }
      t->Vout_total = t->Vout.size();
    }
    if (auto sig = t->GetSign(Unhex(kVecPrk), 0)) t->Vin[0].Sign = *sig;
    // Must come before the balance test below: GetSpend can wrap, and a wrapped figure would pass
    // as affordable. Once the check has accepted the amounts, the spend is exact.
    if (!t->CheckSign()) continue;
    const bool spends = t->Class() == cfg::Wallet_tx_type_pay || t->Class() == cfg::Wallet_tx_type_nft ||
                        t->Class() == cfg::Wallet_tx_type_contract;
    // Only the balance at height 0 can be spent; frozen coin does not count.
    if (spends && static_cast<__int128>(t->GetSpend()) > ledger[me][0]) continue;
    auto m = t->CountTxItemsNew(step);
    if (!m) {
      EXPECT_EQ(t->Class(), cfg::Wallet_tx_type_delayed);
      continue;
    }
    ++applied;
    // The exact credits each receiver is owed.
    std::map<std::string, std::map<uint64_t, __int128>> owed;
    // The counting credits no outputs for a contract or an NFT, so nothing is owed for them and
    // any credit would fail the comparison below.
    if (t->Class() != cfg::Wallet_tx_type_contract && t->Class() != cfg::Wallet_tx_type_nft) {
      for (const auto& v : t->Vout) owed[v.Address.Bytes()][v.FrozenHeight] += v.Value;
    }
    for (const auto& [addr, byHeight] : m->AddItems) {
      for (const auto& [h, c] : byHeight) {
        ledger[addr][h] += c;
        coin += c;
        // This entry mixes the debit with change paid back, so it can't be compared with what is
        // owed. The coin total further down still covers it.
        if (spends && addr == me && h == 0) continue;
        // An address or height that was owed nothing reads as 0 here, so a stray credit fails. A
        // credit left out altogether shows in the coin total instead.
        EXPECT_TRUE(c == owed[addr][h]) << "receiver change " << c << " at height " << h << ", owed "
                                        << static_cast<double>(owed[addr][h]);
      }
    }
    const Exact e = ExactAmounts(*t);
    __int128 total = 0;
    for (const auto& [addr, byHeight] : ledger) {
      for (const auto& [h, b] : byHeight) {
        // The balance test admitted the spend, so a negative figure means that the counted debit
        // was larger than GetSpend said.
        ASSERT_TRUE(b >= 0) << "a balance below 0: " << static_cast<double>(b);
        total += b;
      }
    }
    ASSERT_TRUE(total == coin);
    expected += e.minted - e.fee;
    // coin adds up the counted changes, expected adds up the exact mints less fees. A single
    // wrapped or dropped change separates them at that step.
    ASSERT_TRUE(coin == expected) << "coin made from nothing: " << static_cast<double>(coin - expected);
  }
  // Guards against a run that passes because nearly everything was refused or skipped.
  EXPECT_GT(applied, 100);
}

TEST(L2Tx, RepeatChecks) {
  auto nft = [](std::string id) {
    auto n = std::make_shared<Tx_nft>();
    n->NFT_ID = std::move(id);
    return n;
  };
  auto x = nft("");
  // An empty id does not count as a repeat, even of another empty id.
  EXPECT_TRUE(x->CheckRepeatedTx({nft("")}));
  auto y = nft("X");
  EXPECT_TRUE(y->CheckRepeatedTx({nft("Y"), nft("")}));
  // The transaction is not left out when it is in the list itself, so the list must hold the
  // others only.
  EXPECT_FALSE(y->CheckRepeatedTx({nft("Y"), y}));
  auto ex = std::make_shared<Tx_nft_exchange>();
  ex->NFT_ID_Recipient = "X";
  EXPECT_FALSE(y->CheckRepeatedTx({ex}));
  // The stored class decides how an entry is read, not its C++ type. With Type 4 the matching
  // recipient id is passed over.
  ex->Type = 4;  // an exchange record under another class is not read
  EXPECT_TRUE(y->CheckRepeatedTx({ex}));
  auto de = std::make_shared<Tx_nft_destroy>();
  de->NFT_ID = "X";
  EXPECT_FALSE(y->CheckRepeatedTx({de, nullptr}));
  EXPECT_TRUE(Build("pay")->CheckRepeatedTx({Build("pay")}));

  auto c = Build("contract");
  // For contracts the key is sender and nonce together: a different key or a different nonce makes
  // the entry harmless, and so does an entry without inputs or of another class.
  EXPECT_FALSE(c->CheckRepeatedTx({c}));
  auto otherSender = Build("contract");
  otherSender->Vin[0].Puk = std::string(32, '\x05');
  auto otherNonce = Build("contract");
  otherNonce->Vin[0].Nonce = 10;
  auto noInput = std::make_shared<Tx_Contract>();
  EXPECT_TRUE(c->CheckRepeatedTx({otherSender, otherNonce, noInput, Build("pay")}));
  // A contract without an input has no sender or nonce to compare, and is refused even against an
  // empty list.
  EXPECT_FALSE(noInput->CheckRepeatedTx({}));
}

TEST(L2Tx, ParserRows) {
  rive2duraz::engine::testing::LogCapture logs;
  const std::string pay = Unhex(kL2TxVectors[0].record);
  ASSERT_TRUE(ParseTxBaseProto(0, pay));
  ASSERT_TRUE(ParseTxBaseProto(4, pay));
  // Deposit and pay share one record type, so these bytes decode under 100 and the class
  // comparison is what refuses them.
  auto wrong = ParseTxBaseProto(100, pay);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "tx type error");
  // Fresh values each time: no identity to compare with.
  EXPECT_FALSE(wrong.error() == ParseTxBaseProto(100, pay).error());
  // A pay object with another Type writes a well-formed record of a class the parser doesn't
  // build. 18 and 19 are among them although they have C++ classes.
  for (uint64_t cls : {18, 19, 5, 1000}) {
    Tx_Pay t;
    t.Type = cls;
    auto got = ParseTxBaseProto(0, *t.Proto());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Unknown transaction type");
    EXPECT_EQ(logs.Count("Unknown transaction type:" + std::to_string(cls)), 1);
  }
  EXPECT_EQ(ParseTxBaseProto(0, "").error().message(), "Unknown transaction type");
  EXPECT_EQ(logs.Count("Unknown transaction type:0"), 1);
  // The same empty bytes give a different error under a named class: they decode to class 0, which
  // is not 4. Under 0 there was nothing to differ from, so the lookup failed instead.
  EXPECT_EQ(ParseTxBaseProto(4, "").error().message(), "tx type error");
  // For a class outside the table the record is not decoded, so its being a pay goes unnoticed and
  // the class asked for is reported.
  EXPECT_EQ(ParseTxBaseProto(18, pay).error().message(), "Unknown transaction type");
  // Not protobuf: the decoder's text.
  EXPECT_EQ(ParseTxBaseProto(0, "\x0c").error().message(), "proto: TxPayL2: wiretype end group for non-group");
  EXPECT_EQ(ParseTxBaseProto(20, "\x0a\x05\x01").error().message(), "unexpected EOF");

  // A contract keeps its five fields under c = 0.
  auto c = ParseTxBaseProto(0, Unhex(kL2TxVectors[3].record));
  ASSERT_TRUE(c);
  auto& k = dynamic_cast<Tx_Contract&>(**c);
  EXPECT_EQ(k.Action, "call");
  EXPECT_EQ(k.GzipSource, "\x1f\x8bsrc");
  EXPECT_EQ(k.GzipAbi, "[abi]");
  EXPECT_EQ(k.ContractClass, 1u);
  EXPECT_EQ(k.GasPrice, 5u);
  EXPECT_EQ(k.GetBloom(), "");

  // A reward's nonce is dropped.
  Tx_reward r;
  r.Vin.emplace_back().Nonce = 9;
  auto rr = ParseTxBaseProto(0, *r.Proto());
  ASSERT_TRUE(rr);
  EXPECT_TRUE((*rr)->GetVin()[0].Nonce.is_zero());
  // Class() could be right on an object of the wrong type, so the concrete C++ class is checked as
  // well.
  EXPECT_NE(dynamic_cast<Tx_reward*>(rr->get()), nullptr);

  // Delayed: keys and addresses only, the carried id kept.
  auto d = Build("delayed");
  d->Vin[0].Sign = "sig";
  d->Vin[0].Nonce = 4;
  d->Vout[0] = Out(9, kVecAddrOther, 3, "dm", 2);
  d->Hash = "carried";
  auto dd = ParseTxBaseProto(0, *d->Proto());
  ASSERT_TRUE(dd);
  const auto& dv = (*dd)->GetVin()[0];
  EXPECT_EQ(dv.Puk, Unhex(kVecPuk));
  EXPECT_TRUE(dv.Sign.empty());
  EXPECT_TRUE(dv.Nonce.is_zero());
  const auto& dvo = (*dd)->GetVout()[0];
  EXPECT_EQ(dvo.Address.Bytes(), Unhex(kVecAddrOther));
  EXPECT_EQ(dvo.Value, 0u);
  EXPECT_EQ(dvo.FrozenHeight, 0u);
  EXPECT_TRUE(dvo.Domain.empty());
  EXPECT_EQ(dvo.DomainType, 0u);
  // The id was a made-up text, so keeping it shows that parsing copies the id and does not compute
  // one.
  EXPECT_EQ((*dd)->GetHash(), "carried");
  EXPECT_NE((*dd)->GetVOJSON().find(R"("vout":[{"value":0,)"), std::string::npos);

  // The registry is empty: the controller answers none.
  std::string some = "x";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(GetNewTransaction(4, &some)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(GetNewTransaction(4, nullptr)));
  EXPECT_EQ(txCtrlMap.Size(), 0u);
}

TEST(L2Tx, ProtoAndBase64Forms) {
  // ToBase64 is always the common pay form.
  auto n = Signed("nft");
  auto nb = protort::FromBase64(*n->ToBase64());
  ASSERT_TRUE(nb);
  go_protos::TxPayL2 asPay;
  ASSERT_TRUE(asPay.Unmarshal(*nb));
  // Unknown fields would be collected here. There are none, so the five NFT fields were not
  // written at all, while the class in the base still says 17.
  EXPECT_FALSE(asPay.XXX_unrecognized.has_value());
  EXPECT_EQ(asPay.GetTxBase().Type, 17u);
  auto c = Signed("contract");
  auto back = ParseTxBaseProto(0, *protort::FromBase64(*c->ToBase64()));
  ASSERT_TRUE(back);
  auto& k = dynamic_cast<Tx_Contract&>(**back);
  // The base64 form of a contract therefore parses back as a contract, but with its own five
  // fields empty or 0. Proto is the form that keeps them.
  EXPECT_TRUE(k.Action.empty() && k.GzipSource.empty() && k.GzipAbi.empty());
  EXPECT_EQ(k.ContractClass + k.GasPrice, 0u);
  // The NFT record drops GasUsed and the outputs' domains; the pay form keeps them.
  auto p = Signed("pay");
  p->GasUsed = 77;
  p->BlockHash = "bh";
  auto pp = ParseTxBaseProto(4, *p->Proto());
  ASSERT_TRUE(pp);
  EXPECT_EQ((*pp)->GetGasUsed(), 77u);
  EXPECT_EQ((*pp)->GetBlockHash(), "bh");
  EXPECT_EQ((*pp)->GetVout()[1].Domain, "d.im");
  n->GasUsed = 77;
  n->Vout = {Out(1, kVecAddrMe, 0, "dm", 2)};
  auto nn = ParseTxBaseProto(17, *n->Proto());
  ASSERT_TRUE(nn);
  EXPECT_EQ((*nn)->GetGasUsed(), 0u);
  EXPECT_TRUE((*nn)->GetVout()[0].Domain.empty());
  EXPECT_EQ((*nn)->GetVout()[0].DomainType, 0u);
}

TEST(L2Tx, Views) {
  auto p = Signed("pay");
  p->BuildHash();
  EXPECT_EQ(p->GetVOJSON(), kVecPayView);
  // Pay and NFT keep the payload text; the others show it in hex.
  EXPECT_NE(p->GetVOJSON().find(R"("payload":"hi")"), std::string::npos);
  for (const char* cls : {"reward", "deposit", "delayed", "contract"}) {
    auto t = Build(cls);
    t->Payload = "hi";
    EXPECT_NE(t->GetVOJSON().find(R"("payload":"6869","blockhash":"","timestamp":0,"reward":0)"), std::string::npos)
        << cls;
  }
  auto n = Build("nft");
  n->Payload = "hi";
  const std::string nv = n->GetVOJSON();
  EXPECT_NE(nv.find(R"("payload":"hi")"), std::string::npos);
  EXPECT_NE(nv.find(R"("reward":0,"NFT_ID":"0909090909090909","NFT_Owner":")"), std::string::npos);
  EXPECT_NE(nv.find(R"(","NFT_name":"Name","NFT_symbol":"SYM","NFT_resources":"ipfs://r"})"), std::string::npos);
  // The address must be replaced with a default one: an absent owner is shown as empty text.
  static_cast<Tx_nft&>(*n).NFT_Owner = AddressCoin();
  EXPECT_NE(n->GetVOJSON().find(R"("NFT_Owner":"",)"), std::string::npos);
  auto c = Build("contract");
  c->GasUsed = 4;
  EXPECT_NE(c->GetVOJSON().find(R"("reward":0,"action":"call","gas_used":4,"gas_price":5})"), std::string::npos);
  // The view's nonce is text, the record's a bare number of any size.
  Tx_Pay big;
  OneInput(big, 0);
  // 2^70 is 1180591620717411303424, well past 64 bits, so a view that narrowed the nonce would
  // show another number.
  big.Vin[0].Nonce = BigNonce(1) << 70;
  big.Vout = {Out(1, kVecAddrOther, 0, "d.im", 2)};
  big.Vout_total = 1;
  // A byte that is not valid UTF-8, then a zero byte. The zero is pushed separately because
  // assigning from a literal stops at it.
  big.Payload = "\xff";
  big.Payload.push_back('\0');
  big.GasUsed = 3;
  EXPECT_EQ(big.ToJSON(), kVecBigNonceJson);
  EXPECT_NE(big.GetVOJSON().find(R"("n":"1180591620717411303424")"), std::string::npos);
  EXPECT_NE(Build("reward")->GetVOJSON().find(R"("reward":0)"), std::string::npos);
  EXPECT_NE(std::static_pointer_cast<Tx_Contract>(Build("contract"))->ToJSON().find(
                R"("action":"call","GzipSource":"H4tzcmM=","GzipAbi":"W2FiaV0=","contract_class":1,"gas_price":5,"bloom":""})"),
            std::string::npos);
}

// Knows one address and one key, both of the test identity, and counts the questions so that a
// test can see whether an answer came from the cache. The counter goes up for unknown values too.
class TableKeystore : public L2KeystoreInterface {
 public:
  std::optional<AddressInfo> FindAddress(const AddressCoin& a) override {
    ++calls;
    if (a.Bytes() != Unhex(kVecAddrMe)) return std::nullopt;
    AddressInfo i;
    i.Addr = a;
    return i;
  }
  std::optional<AddressInfo> FindPuk(std::string_view puk) override {
    ++calls;
    if (puk != Unhex(kVecPuk)) return std::nullopt;
    AddressInfo i;
    i.Puk = std::string(puk);
    return i;
  }
  std::atomic<int> calls{0};
};

TEST(L2Tx, KeystoreAndCaches) {
  auto t = Build("pay");
  // No handle: nothing is the node's, and nothing is cached.
  EXPECT_FALSE(t->Vin[0].CheckIsSelf());
  EXPECT_FALSE(t->Vout[1].CheckIsSelf());
  EXPECT_FALSE(t->Vin[0].ValidateAddr().second);
  auto ks = std::make_shared<TableKeystore>();
  // The handle is global, so it is cleared again below once the answers are in; other tests run
  // without one.
  SetKeystore(ks);
  // The earlier answer without a keystore was no, so a yes here proves that it was not kept. The
  // repeat on the next line is answered from the cache.
  EXPECT_TRUE(t->Vin[0].CheckIsSelf());
  EXPECT_TRUE(t->Vin[0].CheckIsSelf());
  EXPECT_FALSE(t->Vout[0].CheckIsSelf());
  EXPECT_TRUE(t->Vout[1].CheckIsSelf());
  // One question for the input and one for each of the two outputs; the negative answer for the
  // first output is counted as well.
  EXPECT_EQ(ks->calls.load(), 3);  // each answer asked once
  auto [addr, known] = t->Vin[0].ValidateAddr();
  EXPECT_TRUE(known);
  EXPECT_EQ(addr.Bytes(), Unhex(kVecAddrMe));
  SetKeystore(nullptr);
  // Derived values fill once: a later key change is not followed.
  EXPECT_EQ(t->Vin[0].GetPukToAddr().Bytes(), Unhex(kVecAddrMe));
  // GetPukToAddr keeps the address of the first key. Code that replaces Puk must work on a fresh
  // input if it needs the new address.
  t->Vin[0].Puk = std::string(32, '\x01');
  EXPECT_EQ(t->Vin[0].GetPukToAddr().Bytes(), Unhex(kVecAddrMe));
  EXPECT_EQ(t->Vin[0].ConversionVO().Addr, L2Addr(t->Vin[0].Puk).B58String());  // the view builds it anew
  EXPECT_EQ(Build("pay")->Vin[0].ConversionVO().Addr, kVecAddrMeText);
}

TEST(L2Tx, PythonPayFromSixteenThreads) {
  const std::string text = kL2TxVectors[0].payForm;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 16; ++k) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto bytes = protort::FromBase64(text);
        // Failure is shown by leaving before the counter goes up, so the total after the joins
        // tells whether all threads finished their 20 rounds.
        if (!bytes) return;
        auto tx = ParseTxBaseProto(0, *bytes);
        if (!tx || !(*tx)->CheckSign()) return;
        if ((*tx)->GetVin()[0].GetPukToAddr().Bytes() != Unhex(kVecAddrMe)) return;
      }
      ++passed;
    });
  }
  // Joined before the counter is read, and before text and passed, which the threads hold by
  // reference, go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 16);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::mining
