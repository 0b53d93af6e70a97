#include "keystore/v2/wallet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <ctime>
#include <algorithm>

#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/wallet_testing.h"
#include "utils/file_system.h"
#include "utils/error_code.h"
#include "utils/json_log.h"

namespace keystore::v2 {
namespace {

using coin_address::HexLower;
using testing::CountingStretch;
using testing::RecordingStore;
using testing::TempDir;

// kPwd opens the seed and the coin addresses, kImPwd the network and key-agreement keys. They
// differ so that a key opened with the wrong one of the two shows up; the tests that need one
// password for everything pass kPwd throughout.
constexpr char kPwd[] = "root-pwd";
constexpr char kImPwd[] = "im-pwd";
constexpr char kPre[] = "QZB";
// testdata/wallet_vectors.py
using testing::kMnemonic;
// Lower-case hex of the 32-byte keys that kMnemonic must lead to. They depend on the words and not
// on passwords or salts, so a change here means existing users would get other keys from the same
// words.
constexpr char kNetPuk[] = "8cd67baed22a9851ce10573a1c9e8f25483bbc4aa08e1e5c411057f491891b62";
constexpr char kDhPrk[] = "3eae8f350bb6f3f5ebe6728015f8ac8423568c75ece8876205b38fe6459c354d";
constexpr char kDhPuk[] = "ce4f6d8bceb45c21fec88cb138769b83a110fc7d6a9421bc51eb587c56b22969";
using testing::kCoinPuk;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with known bytes also covers a missing file.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Replaces the whole file. The stream does not create directories, so callers make conf first
// unless a wallet has already saved there.
void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Throws the value away and keeps the error, so that calls with different result types fit in one
// column of a case table.
template <typename T>
config::CodeStatus Drop(const config::CodeResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
std::string Hex(const Key& k) { return HexLower(std::string(k.bytes.begin(), k.bytes.end())); }

// The test framework builds a new fixture for every test, so each starts with its own directory
// and its own count of slow hashes.
class WalletTest : public ::testing::Test {
 protected:
  // The conf directory is not made here: the first save has to create it, which the permission
  // test relies on.
  std::string path() const { return dir_.File("conf/wallet.bin"); }
  WalletPtr NewWallet() { return Wallet::New(path(), kPre, stretch_.stretch); }
  // Reads the file into a separate wallet object. The text after the check is evaluated only when
  // the check fails, so error() is not asked of a successful load.
  WalletPtr Loaded() {
    auto w = NewWallet();
    auto st = w->Load();
    EXPECT_TRUE(st) << st.error().String();
    return w;
  }
  // The start-up road: the first keystore of a node.
  WalletPtr Created() {
    // A missing file is reported but leaves the wallet usable, and the creation below goes on with
    // the same object. The first index given out is 0.
    auto w = NewWallet();
    EXPECT_EQ(w->Load().error().Code, config::ERROR_code_wallet_file_not_exist);
    auto idx = w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 1);
    EXPECT_TRUE(idx && *idx == 0);
    return w;
  }

  TempDir dir_;
  // Shared by all wallets of a test that are made with it. Tests therefore note runs() first and
  // compare differences, since creation runs the hash as well.
  CountingStretch stretch_;
};

// Both collections are written even when empty: 5*8+2 = 0x2a and 6*8+2 = 0x32 are the tags of
// fields 5 and 6, each followed by length 0. The explicit size 4 is needed because the literal
// contains zero bytes and would otherwise end at the first one.
TEST_F(WalletTest, EmptyWalletEncodesBothCollections) {
  auto w = Wallet::New(path(), "", stretch_.stretch);
  auto bytes = w->Proto();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("\x2a\x00\x32\x00", 4));
}

// No file and an empty file must stay apart: the first is a normal first start, the second is
// damage. The bytes 10 01 are field 2 with wire type 0 (2*8+0 = 0x10), while the Keystore field
// needs a length-delimited value.
TEST_F(WalletTest, LoadFailures) {
  std::filesystem::create_directories(dir_.File("conf"));
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    uint64_t code;
    std::string msg;
  } cases[] = {
      {"missing", std::nullopt, config::ERROR_code_wallet_file_not_exist, ""},
      {"empty file is damage", std::string(), utils::ERROR_CODE_system_error_self, kErrEmptyWalletFile.message()},
      {"not a record", std::string("\x10\x01", 2), utils::ERROR_CODE_system_error_self,
       "proto: wrong wireType = 0 for field Keystore"},
  };
  for (const auto& c : cases) {
    // Clears the file of the round before; removing a file that is not there is no error.
    std::filesystem::remove(path());
    if (c.file) WriteAll(path(), *c.file);
    auto w = NewWallet();
    auto st = w->Load();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Code, c.code) << c.name;
    // Compared as a prefix, because the decoder may add detail behind the fixed text. The missing
    // file has no expected text, so its message is left unchecked.
    if (!c.msg.empty()) {
      EXPECT_EQ(st.error().Msg.substr(0, c.msg.size()), c.msg) << c.name << st.error().Msg;
    }
    EXPECT_TRUE(w->Keystores().empty());
    // A failed load must not write: the damaged bytes may be all that is left to recover keys
    // from.
    if (c.file) {
      EXPECT_EQ(ReadAll(path()), *c.file) << c.name << ": file untouched";
    }
  }
}

