/*
 * Completes the chain's settings once per process and answers lookups that rest on them. Both Init
 * forms lead to Start, which installs the host's struct if one is given, fills derived paths and
 * limits, decodes the excluded transactions, checks the role shares and then loads the role names
 * that IsRoleReward reads under role_mu. A failed check ends the process through Stop. The reward
 * bands, the option table and the list checks do not depend on Init.
 */
#include "zelb_chain/config/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "keystore/v1/crypto/hash.h"

namespace zelb_chain::config {
namespace {

constexpr uint64_t kBand = 31'104'000;

struct RewardBand {
  uint64_t below;  // first height past the band
  uint64_t reward;
};
// Searched from the front, so the bounds must rise. Height 31,104,000 is not below the first bound
// and falls to the second, 3 * kBand = 93,312,000, which pays 710,000,000.
constexpr std::array<RewardBand, 10> kRewardBands = {{
    {1 * kBand, 810'000'000},
    {3 * kBand, 710'000'000},
    {5 * kBand, 300'000'000},
    {7 * kBand, 200'000'000},
    {9 * kBand, 120'000'000},
    {11 * kBand, 70'000'000},
    {13 * kBand, 50'000'000},
    {15 * kBand, 30'000'000},
    {17 * kBand, 20'000'000},
    {31 * kBand, 10'000'000},
}};

std::shared_mutex role_mu;
std::set<std::string, std::less<>>& RoleSet() {
  static auto* const set = new std::set<std::string, std::less<>>();  // guarded by role_mu; lives for the process
  return *set;
}

// The shortest decimal text that reads back as the double, so 0.1 counts as
// one decimal place rather than the binary expansion's fifty-odd.
utils::Result<uint64_t> RatioUnits(double ratio) {
  // 64 characters bound the fixed notation: a value such as 1e100 does not fit, to_chars reports
  // an error and the share is refused.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), ratio, std::chars_format::fixed);
  if (ec != std::errc() || ratio < 0) return utils::Fail(kErrRoleRatioAccuracy);
  std::string_view text(buf.data(), end - buf.data());
  auto dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (frac.size() > 8) return utils::Fail(kErrRoleRatioAccuracy);
  std::string digits(whole);
  digits.append(frac);
  // Padding to 8 decimals makes the digits a count of 10^-8 units: 0.1 gives "0", "1" and seven
  // zeros, read as 10,000,000.
  digits.append(8 - frac.size(), '0');
  uint64_t units = 0;
  auto [p, e] = std::from_chars(digits.data(), digits.data() + digits.size(), units);
  // Text that is not all digits, such as "nan" or "inf", and a count beyond 64 bits end here,
  // under the sum error.
  if (e != std::errc() || p != digits.data() + digits.size()) return utils::Fail(kErrRoleRatioSum);
  return units;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of digits up to the first fault; the fault's text, if any.
std::string HexPartial(std::string_view text, std::string* fault) {
  std::string out;
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The position is that of the character, not of the pair: "cd0z" reports 3 and returns the
      // one byte 0xcd.
      if (fault) *fault = "invalid hex byte at " + std::to_string(hi < 0 ? i : i + 1);
      return out;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // One character is left over. In "abc" it is a digit, so the length is at fault; in "abg" it is
  // reported as an invalid byte at 2.
  if (i < text.size() && fault) {
    *fault = HexDigit(text[i]) < 0 ? "invalid hex byte at " + std::to_string(i) : "odd length hex text";
  }
  return out;
}

// An absolute b replaces a, as the path operator does, so a host can place a store file outside
// Store_dir.
std::string Join(std::string_view a, std::string_view b) { return (std::filesystem::path(a) / b).string(); }

[[noreturn]] void Stop(const utils::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

const std::vector<OptionSpec> kOptions = {
    {"name", OptionSpec::Type::Text, "Alice", "input ur name"},
    {"age", OptionSpec::Type::Integer, "20", "input ur age"},
    {"init", OptionSpec::Type::Text, "", "创建创始区块(默认：genesis.json)"},
    {"conf", OptionSpec::Type::Text, "conf/config.json", "指定配置文件(默认：conf/config.json)"},
    {"port", OptionSpec::Type::Integer, "9811", "本地监听端口(默认：9811)"},
    {"netid", OptionSpec::Type::Integer, "20", "网络id(默认：20)"},
    {"ip", OptionSpec::Type::Text, "0.0.0.0", "本地IP地址(默认：0.0.0.0)"},
    {"webaddr", OptionSpec::Type::Text, "0.0.0.0", "本地web服务器IP地址(默认：0.0.0.0)"},
    {"webport", OptionSpec::Type::Integer, "2080", "web服务器端口(默认：2080)"},
    {"westatic", OptionSpec::Type::Text, "", "本地web静态文件目录"},
    {"webviews", OptionSpec::Type::Text, "", "本地web Views文件目录"},
    {"datadir", OptionSpec::Type::Text, "", "指定数据目录"},
    {"dbcache", OptionSpec::Type::Integer, "25", "设置数据库缓存大小，单位为兆字节（MB）（默认：25）"},
    {"timeout", OptionSpec::Type::Integer, "0", "设置连接超时，单位为毫秒"},
    {"rpcserver", OptionSpec::Type::Bool, "false", "打开或关闭JSON-RPC true/false(默认：false)"},
    {"rpcuser", OptionSpec::Type::Text, "", "JSON-RPC 连接使用的用户名"},
    {"rpcpassword", OptionSpec::Type::Text, "", "JSON-RPC 连接使用的密码"},
    {"classpath", OptionSpec::Type::Text, "", "jar包路径"},
    {"load", OptionSpec::Type::Text, "", "从历史区块拉起链端"},
};

uint64_t ClacRewardForBlockHeightV2(uint64_t height) {
  for (const auto& band : kRewardBands) {
    if (height < band.below) return band.reward;
  }
  return 0;
}

// Stops at the first bad share. An empty list and a sum below 1 both pass.
utils::Status CheckRoleRewards(const std::vector<RoleReward>& list) {
  uint64_t sum = 0;
  for (const auto& r : list) {
    auto units = RatioUnits(r.Ratio);
    if (!units) return utils::Fail(units.error());
    sum += *units;
    if (sum > 100'000'000) return utils::Fail(kErrRoleRatioSum);
  }
  return {};
}

// Works in place and stops at the first fault, leaving earlier entries decoded and later ones
// untouched. Run it once per list: a second pass would decode the emptied TxStr and overwrite
// TxByte with nothing.
utils::Status DecodeExcludeTx(std::vector<ExcludeTx>& list) {
  for (auto& tx : list) {
    std::string fault;
    std::string bytes = HexPartial(tx.TxStr, &fault);
    if (!fault.empty()) return utils::Fail("交易hash不规范:" + fault);
    tx.TxByte = std::move(bytes);
    tx.TxStr.clear();
  }
  return {};
}

// Matches case exactly, and is false for every name until Start has filled the set.
bool IsRoleReward(std::string_view name) {
  std::shared_lock lock(role_mu);
  return RoleSet().contains(name);
}

void addCustomOrderBlockHash(ChainSettings& settings, const std::vector<std::string>& hashes) {
  if (hashes.size() < 2) return;
  std::vector<std::string> decoded;
  decoded.reserve(hashes.size());
  for (const auto& h : hashes) decoded.push_back(HexPartial(h, nullptr));
  // Lookups use the lower-case hexadecimal text of a hash, so the key is
  // stored that way whatever case the caller wrote.
  std::string key = hashes.front();
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  // A repeated first hash replaces the earlier order. The list keeps that first hash as its
  // element 0.
  settings.BlockHashsMap[key] = std::move(decoded);
}

namespace {

// The completion runs on the installed struct in place, as the values were
// completed before they were gathered in one struct: a test's earlier change
// to one setting survives a later Init.
void Start(ChainSettings* given) {
  // Concurrent callers wait here until the first has finished, so none returns to half-filled
  // settings. A struct passed by a later call is dropped.
  static std::once_flag once;
  std::call_once(once, [given] {
    ChainSettings& s = SettingsForTests();
    if (given) s = std::move(*given);
    if (s.AreaName.empty()) s.AreaName = keystore::v1::crypto::Sha256("zelb_chain");
    // hardware_concurrency may return 0 when the count is unknown.
    s.CPUNUM = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    s.KeystoreFileAbsOldPath = Join(s.Path_configDir, "keystore.key");
    s.KeystoreFileAbsPath = Join(s.Path_configDir, "wallet.bin");
    // This join and the five after it rewrite their own input, so a second run would turn
    // "store/temp" into "store/store/temp"; the once flag prevents that.
    s.Store_fileinfo_self = Join(s.Store_dir, s.Store_fileinfo_self);
    s.Store_fileinfo_local = Join(s.Store_dir, s.Store_fileinfo_local);
    s.Store_fileinfo_net = Join(s.Store_dir, s.Store_fileinfo_net);
    s.Store_fileinfo_cache = Join(s.Store_dir, s.Store_fileinfo_cache);
    s.Store_temp = Join(s.Store_dir, s.Store_temp);
    s.Store_files = Join(s.Store_dir, s.Store_files);
    s.SQLITE3DB_path = Join(s.Path_configDir, "sqlite3.db");
    s.TxRateMap[Wallet_tx_type_pay] = {"TIMETOKEN_Tx", std::chrono::nanoseconds(200'000)};
    s.TxRateMap[Wallet_tx_type_contract] = {"TIMETOKEN_ContractTx_Create", std::chrono::nanoseconds(3'333'333)};
    s.ReqLimiterMap["default"] = {s.HandleTxTokens / 5, s.HandleTxTokens};
    s.ReqLimiterMap["sendtoaddress"] = {s.HandleTxTokens / 5, s.HandleTxTokens};
    s.DB_path = Join("wallet", "data");
    s.DB_path_temp = Join("wallet", "temp");
    // Decoding and the share check come before the role names are loaded, so a malformed list ends
    // the process with the set still empty.
    if (auto st = DecodeExcludeTx(s.Exclude_Tx); !st) Stop(st.error());
    if (auto st = CheckRoleRewards(s.RoleRewardList); !st) Stop(st.error());
    std::unique_lock lock(role_mu);
    for (const auto& r : s.RoleRewardList) RoleSet().insert(r.RoleName);
  });
}

}  // namespace

void Init() { Start(nullptr); }

void Init(ChainSettings settings) { Start(&settings); }

}  // namespace zelb_chain::config
