// Addresses of every coin for the "abandon ... about" mnemonic, against
// testdata/reference_vectors.txt (made by testdata/reference_vectors.py from
// independent libraries) and the published BIP-44/49/84/86 and EIP-55 values.
#include <gtest/gtest.h>

#include "keystore/v1/crypto/secp256k1_keys.h"
#include "keystore/v1/derivation/bip32.h"
#include "keystore/v1/derivation/bip39.h"
#include "keystore/v2/base58/base58.h"
#include "keystore/v2/coin_address/account_chains.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/btc_family.h"
#include "keystore/v2/coin_address/segwit.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2::coin_address {
namespace {

using v1::derivation::kHardened;

constexpr std::string_view kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

std::string ChildKey(uint32_t purpose, uint32_t coin_type) {
  // The seed's 2048 PBKDF2 rounds are run once for the whole file.
  static const auto master = v1::derivation::NewMasterKey(v1::derivation::NewSeed(kMnemonic, ""));
  auto k = master;
  for (uint32_t i : {purpose, coin_type, kHardened, 0u, 0u}) k = v1::derivation::NewChildKey(*k, i);
  return std::string(reinterpret_cast<const char*>(k->key.data()), 32);
}

struct Built {
  std::string prk;
  std::string puk;
  AddressPtr addr;
};

Built Build(std::string_view coin, uint32_t purpose) {
  auto f = GetCoinTypeFactory(coin);
  EXPECT_NE(f, nullptr) << coin;
  auto keys = f->BuildPukAndPrk(ChildKey(purpose, GetCoinType(coin)));
  EXPECT_TRUE(keys.has_value()) << coin;
  auto addr = f->BuildAddress("QZB", keys->puk);
  EXPECT_TRUE(addr.has_value()) << coin;
  return {keys->prk, keys->puk, *addr};
}

TEST(Coins, ReferenceAddressesAndKeyTexts) {
  struct Case {
    const char* coin;
    uint32_t purpose;
    const char* address;
    const char* prk_text;  // empty: not checked
  } cases[] = {
      // Published BIP-44, BIP-49, BIP-84 and BIP-86 first receive addresses.
      {"BTC", 44, "1LqBGSKuX5yYUonjxT5qGfpUsXKYYWeabA", "L4p2b9VAf8k5aUahF1JCJUzZkgNEAqLfq8DDdQiyAprQAKSbu8hf"},
      {"BTC_NestedSegWit", 49, "37VucYSaXLCAsxYyAPfbSi9eh4iEcbShgf", ""},
      {"BTC_NativeSegWit", 84, "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu", ""},
      {"BTC_Taproot", 86, "bc1p5cyxnuxmeuwuvkwfem96lqzszd02n6xdcjrs20cac6yqjjwudpxqkedrcr", ""},
      // reference_vectors.txt.
      {"BCH", 44, "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6", "KxbEv3FeYig2afQp7QEA9R3gwqdTBFwAJJ6Ma7j1SkmZoxC9bAXZ"},
      {"LTC", 44, "LUWPbpM43E2p7ZSh8cyTBEkvpHmr3cB8Ez", "T5b4RiWRs7XG8xZ2bCHBoJcn4JrpMTbGRFYXgoZHd7nD8izwqhMK"},
      {"LTC_NestedSegWit", 49, "M7wtsL7wSHDBJVMWWhtQfTMSYYkyooAAXM", ""},
      {"DOGE", 44, "DBus3bamQjgJULBJtYXpEzDWQRwF5iwxgC", "QPkeC1ZfHx3c9g7WTj9cQ8gnvk2iSAfAcbq1aVAWjNTwDAKfZUzx"},
      {"ETH", 44, "0x9858EfFD232B4033E47d90003D41EC34EcaEda94",
       "0x1ab42cc412b618bdea3a599e3c9bae199ebf030895b039e9db1e30dafb12b727"},
      {"TRX", 44, "TUEZSdKsoDHQMeZwihtdoBiN46zxhGWYdH", ""},
      {"XRP", 44, "rHsMGQEkVNJmpGWs8XUBoTBiAAbwxZN5v3", ""},
      {"FIL", 44, "f1qode47ievxlxzk6z2viuovedabmn3tq6t57uqhq", ""},
      {"QZB", 44, "QZBHzQuYGvENzhQAdDxjmBWAUs3Gs62Sv2Gb4", ""},
  };
  for (const auto& c : cases) {
    Built b = Build(c.coin, c.purpose + kHardened);
    ASSERT_NE(b.addr, nullptr) << c.coin;
    EXPECT_EQ(b.addr->String(), c.address) << c.coin;
    auto f = GetCoinTypeFactory(c.coin);
    EXPECT_EQ(f->NewAddress(b.addr->Bytes())->String(), c.address) << c.coin;
    if (*c.prk_text) {
      EXPECT_EQ(CoinTypeAddressPrkBytesToString(b.prk, c.coin), c.prk_text) << c.coin;
    }
    // Importing the exported private key gives the same address back.
    auto back = f->AddressFromPrivateKey("QZB", b.prk);
    ASSERT_TRUE(back.has_value()) << c.coin;
    EXPECT_EQ(back->addr->Bytes(), b.addr->Bytes()) << c.coin;
    EXPECT_EQ(back->puk, b.puk) << c.coin;
  }
}

TEST(Coins, BitcoinFamilyTextForms) {
  struct Case {
    const char* coin;
    uint32_t purpose;
    const char* starts;
    bool raw;  // raw bytes with a Base58 form, else the text is stored
    char wif_first;
  } cases[] = {
      {"BTC", 44, "1", true, 'L'},         {"BTC_NestedSegWit", 49, "3", true, 'K'},
      {"BTC_NativeSegWit", 84, "bc1q", false, 'K'}, {"BTC_Taproot", 86, "bc1p", false, 'K'},
      {"BCH", 44, "q", false, 'K'},        {"LTC", 44, "L", true, 'T'},
      {"LTC_NestedSegWit", 49, "M", false, 'T'},    {"DOGE", 44, "D", true, 'Q'},
  };
  for (const auto& c : cases) {
    Built b = Build(c.coin, c.purpose + kHardened);
    EXPECT_EQ(b.prk.size(), 38u) << c.coin;
    EXPECT_EQ(b.puk.size(), 33u) << c.coin;
    std::string wif = CoinTypeAddressPrkBytesToString(b.prk, c.coin);
    if (c.wif_first == 'K') {
      EXPECT_TRUE(wif[0] == 'K' || wif[0] == 'L') << c.coin;
    } else {
      EXPECT_EQ(wif[0], c.wif_first) << c.coin;
    }
    EXPECT_TRUE(b.addr->String().starts_with(c.starts)) << c.coin << " " << b.addr->String();
    EXPECT_EQ(b.addr->B58String().empty(), !c.raw) << c.coin;
    if (c.raw) {
      EXPECT_EQ(b.addr->Bytes().size(), 25u) << c.coin;
    }
    EXPECT_EQ(b.addr->String().find(':'), std::string::npos);
    EXPECT_EQ(GetCoinTypeFactory(c.coin)->GetAddressStr(b.addr->Bytes()), b.addr->String()) << c.coin;
  }
}

TEST(Coins, BitcoinFamilyImports) {
  Built doge = Build("DOGE", 44 + kHardened);
  auto btc = GetCoinTypeFactory("BTC");
  // A DOGE WIF given to the BTC builder: any known version byte is accepted.
  auto as_btc = btc->AddressFromPrivateKey("", doge.prk);
  ASSERT_TRUE(as_btc.has_value());
  EXPECT_EQ(as_btc->puk, doge.puk);
  EXPECT_TRUE(as_btc->addr->String().starts_with("1"));
  // An uncompressed WIF still gives the compressed key's address.
  auto parsed = ParseWIF(doge.prk);
  auto un = btc->AddressFromPrivateKey("", CreateWIF(parsed->key, BTCParams, false));
  ASSERT_TRUE(un.has_value());
  EXPECT_EQ(un->addr->Bytes(), as_btc->addr->Bytes());

  struct Case {
    std::string wif;
    const char* msg;
  } cases[] = {{std::string(36, 'w'), "invalid WIF length"},
               {"", "invalid WIF length"},
               {doge.prk.substr(0, 37) + "x", "checksum mismatch"}};
  for (const auto& c : cases) {
    auto r = btc->AddressFromPrivateKey("", c.wif);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code, config::ERROR_CODE_system_error_self);
    EXPECT_EQ(r.error().Msg, c.msg);
  }
  auto tap = GetCoinTypeFactory("BTC_Taproot")->BuildAddress("", std::string(33, '\x07'));
  ASSERT_FALSE(tap.has_value());
  EXPECT_TRUE(tap.error().Msg.starts_with("ParsePubKey error: ")) << tap.error().Msg;
}