// Follows a first start from the missing file to a reload, and pins how many writes a creation
// makes and what they contain.
TEST_F(WalletTest, StartUpRoad) {
  auto store = std::make_shared<RecordingStore>(path());
  auto w = Wallet::New(path(), kPre, store, stretch_.stretch);
  ASSERT_EQ(w->Load().error().Code, config::ERROR_code_wallet_file_not_exist);
  auto idx = w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 1);
  ASSERT_TRUE(idx) << idx.error().String();
  EXPECT_EQ(*idx, 0);
  // One chain-coin address, the network key, the key-agreement key, the end
  // of the creation and the wallet's own write; only the last holds it.
  auto writes = store->writes();
  ASSERT_EQ(writes.size(), 5u);
  // The keystore saves the wallet while it is being built, before it is in the wallet's list.
  // Those four writes therefore hold no keystore, and a stop between them leaves no half-made one
  // on disk.
  for (size_t i = 0; i < 4; ++i) {
    protobuf::Wallet r;
    ASSERT_TRUE(r.Unmarshal(writes[i]));
    EXPECT_TRUE(r.Keystore.empty()) << i;
  }
  protobuf::Wallet last;
  ASSERT_TRUE(last.Unmarshal(writes[4]));
  ASSERT_EQ(last.Keystore.size(), 1u);
  EXPECT_EQ(last.Keystore[0].CoinAddr.size(), 1u);
  EXPECT_EQ(last.Keystore[0].NetAddr.size(), 1u);
  EXPECT_EQ(last.Keystore[0].DHAddr.size(), 1u);
  EXPECT_EQ(last.Keystore[0].Version, VERSION_v2);
  EXPECT_EQ(last.Keystore[0].AddrPre, kPre);

  auto ks = w->GetKeystoreUse();
  ASSERT_TRUE(ks);
  auto kp = (*ks)->GetNetAddrKeyPair(kImPwd);
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->puk.size(), 32u);
  // The private key has 64 bytes and carries the public key as its second half, from offset 32.
  ASSERT_EQ(kp->prk.size(), 64u);
  EXPECT_EQ(kp->prk.substr(32), kp->puk);
  auto dh = (*ks)->GetDhAddrKeyPair(kImPwd);
  ASSERT_TRUE(dh);

  // A reload gives the same keys.
  auto again = Loaded();
  auto ks2 = again->GetKeystore(0);
  ASSERT_TRUE(ks2);
  auto kp2 = (*ks2)->GetNetAddrKeyPair(kImPwd);
  ASSERT_TRUE(kp2);
  EXPECT_EQ(kp2->prk, kp->prk);
  auto dh2 = (*ks2)->GetDhAddrKeyPair(kImPwd);
  ASSERT_TRUE(dh2);
  EXPECT_EQ(dh2->PrivateKey, dh->PrivateKey);
  EXPECT_EQ(dh2->PublicKey, dh->PublicKey);
  EXPECT_EQ((*ks2)->GetCoinAddrAll().size(), 1u);
}

// Key material is for the owner alone: 0600 for the file and 0700 for the directory that the save
// creates. The mask 0777 drops the file type bits from st_mode.
TEST_F(WalletTest, FilePermissions) {
  Created();
  struct stat st{};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.File("conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Works on a keystore that belongs to the wallet but is not put in its list, so the derivation is
// checked without the wallet's own import step.
TEST_F(WalletTest, KeysOfAFixedSeedMatchReference) {
  auto w = NewWallet();
  auto ks = Keystore::New(w, kPre, stretch_.stretch);
  ASSERT_TRUE(ks->ImportMnemonic(kMnemonic, "", kPwd, kPwd, kImPwd, kImPwd, 1));
  auto kp = ks->GetNetAddrKeyPair(kImPwd);
  ASSERT_TRUE(kp);
  EXPECT_EQ(HexLower(kp->puk), kNetPuk);
  auto dh = ks->GetDhAddrKeyPair(kImPwd);
  ASSERT_TRUE(dh);
  // Stored unclamped: exactly the chain's bytes.
  EXPECT_EQ(Hex(dh->PrivateKey), kDhPrk);
  EXPECT_EQ(Hex(dh->PublicKey), kDhPuk);
  auto addrs = ks->GetCoinAddrAll();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0]->Index, 0u);
  // 0x8000002C is 44 with the hardened bit 0x80000000 set, the purpose level of a BIP-44 path.
  EXPECT_EQ(addrs[0]->Purpose, 0x8000002Cu);
  auto keys = addrs[0]->DecryptPrkPuk(kPwd);
  ASSERT_TRUE(keys);
  EXPECT_EQ(HexLower(keys->puk), kCoinPuk);
  auto m = ks->ExportMnemonic(kPwd);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, kMnemonic);
}

// Keys come from the words, ciphertexts from password and salt. Two imports of the same words must
// agree on the public keys and differ in everything stored encrypted.
TEST_F(WalletTest, SameMnemonicDifferentPasswords) {
  auto w = NewWallet();
  auto a = Keystore::New(w, kPre, stretch_.stretch);
  auto b = Keystore::New(w, kPre, stretch_.stretch);
  ASSERT_TRUE(a->ImportMnemonic(kMnemonic, "", "a1", "a1", "a2", "a3", 1));
  ASSERT_TRUE(b->ImportMnemonic(kMnemonic, "", "b1", "b1", "b2", "b3", 1));
  auto na = a->GetNetAddrKeyPair("a2");
  auto nb = b->GetNetAddrKeyPair("b2");
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(na->puk, nb->puk);
  auto da = a->GetDhAddrKeyPair("a3");
  auto db = b->GetDhAddrKeyPair("b3");
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->PublicKey, db->PublicKey);
  // Each keystore has its own salt, so equal plaintext could not be recognised across keystores by
  // comparing stored bytes.
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_NE(a->CryptedSeed, b->CryptedSeed);
  EXPECT_NE(a->NetAddrs[0]->CryptedPuk, b->NetAddrs[0]->CryptedPuk);
  EXPECT_NE(a->NetAddrs[0]->CryptedPrk, b->NetAddrs[0]->CryptedPrk);
  EXPECT_NE(a->DHAddrs[0]->CryptedPuk, b->DHAddrs[0]->CryptedPuk);
}