TEST(SegWit, DecoderRules) {
  std::string p20(20, '\x11'), p32(32, '\x22');
  auto values = [](int version, std::string_view prog) {
    std::vector<uint8_t> v{static_cast<uint8_t>(version)};
    ConvertBits(v, prog, 8, 5, true);
    return v;
  };
  struct Case {
    int version;
    std::string prog;
    Bech32Encoding enc;
    bool ok;
  } cases[] = {
      {0, p20, Bech32Encoding::kBech32, true},   {0, p32, Bech32Encoding::kBech32, true},
      {0, p20, Bech32Encoding::kBech32m, false}, {0, std::string(21, 'x'), Bech32Encoding::kBech32, false},
      {1, p32, Bech32Encoding::kBech32m, true},  {1, p32, Bech32Encoding::kBech32, false},
      {2, "ab", Bech32Encoding::kBech32, true},  {2, std::string(40, 'x'), Bech32Encoding::kBech32m, true},
      {2, "a", Bech32Encoding::kBech32m, false}, {2, std::string(41, 'x'), Bech32Encoding::kBech32m, false},
      {16, "ab", Bech32Encoding::kBech32, true}, {17, "ab", Bech32Encoding::kBech32m, false},
  };
  for (const auto& c : cases) {
    std::string text = Bech32Encode("bc", values(c.version, c.prog), c.enc);
    auto r = decodeSegWitAddress(text);
    EXPECT_EQ(r.has_value(), c.ok) << c.version << " " << c.prog.size();
    if (r) {
      EXPECT_EQ(r->version, c.version);
      EXPECT_EQ(r->program, c.prog);
    }
  }
  // BIP-173 and BIP-350 valid addresses (upper case allowed, prefix not compared).
  EXPECT_TRUE(decodeSegWitAddress("BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4").has_value());
  EXPECT_TRUE(decodeSegWitAddress("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7").has_value());
  EXPECT_FALSE(decodeSegWitAddress("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5").has_value());  // checksum
  EXPECT_FALSE(decodeSegWitAddress("BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7Kv8f3t4").has_value());  // mixed case
}