// Pins numeric codes together with their texts, because callers outside this code can depend on
// both.
TEST_F(WalletTest, CodesAndTexts) {
  auto w = Created();
  auto ks = *w->GetKeystore(0);
  auto kp = ks->GetNetAddrKeyPair(kImPwd);
  ASSERT_TRUE(kp);
  std::string otherPrk = kp->prk;
  // Flips the lowest bit of the first byte. The length stays 64, so the refusal comes from the
  // value and not from the size.
  otherPrk[0] ^= 1;
  // Nothing has been imported into this keystore, so it has no network entry for a private key to
  // be compared with.
  auto bare = Keystore::New(w, kPre, stretch_.stretch);
  struct Case {
    const char* name;
    config::CodeStatus got;
    uint64_t code;
    std::string msg;
    std::string text;
  } cases[] = {
      {"seed password", Drop(ks->ExportMnemonic("wrong")), 40003, "", "种子密码错误"},
      {"net password", Drop(ks->GetNetAddrKeyPair("wrong")), 40005, "", "网络地址密码错误"},
      {"dh password", Drop(ks->GetDhAddrKeyPair("wrong")), 40006, "", "协商密钥密码错误"},
      {"no net entry", Drop(bare->GetPwdByPrk(kp->prk)), 40011, "", "未找到此地址"},
      {"other private key", Drop(ks->GetPwdByPrk(otherPrk)), 40018, "", "私钥不合法"},
      {"no keystore", Drop(w->GetKeystore(7)), 40020, "未找到索引对应密钥库",
       "未找到索引对应密钥库"},
      {"address password differs", Drop(ks->CreateCoinAddr("", kPwd, "other")), 40021, "",
       "地址密码与钱包密码不一至"},
      {"bad mnemonic", Drop(w->ImportMnemonic("abandon abandon", "", kPwd, kPwd, kImPwd, kImPwd)),
       40001, "", "助记词无效"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Code, c.code) << c.name;
    // The record's own message and the text registered for its code are separate. In these cases
    // Msg is filled only for the unknown keystore index; the other texts are found through the
    // code.
    EXPECT_EQ(c.got.error().Msg, c.msg) << c.name;
    EXPECT_EQ(utils::RegisteredErrorText(c.code).value_or(""), c.text) << c.name;
  }
}

// The integrity test looks at the length of the check hash in relation to the seed: 32 bytes with
// a seed, 64 without one. The contents are filler, so a pass here says nothing about whether a
// password would fit.
TEST_F(WalletTest, DamagedKeystoreGives40007) {
  struct Case {
    const char* name;
    std::string seed;
    std::string check;
    bool intact;
  } cases[] = {
      {"31 bytes", "s", std::string(31, 'h'), false},
      {"33 bytes", "s", std::string(33, 'h'), false},
      {"absent", "s", "", false},
      {"no seed, 32 bytes", "", std::string(32, 'h'), false},
      {"seed, 64 bytes", "s", std::string(64, 'h'), false},
      {"no seed, 64 bytes", "", std::string(64, 'h'), true},
      {"seed, 32 bytes", "s", std::string(32, 'h'), true},
  };
  std::filesystem::create_directories(dir_.File("conf"));
  for (const auto& c : cases) {
    protobuf::Wallet r;
    auto& k = r.Keystore.emplace_back();
    // An empty string in the table means that the field is not set at all, here and for the check
    // hash below.
    if (!c.seed.empty()) k.CryptedSeed = c.seed;
    if (!c.check.empty()) k.CheckHash = c.check;
    WriteAll(path(), r.Marshal());
    auto w = NewWallet();
    auto st = w->Load();
    if (c.intact) {
      EXPECT_TRUE(st) << c.name;
    } else {
      // The load reports the damage yet keeps the decoded keystore, so a caller that sees this
      // code still has a filled wallet in hand.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Code, config::ERROR_code_wallet_incomplete) << c.name;
      EXPECT_EQ(w->Keystores().size(), 1u) << c.name << ": loaded state kept";
    }
  }
}

// Loading and saving without a change must give the same bytes, so no field may be lost, reordered
// or encrypted anew on the way. The second keystore has two addresses to cover repeated entries.
TEST_F(WalletTest, RoundTripIsByteIdentical) {
  auto w = Created();
  ASSERT_TRUE(w->NewAddKeystore("second", "p2", "p2", "i2", "i3", 2));
  std::string first = ReadAll(path());
  auto again = Loaded();
  ASSERT_TRUE(again->Save());
  EXPECT_EQ(ReadAll(path()), first);
}

TEST_F(WalletTest, UnknownFieldsDroppedAndCountersKeepTheir64Bits) {
  protobuf::Wallet r;
  r.AddrPre = "X";
  // The file holds unsigned 64-bit values and the wallet signed ones. 0xFFFFFFFFFFFFFFFE reads as
  // -2 and 0x8000000000000000 as the smallest int64_t; saving must turn both back into the same
  // bits.
  r.KeystoreIndexIncrement = 0xFFFFFFFFFFFFFFFEull;
  r.UseKeystore = 0x8000000000000000ull;
  // The tag is 127*8+0 = 1016, which as a varint is f8 07; the byte 05 is the value.
  std::string bytes = r.Marshal() + std::string("\xf8\x07\x05", 3);  // field 127, varint 5
  std::filesystem::create_directories(dir_.File("conf"));
  WriteAll(path(), bytes);
  auto w = Loaded();
  EXPECT_EQ(w->KeystoreIndexIncrementValue(), -2);
  EXPECT_LT(w->GetUseKeystoreIndex(), 0);
  // The prefix in the file wins over the one given to New.
  EXPECT_EQ(w->GetAddrPre(), "X");
  ASSERT_TRUE(w->Save());
  protobuf::Wallet back;
  ASSERT_TRUE(back.Unmarshal(ReadAll(path())));
  // Decoding into the wallet drops the unknown field, so the next save removes it from the file.
  EXPECT_FALSE(back.XXX_unrecognized.has_value());
  EXPECT_EQ(back.KeystoreIndexIncrement, r.KeystoreIndexIncrement);
  EXPECT_EQ(back.UseKeystore, r.UseKeystore);
}

TEST_F(WalletTest, LeftoverTemporaryFileIsMovedIntoPlace) {
  auto w = Created();
  std::string bytes = ReadAll(path());
  // Leaves the state of a save that wrote its temporary file but did not get to the rename: no
  // wallet.bin, and the full bytes under a name with a numeric suffix.
  std::filesystem::rename(path(), path() + ".1700000000");
  auto again = Loaded();
  EXPECT_EQ(again->Keystores().size(), 1u);
  EXPECT_EQ(ReadAll(path()), bytes);
}

TEST_F(WalletTest, SlowHashRunsOncePerPassword) {
  Created();
  // A freshly loaded wallet is needed, since the one that created the keystore has already worked
  // with these passwords.
  auto w = Loaded();
  auto ks = *w->GetKeystore(0);
  int base = stretch_.runs();
  ASSERT_TRUE(ks->GetNetAddrKeyPair(kImPwd));
  // The count goes up by 1 for the first use of kImPwd, stays for its reuse on both keys, and
  // reaches 2 with kPwd for the seed.
  EXPECT_EQ(stretch_.runs(), base + 1);
  ASSERT_TRUE(ks->GetNetAddrKeyPair(kImPwd));
  ASSERT_TRUE(ks->GetDhAddrKeyPair(kImPwd));  // same password, same keystore
  EXPECT_EQ(stretch_.runs(), base + 1);
  ASSERT_TRUE(ks->ExportMnemonic(kPwd));
  EXPECT_EQ(stretch_.runs(), base + 2);
  EXPECT_EQ(ks->ExportMnemonic("wrong").error().Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(ks->GetNetAddrKeyPair("wrong").error().Code, config::ERROR_code_netAddr_password_fail);
  // Once a right password is known, a wrong one is refused without the slow hash. The count
  // staying at 2 after two wrong guesses shows it.
  EXPECT_EQ(stretch_.runs(), base + 2);
  // The value behind the quick check is a one-round key of the accepted password under the
  // keystore's salt.
  EXPECT_EQ(ks->CheckHashTemp(), *OneRoundKey(kPwd, ks->Salt));
}

TEST_F(WalletTest, WrongPasswordsAreNotRemembered) {
  Created();
  auto w = Loaded();
  auto ks = *w->GetKeystore(0);
  int base = stretch_.runs();
  // Before the first right password every guess pays the slow hash, the
  // same guess again included: nothing is kept for it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ks->ExportMnemonic("wrong").error().Code, config::ERROR_code_seed_password_fail);
  }
  // Three guesses cost three runs although they are the same word. The right password then adds
  // one, giving 4, and the second key opens without a further run.
  EXPECT_EQ(stretch_.runs(), base + 3);
  ASSERT_TRUE(ks->GetNetAddrKeyPair(kImPwd));
  ASSERT_TRUE(ks->GetDhAddrKeyPair(kImPwd));  // the accepted one is kept
  EXPECT_EQ(stretch_.runs(), base + 4);
}

// Pins the error line of a failed creation; the local time zone is UTC for
// the test and the clock fixed.
class FixedClock final : public utils::Clock {
 public:
  // 1700000000123 ms after the epoch is 2023-11-14 22:13:20.123 UTC, the time expected in the log
  // line.
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  }
  // Returns at once, so code that waits on this clock does not slow the test.
  void SleepFor(std::chrono::nanoseconds) override {}
};

// Collects log lines in memory. The lock lets threads log while another reads, and lines() hands
// out a copy so that no reference escapes it.
class CaptureSink final : public utils::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu_);
    // Copies the text, because a view need not stay valid after the call.
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Redirects the process-wide logger and time zone for one scope. Sink and clock are members the
// logger uses meanwhile, so the destructor must put the old ones back before they are destroyed.
// Captures that nest have to end in reverse order.
class ScopedLogCapture {
 public:
  // The value is copied because the pointer from getenv may not survive the setenv that follows.
  ScopedLogCapture() : old_tz_(std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt) {
    setenv("TZ", "UTC0", 1);
    // Makes the C library read TZ again; changing the variable alone may not reach local time
    // conversion.
    tzset();
    old_sink_ = &utils::LogZero().SetSink(sink_);
    old_clock_ = &utils::LogZero().SetClock(clock_);
  }
  ~ScopedLogCapture() {
    utils::LogZero().SetSink(*old_sink_);
    utils::LogZero().SetClock(*old_clock_);
    // A zone that was unset is unset again, which is not the same as setting it to an empty
    // string.
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::vector<std::string> lines() const { return sink_.lines(); }

 private:
  std::optional<std::string> old_tz_;
  CaptureSink sink_;
  FixedClock clock_;
  utils::LogSink* old_sink_ = nullptr;
  const utils::Clock* old_clock_ = nullptr;
};

TEST_F(WalletTest, FailedCreationGivesMinusOneAndLogsTheRecord) {
  auto w = Created();
  auto store = std::make_shared<RecordingStore>(path());
  w->SetStore(store);
  store->set_fail(true);
  // Starts at 0, a valid index, so the -1 below can only come from the call.
  config::WithCode<int64_t> idx{0};
  std::vector<std::string> lines;
  {
    // The inner scope gives logger and time zone back before the checks run; the lines must be
    // copied out before it ends.
    ScopedLogCapture capture;
    idx = w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 1);
    lines = capture.lines();
  }
  EXPECT_FALSE(idx);
  // This result type carries a value and an error together. It tests false here and can still be
  // dereferenced, unlike an ordinary expected.
  EXPECT_EQ(*idx, -1);
  EXPECT_EQ(idx.error(), (config::ERROR{utils::ERROR_CODE_system_error_self, "injected write failure"}));
  ASSERT_EQ(lines.size(), 1u);
  // Code and message of the record under "ERR"; the line has no message.
  const std::string head =
      R"({"l":"error","ERR":"{\"c\":2,\"m\":\"injected write failure\"}","t":"2023-11-14 22:13:20.123","c":"wallet.cpp:)";
  // Only the beginning is compared, because the source line number behind "wallet.cpp:" moves with
  // every edit. What follows must be digits and the closing characters.
  ASSERT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  std::string rest = lines[0].substr(head.size());
  // At least one digit plus the three closing characters.
  ASSERT_GE(rest.size(), 4u) << lines[0];
  EXPECT_EQ(rest.substr(rest.size() - 3), "\"}\n") << lines[0];
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end() - 3, [](char c) { return c >= '0' && c <= '9'; })) << lines[0];

  EXPECT_EQ(w->Keystores().size(), 1u);
  store->set_fail(false);
  auto next = w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 0);
  ASSERT_TRUE(next) << next.error().String();
  // Index 0 exists and the failed attempt took 1, so the next is 2. Indexes are not handed back
  // after a failure.
  EXPECT_EQ(*next, 2) << "the failed creation used up 1";

  // AddKeystoreRand fails the same way.
  store->set_fail(true);
  // Stays in force to the end of the test, which keeps the expected error out of the output and
  // lets it be counted.
  ScopedLogCapture quiet;
  auto rand = w->AddKeystoreRand(kPwd);
  EXPECT_EQ(quiet.lines().size(), 1u);
  EXPECT_EQ(*rand, -1);
  EXPECT_EQ(rand.error().Code, utils::ERROR_CODE_system_error_self);
}