TEST(AccountChains, EthereumFamily) {
  Built eth = Build("ETH", 44 + kHardened);
  for (const char* coin : {"ETC", "BNB", "MATIC", "AVAX"}) {
    auto f = GetCoinTypeFactory(coin);
    auto keys = f->BuildPukAndPrk(ChildKey(44 + kHardened, GetCoinType("ETH")));
    auto addr = f->BuildAddress("", keys->puk);
    EXPECT_EQ((*addr)->String(), eth.addr->String()) << coin;
    EXPECT_EQ((*addr)->String().size(), 42u);
  }
  auto f = GetCoinTypeFactory("ETH");
  EXPECT_EQ(f->BuildPukAndPrk(std::string(32, '\0')).error().Code, config::ERROR_CODE_system_error_self);
  EXPECT_EQ(f->BuildPukAndPrk(std::string(32, '\xff')).error().Code, config::ERROR_CODE_system_error_self);
  EXPECT_EQ(f->AddressFromPrivateKey("", std::string(31, '\x01')).error().Code, config::ERROR_CODE_system_error_self);
  EXPECT_FALSE(f->BuildAddress("", eth.puk.substr(0, 64)).has_value());
  EXPECT_FALSE(f->BuildAddress("", std::string(1, '\x04').append(64, '\x07')).has_value());
}