// Here the result has an error and a valid index at once: the keystore is in the wallet and only
// the file lags behind. Treating the error as "nothing created" would lose track of it.
TEST_F(WalletTest, CreationWhoseLastWriteFailsKeepsItsIndex) {
  // The keystore's own writes succeed; only the wallet's final one fails.
  class FailLast final : public Store {
   public:
    explicit FailLast(std::string path) : file_(std::move(path)) {}
    CodeResult<std::string> Load() override { return file_.Load(); }
    CodeStatus Save(std::string_view bytes) override {
      // Writes one to four are the coin address, the network key, the key-agreement key and the
      // end of the creation; the fifth is the wallet's own. Loads are not counted.
      if (++n_ == 5) return config::FailSys("fifth write fails");
      return file_.Save(bytes);
    }

   private:
    StoreFile file_;
    int n_ = 0;
  };
  auto w = Wallet::New(path(), kPre, std::make_shared<FailLast>(path()), stretch_.stretch);
  ASSERT_EQ(w->Load().error().Code, config::ERROR_code_wallet_file_not_exist);
  auto idx = w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 1);
  EXPECT_FALSE(idx);
  EXPECT_EQ(*idx, 0);
  EXPECT_EQ(idx.error().Msg, "fifth write fails");
  EXPECT_TRUE(w->GetKeystore(0));
}

TEST_F(WalletTest, UseKeepsTheChoiceWhenTheWriteFails) {
  auto w = Created();
  // Gives index 1 another password, so the one that opens index 0 must fail for it.
  ASSERT_TRUE(w->NewAddKeystore("", "other", "other", kImPwd, kImPwd, 0));
  auto store = std::make_shared<RecordingStore>(path());
  w->SetStore(store);

  // The rows build on each other: the choice stays 0 through both refusals, moves to 1 although
  // the write fails, and the last row brings it back to 0.
  struct Case {
    const char* name;
    int64_t index;
    const char* pwd;
    bool fail_write;
    bool keystore;
    uint64_t code;
  } cases[] = {
      {"unknown index", 7, "other", false, false, config::ERROR_code_keystore_index_not_exist},
      {"wrong password", 1, kPwd, false, false, config::ERROR_code_seed_password_fail},
      {"write fails", 1, "other", true, true, utils::ERROR_CODE_system_error_self},
      {"chosen", 0, kPwd, false, true, 0},
  };
  int64_t want_use = 0;
  for (const auto& c : cases) {
    store->set_fail(c.fail_write);
    auto got = w->Use(c.index, c.pwd);
    EXPECT_EQ(got.error().Code, c.code) << c.name;
    EXPECT_EQ(*got != nullptr, c.keystore) << c.name;
    if (c.keystore) {
      // Compares pointers: the caller gets the wallet's own keystore and not a copy.
      EXPECT_EQ(*got, *w->GetKeystore(c.index)) << c.name;
      want_use = c.index;
    }
    EXPECT_EQ(w->GetUseKeystoreIndex(), want_use) << c.name << ": the choice in memory";
  }
}

// Indexes grow and are not reused. With 0, 1, 2 in place and 1 deleted, the next creation gets 3,
// leaving 0, 2, 3.
TEST_F(WalletTest, IndexRule) {
  auto w = Created();
  for (int want : {1, 2}) EXPECT_EQ(*w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 0), want);
  auto del = w->DeleteKeystore(1, "wrong");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Code, config::ERROR_code_seed_password_fail);
  ASSERT_TRUE(w->DeleteKeystore(1, kPwd));
  EXPECT_EQ(*w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 0), 3);
  // Deleting an unknown index counts as success, removes nothing and returns the address lists of
  // the three keystores still there.
  auto all = w->DeleteKeystore(42, kPwd);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  // Position, not index, after a deletion.
  EXPECT_EQ(*w->ImportMnemonicMoreCoinAddr(kMnemonic, "", kPwd, kPwd, kImPwd, kImPwd, 1), 3);
  EXPECT_EQ(w->Keystores().back()->KeystoreIndex, 4);
  std::vector<int64_t> got;
  for (const auto& k : w->List()) got.push_back(k.Index);
  EXPECT_EQ(got, (std::vector<int64_t>{0, 2, 3, 4}));
}

TEST_F(WalletTest, FailedImportLeavesWalletUnchanged) {
  auto w = Created();
  std::string before = ReadAll(path());
  auto ks = *w->GetKeystore(0);
  EXPECT_EQ(w->ImportMnemonic("not words", "", kPwd, kPwd, kImPwd, kImPwd).error().Code, 40001u);
  // Twelve times "abandon": every word known, the checksum wrong.
  std::string bad = "abandon";
  // One word and eleven more make twelve, a valid count, so the import gets as far as the
  // checksum.
  for (int i = 0; i < 11; ++i) bad += " abandon";
  EXPECT_EQ(w->ImportMnemonicCover(0, bad, "", kPwd, kPwd, kImPwd, kImPwd).error().Code, 40001u);
  EXPECT_EQ(w->Keystores().size(), 1u);
  // Same pointer as before: a cover that fails leaves the existing keystore object in place.
  EXPECT_EQ(*w->GetKeystore(0), ks);
  EXPECT_EQ(ks->GetCoinAddrAll().size(), 1u);
  EXPECT_EQ(ReadAll(path()), before);
  // A cover that succeeds replaces the seed under the same index.
  ASSERT_TRUE(w->ImportMnemonicCover(0, kMnemonic, "n", "c1", "c1", "c2", "c2"));
  auto covered = *w->GetKeystore(0);
  EXPECT_EQ(covered->KeystoreIndex, 0);
  EXPECT_EQ(*covered->ExportMnemonic("c1"), kMnemonic);
}