// EIP-55's own examples.
TEST(AccountChains, Eip55) {
  std::string_view cases[] = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (std::string_view want : cases) {
    auto bytes = Hex2Bytes(want);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(Eip55Text(*bytes), want);
    EXPECT_EQ(ETHAddress(*bytes).String(), want);
  }
  auto b = *Hex2Bytes(cases[4]);
  EXPECT_EQ(Eip55Text(b.substr(1)), Eip55Text(std::string(1, '\0') + b.substr(1)));
  EXPECT_EQ(Eip55Text("abcde" + b), Eip55Text(b));
}

TEST(AccountChains, TronSolanaXrpFilecoin) {
  Built trx = Build("TRX", 44 + kHardened);
  EXPECT_EQ(trx.addr->Bytes().size(), 25u);
  EXPECT_EQ(trx.addr->String().size(), 34u);
  EXPECT_EQ(trx.addr->Bytes()[0], '\x41');

  auto sol = std::dynamic_pointer_cast<const AddressSOLBuilder>(GetCoinTypeFactory("SOL"));
  ASSERT_NE(sol, nullptr);
  auto keys = sol->BuildSolPukAndPrk(kMnemonic, 44, 501, 0, 0);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(base58::Encode(keys->puk), "HAgk14JpMQLgt6rVgv7cBQFJWFto5Dqxi472uT3DKpqk");
  EXPECT_EQ(CoinTypeAddressPrkBytesToString(keys->prk, "SOL"),
            "27npWoNE4HfmLeQo1TyWcW7NEA28qnsnDK7kcttDQEWrCWnro83HMJ97rMmpvYYZRwDAvG4KRuB7hTBacvwD7bgi");
  EXPECT_EQ((*sol->BuildAddress("", keys->puk))->String(), "HAgk14JpMQLgt6rVgv7cBQFJWFto5Dqxi472uT3DKpqk");
  EXPECT_EQ(sol->BuildAddress("", keys->puk.substr(1)).error().Code, config::ERROR_code_seed_password_fail);
  for (size_t n : {63, 65}) {
    EXPECT_EQ(sol->AddressFromPrivateKey("", std::string(n, 'k')).error().Code, config::ERROR_code_seed_password_fail);
  }
  std::string changed = keys->prk.substr(0, 32) + std::string(32, '\x05');
  EXPECT_EQ((*sol->AddressFromPrivateKey("", changed)).addr->Bytes(), std::string(32, '\x05'));
  auto bad = sol->BuildSolPukAndPrk(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon", 44, 501, 0, 0);
  EXPECT_EQ(bad.error().Code, config::ERROR_CODE_system_error_self);
  EXPECT_TRUE(sol->BuildPukAndPrk(std::string(32, 'x'))->prk.empty());

  auto xrp = GetCoinTypeFactory("XRP");
  for (char k = 1; k < 20; ++k) {
    auto kp = xrp->BuildPukAndPrk(std::string(32, k));
    EXPECT_EQ((*xrp->BuildAddress("", kp->puk))->String()[0], 'r');
  }

  Built fil = Build("FIL", 44 + kHardened);
  auto full = v1::crypto::ReencodePublicKey(fil.puk, false);
  EXPECT_EQ(*pubKeyToFilecoinAddress(*full, true), *pubKeyToFilecoinAddress(fil.puk, true));
  EXPECT_TRUE(pubKeyToFilecoinAddress(fil.puk, false)->starts_with("t1"));
  EXPECT_EQ(pubKeyToFilecoinAddress(std::string(64, 'k'), true).error().message(),
            "pubkey must be 65 bytes (uncompressed) or 33 bytes (compressed), got 64");
  EXPECT_TRUE(pubKeyToFilecoinAddress(std::string(1, '\x02').append(32, '\xff'), true)
                  .error()
                  .message()
                  .starts_with("parse compressed pubkey: "));
  // Keys of any content are reduced, never refused (a zero key has no point).
  auto any = GetCoinTypeFactory("FIL")->AddressFromPrivateKey("", std::string(40, '\xff'));
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->addr->String().starts_with("f1"));
}

TEST(AccountChains, Base32) {
  // RFC 4648 section 10, lower case and without padding.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""}, {"f", "my"}, {"fo", "mzxq"}, {"foo", "mzxw6"}, {"foob", "mzxw6yq"},
               {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) EXPECT_EQ(Base32LowerNoPad(c.in), c.want);
}

}  // namespace
}  // namespace keystore::v2::coin_address