TEST_F(WalletTest, ResetWalletPasswordIsAllOrNothing) {
  auto w = Created();
  // The second keystore has a different password, so the reset fails on it although the first
  // keystore would accept the old one.
  ASSERT_TRUE(w->NewAddKeystore("", "other", "other", kImPwd, kImPwd, 1));
  std::string before = ReadAll(path());
  EXPECT_EQ(w->ResetWalletPassword(kPwd, "new").error().Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(ReadAll(path()), before);
  auto first = *w->GetKeystore(0);
  // The first keystore must still open with the old password, both its seed and its address. A
  // reset applied one keystore at a time would have changed it already.
  EXPECT_TRUE(first->ExportMnemonic(kPwd));
  EXPECT_TRUE(first->Addrs[0]->DecryptPrkPuk(kPwd));

  // With the keystore of the other password gone, one password fits the whole wallet and the reset
  // can go through.
  ASSERT_TRUE(w->DeleteKeystore(1, "other"));
  ASSERT_TRUE(w->ResetWalletPassword(kPwd, "new"));
  auto w2 = Loaded();
  auto ks = *w2->GetKeystore(0);
  EXPECT_EQ(ks->ExportMnemonic(kPwd).error().Code, config::ERROR_code_seed_password_fail);
  EXPECT_TRUE(ks->ExportMnemonic("new"));
  EXPECT_TRUE(ks->Addrs[0]->DecryptPrkPuk("new"));
  // The reset covers the seed and the coin addresses; the network key keeps its own password.
  EXPECT_TRUE(ks->GetNetAddrKeyPair(kImPwd));

  // A failed write puts every value back.
  auto store = std::make_shared<RecordingStore>(path());
  w2->SetStore(store);
  store->set_fail(true);
  // A copy of the ciphertext, to show that the rollback restores the same bytes and not a new
  // encryption under the old password.
  std::string seed = ks->CryptedSeed;
  EXPECT_FALSE(w2->ResetWalletPassword("new", "newer"));
  EXPECT_EQ(ks->CryptedSeed, seed);
  EXPECT_TRUE(ks->ExportMnemonic("new"));
}

TEST_F(WalletTest, ImportedKeys) {
  auto w = Created();
  auto prks = w->GetPrks();
  const std::string hex = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  auto i0 = prks->ImportPrk(hex, "ETH", "kp", "one");
  ASSERT_TRUE(i0) << i0.error().String();
  EXPECT_EQ(*i0, 0u);
  // Importing a key that is already there gives its existing index, provided the password matches.
  // A wrong password is refused instead of adding a second entry.
  EXPECT_EQ(*prks->ImportPrk(hex, "ETH", "kp", "again"), 0u);
  auto wrong = prks->ImportPrk(hex, "ETH", "bad", "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Code, config::ERROR_code_password_fail);
  EXPECT_EQ(wrong.error().Msg, kMsgPrkPasswordFail);
  auto dh = prks->ImportPrk(hex, "QZB_DH", "kp", "x");
  ASSERT_FALSE(dh);
  EXPECT_EQ(dh.error().Code, config::ERROR_code_coin_type_addr_not_achieve);
  EXPECT_EQ(dh.error().Msg, "该方法不支持导入QZB_DH私钥");
  EXPECT_EQ(prks->DecryptPrkKey(9, "kp").error().Code, config::ERROR_code_keystore_index_not_exist);

  auto again = Loaded();
  auto plain = again->GetPrks()->DecryptPrkKey(0, "kp");
  ASSERT_TRUE(plain);
  // Decryption gives raw bytes, so the prefix and the hex form are put back before the comparison.
  EXPECT_EQ("0x" + HexLower(*plain), hex);
}

// Runs unlocks, renames, new addresses and new keystores at once on one wallet, each of the
// writers saving the whole file. The totals after a reload show whether a save dropped another
// thread's change.
TEST_F(WalletTest, ConcurrentUnlocksAndSaves) {
  auto w = Created();
  auto ks = *w->GetKeystore(0);
  std::vector<std::thread> threads;
  // Threads count their failures here and the check comes after the joins, because a fatal
  // assertion inside a thread would not stop the test.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is taken by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        bool ok = true;
        switch (t) {
          case 0: ok = ks->GetNetAddrKeyPair(kImPwd).has_value(); break;
          case 1: ok = ks->GetDhAddrKeyPair(kImPwd).has_value(); break;
          case 2: ok = ks->UpdateKeystoreNickname("n" + std::to_string(i), kPwd).has_value(); break;
          default: ok = ks->CreateCoinAddr("", kPwd, kPwd).has_value(); break;
        }
        if (!ok) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      if (!w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 0)) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto again = Loaded();
  // One keystore from the start and three added make 4.
  EXPECT_EQ(again->Keystores().size(), 4u);
  // One address from the creation and five from the default branch make 6.
  EXPECT_EQ((*again->GetKeystore(0))->GetCoinAddrAll().size(), 6u);
  // One thread does all the renaming, in order from n0 to n4, so the last name is known in spite
  // of the other threads.
  EXPECT_EQ((*again->GetKeystore(0))->Nickname, "n4");
}


TEST_F(WalletTest, ImportedKeyDeleteRenameAndIndexReuse) {
  auto w = Created();
  auto prks = w->GetPrks();
  // Builds "0x" and 64 hex digits. The keys differ in the last digit alone, so they count as
  // different keys and get indexes 0, 1 and 2.
  auto key = [](char last) { return "0x" + std::string(63, '1') + last; };
  for (char c : {'1', '2', '3'}) ASSERT_TRUE(prks->ImportPrk(key(c), "ETH", "kp", std::string("n") + c));

  struct Case {
    const char* name;
    config::CodeStatus got;
    uint64_t code;
    const char* msg;
  } cases[] = {
      {"delete unknown index", prks->DelPrkKey(7, "kp"), config::ERROR_code_keystore_index_not_exist,
       kMsgPrkIndexNotFound},
      {"delete wrong password", prks->DelPrkKey(1, "bad"), config::ERROR_code_password_fail, kMsgPrkPasswordFail},
      {"rename unknown index", prks->UpdatePrkNickname(7, "kp", "x"), config::ERROR_code_keystore_index_not_exist,
       kMsgPrkIndexNotFound},
      {"rename wrong password", prks->UpdatePrkNickname(1, "bad", "x"), config::ERROR_code_password_fail,
       kMsgPrkPasswordFail},
  };
  const std::string before = ReadAll(path());
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Code, c.code) << c.name;
    EXPECT_EQ(c.got.error().Msg, c.msg) << c.name;
  }
  EXPECT_EQ(ReadAll(path()), before) << "refusals write nothing";
  EXPECT_EQ(prks->PrkList.size(), 3u);
  EXPECT_EQ(prks->PrkList[1]->Nickname, "n2");

  ASSERT_TRUE(prks->UpdatePrkNickname(2, "kp", "renamed"));
  // Leaves a gap: the entry with index 2 moves to position 1 and keeps its index. Calls go by
  // index, PrkList by position.
  ASSERT_TRUE(prks->DelPrkKey(1, "kp"));
  auto indexes = [](const Prks& p) {
    std::vector<uint32_t> out;
    for (const auto& i : p.PrkList) out.push_back(i->Index);
    return out;
  };
  EXPECT_EQ(indexes(*prks), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(prks->DecryptPrkKey(1, "kp").error().Code, config::ERROR_code_keystore_index_not_exist);
  // The new index is one more than that of the last entry, 2 + 1 = 3; the gap at 1 is not filled.
  EXPECT_EQ(*prks->ImportPrk(key('4'), "ETH", "kp", ""), 3u);

  auto reloaded = Loaded();  // the keys hold their wallet weakly
  auto again = reloaded->GetPrks();
  EXPECT_EQ(indexes(*again), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(again->PrkList[1]->Nickname, "renamed");
  EXPECT_EQ("0x" + HexLower(*again->DecryptPrkKey(2, "kp")), key('3'));

  // An index taken from the end is given again; an emptied list starts at 0.
  ASSERT_TRUE(again->DelPrkKey(3, "kp"));
  // Removing 3 leaves 0 and 2, so 3 is given again. Whoever stores such an index must expect that
  // it may later mean another key.
  EXPECT_EQ(*again->ImportPrk(key('5'), "ETH", "kp", ""), 3u);
  for (uint32_t i : {0u, 2u, 3u}) ASSERT_TRUE(again->DelPrkKey(i, "kp")) << i;
  EXPECT_EQ(*again->ImportPrk(key('6'), "ETH", "kp", ""), 0u);
  EXPECT_EQ(indexes(*Loaded()->GetPrks()), (std::vector<uint32_t>{0}));
}

TEST_F(WalletTest, ResetWalletPasswordReencryptsImportedKeyAddresses) {
  // Nothing in the node adds such addresses: a file brings them. Here the
  // network-key entry of a keystore whose passwords are all kPwd, under
  // the keystore's salt and rounds.
  auto w = NewWallet();
  ASSERT_EQ(w->Load().error().Code, config::ERROR_code_wallet_file_not_exist);
  ASSERT_TRUE(w->NewAddKeystore("", kPwd, kPwd, kPwd, kPwd, 1));
  auto ks = *w->GetKeystore(0);
  // The plain keys are kept to show at the end that the new encryption changed the password and
  // not the content.
  auto plain = ks->NetAddrs[0]->DecryptPrkPuk(kPwd);
  ASSERT_TRUE(plain);
  protobuf::Wallet r;
  ASSERT_TRUE(r.Unmarshal(ReadAll(path())));
  protobuf::PrkCoinAddrs pca;
  // The entry was encrypted under a key made from the password with this salt and these rounds.
  // Without both in the new collection, the right password would not open it.
  pca.Salt = r.Keystore[0].Salt;
  pca.Rounds = r.Keystore[0].Rounds;
  pca.CoinAddr.push_back(r.Keystore[0].NetAddr[0]);
  pca.CoinAddr.back().Nickname = "imported";
  r.PrkCoinAddrs = pca;
  WriteAll(path(), r.Marshal());

  auto w2 = Loaded();
  // Copies the list of entries, so it stays usable after the temporary pointer is gone.
  auto entries = w2->GetPrkCoinAddrs()->Addrs;
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0]->DecryptPrkPuk(kPwd));
  EXPECT_EQ(w2->ResetWalletPassword("wrong", "new").error().Code, config::ERROR_code_seed_password_fail);
  ASSERT_TRUE(w2->ResetWalletPassword(kPwd, "new"));

  auto w3 = Loaded();
  auto after = w3->GetPrkCoinAddrs()->Addrs;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->Nickname, "imported");
  // The old password must stop working. An entry left out of the reset would still open with it.
  EXPECT_EQ(after[0]->DecryptPrkPuk(kPwd).error().Code, config::ERROR_code_password_fail);
  auto keys = after[0]->DecryptPrkPuk("new");
  ASSERT_TRUE(keys) << keys.error().String();
  EXPECT_EQ(keys->prk, plain->prk);
  EXPECT_EQ(keys->puk, plain->puk);
  // The keystore's own network key keeps its password.
  EXPECT_TRUE((*w3->GetKeystore(0))->GetNetAddrKeyPair(kPwd));
}

// The real file system with one step that fails while armed; an append
// that fails keeps half its bytes, like a full disk.
class FailingFs final : public utils::FileSystem {
 public:
  // Takes "open", "append", "sync", "close" or "rename" and stays armed until Heal, so several
  // saves in a row can fail in the same way.
  void Fail(std::string op) { fail_ = std::move(op); }
  void Heal() { fail_.clear(); }

  utils::Result<std::unique_ptr<utils::WritableFile>> NewWritableFile(const std::string& path,
                                                                      unsigned mode) override {
    if (fail_ == "open") return std::unexpected(utils::Error("open failed"));
    auto f = real().NewWritableFile(path, mode);
    if (!f) return f;
    // Wraps the real file, so that the steps after opening can fail too.
    return std::make_unique<File>(this, std::move(*f));
  }
  utils::Result<std::string> ReadFile(const std::string& path) override { return real().ReadFile(path); }
  utils::Result<bool> Exists(const std::string& path) override { return real().Exists(path); }
  utils::Status Rename(const std::string& from, const std::string& to) override {
    if (fail_ == "rename") return std::unexpected(utils::Error("rename failed"));
    return real().Rename(from, to);
  }
  // Removal is passed through even while armed, which lets a failed save clean up its temporary
  // file.
  utils::Status Remove(const std::string& path) override { return real().Remove(path); }
  utils::Result<std::vector<std::string>> ListDir(const std::string& dir) override { return real().ListDir(dir); }
  utils::Status CreateDir(const std::string& path, unsigned mode) override { return real().CreateDir(path, mode); }
  utils::Status SyncDir(const std::string& dir) override { return real().SyncDir(dir); }

 private:
  class File final : public utils::WritableFile {
   public:
    File(FailingFs* fs, std::unique_ptr<utils::WritableFile> f) : fs_(fs), f_(std::move(f)) {}
    utils::Status Append(std::string_view data) override {
      if (fs_->fail_ == "append") {
        (void)f_->Append(data.substr(0, data.size() / 2));
        return std::unexpected(utils::Error("append failed"));
      }
      return f_->Append(data);
    }
    utils::Status Sync() override {
      if (fs_->fail_ == "sync") return std::unexpected(utils::Error("sync failed"));
      return f_->Sync();
    }
    utils::Status Close() override {
      if (fs_->fail_ == "close") return std::unexpected(utils::Error("close failed"));
      return f_->Close();
    }

   private:
    // The flag is read at each step through this pointer, so the file system has to outlive the
    // files it opened.
    FailingFs* fs_;
    std::unique_ptr<utils::WritableFile> f_;
  };
  static utils::FileSystem& real() { return utils::PosixFileSystem(); }
  std::string fail_;
};

// Breaks the save at one step after another and expects the same outcome: the file as before, no
// leftovers, and memory in a known state.
TEST_F(WalletTest, FailedSaveKeepsTheOldFileAndMemoryConsistent) {
  for (const char* op : {"open", "append", "sync", "close", "rename"}) {
    std::filesystem::remove_all(dir_.File("conf"));
    // Declared before the wallet and thus destroyed after it, because the wallet's store works
    // through this object.
    FailingFs fs;
    auto w = Wallet::New(path(), kPre, std::make_shared<StoreFile>(path(), fs), stretch_.stretch);
    ASSERT_EQ(w->Load().error().Code, config::ERROR_code_wallet_file_not_exist);
    ASSERT_TRUE(w->NewAddKeystore("", kPwd, kPwd, kImPwd, kImPwd, 1)) << op;
    auto prks = w->GetPrks();
    ASSERT_TRUE(prks->ImportPrk("0x" + std::string(64, '7'), "ETH", "kp", "old")) << op;
    const std::string before = ReadAll(path());
    auto ks = *w->GetKeystore(0);
    const std::string seed = ks->CryptedSeed;

    fs.Fail(op);
    auto renamed = prks->UpdatePrkNickname(0, "kp", "new");
    ASSERT_FALSE(renamed) << op;
    EXPECT_EQ(renamed.error().Code, utils::ERROR_CODE_system_error_self) << op;
    auto reset = w->ResetWalletPassword(kPwd, "pwd2");
    ASSERT_FALSE(reset) << op;
    EXPECT_EQ(ReadAll(path()), before) << op;
    // The single entry is wallet.bin itself.
    auto count = std::distance(std::filesystem::directory_iterator(dir_.File("conf")), {});
    EXPECT_EQ(count, 1) << op << ": no temporary file left";

    // The password change is rolled back; the nickname stays in memory.
    EXPECT_EQ(ks->CryptedSeed, seed) << op;
    EXPECT_TRUE(ks->ExportMnemonic(kPwd)) << op;
    EXPECT_TRUE(ks->Addrs[0]->DecryptPrkPuk(kPwd)) << op;
    // A rename is kept in memory although its write failed, unlike the password change, so memory
    // and file differ until the next good save.
    EXPECT_EQ(prks->PrkList[0]->Nickname, "new") << op;

    // Loads through an ordinary file store, which the armed failure does not reach, and finds the
    // old name with the old password.
    auto old = Loaded();
    EXPECT_EQ(old->GetPrks()->PrkList[0]->Nickname, "old") << op;
    EXPECT_TRUE((*old->GetKeystore(0))->ExportMnemonic(kPwd)) << op;

    // The next good write stores the memory state whole.
    fs.Heal();
    // Every save writes the whole wallet, so this one also brings the rename that failed earlier
    // to disk.
    ASSERT_TRUE(w->Save()) << op;
    auto now = Loaded();
    EXPECT_EQ(now->GetPrks()->PrkList[0]->Nickname, "new") << op;
    EXPECT_TRUE((*now->GetKeystore(0))->ExportMnemonic(kPwd)) << op;
    EXPECT_TRUE(now->GetPrks()->DecryptPrkKey(0, "kp")) << op;
  }
}

}  // namespace
}  // namespace keystore::v2
