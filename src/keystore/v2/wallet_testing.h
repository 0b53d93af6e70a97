// Test helpers of the wallet: a key stretch with a few fixed rounds whose
// slow runs are counted, a store that counts and can fail writes, and a
// private temporary directory.
//
// For tests only; the counters are atomic, the stores lock their state.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keystore/v2/config/codes.h"
#include "keystore/v2/key_stretch.h"
#include "keystore/v2/store.h"

namespace keystore::v2::testing {

// The mnemonic of the reference wallet and the public key of its chain coin.
inline constexpr char kMnemonic[] = "abandon amount liar amount expire adjust cage candy arch gather drum buyer";
inline constexpr char kCoinPuk[] = "289bc994eb94fb407e8c5d7c6f28e1ccb3cee138f7d38be779ebfca29f3539d1";

struct CountingStretch {
  std::shared_ptr<std::atomic<int>> slow_runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<const KeyStretch> stretch;

  explicit CountingStretch(uint64_t rounds = 3) {
    auto s = std::make_shared<KeyStretch>();
    auto counter = slow_runs;
    auto hash = [counter](std::string_view p, std::string_view salt, uint64_t r) {
      counter->fetch_add(1);
      return config::GetCheckHashByRounds(p, salt, r);
    };
    s->slow = hash;
    s->calibration.hash = hash;
    s->calibration.fixed_rounds = rounds;
    stretch = std::move(s);
  }
  int runs() const { return slow_runs->load(); }
};

// Records every write and passes it on to a StoreFile; can refuse writes.
class RecordingStore final : public Store {
 public:
  explicit RecordingStore(std::string path) : file_(std::move(path)) {}
  CodeResult<std::string> Load() override { return file_.Load(); }
  CodeStatus Save(std::string_view bytes) override {
    std::lock_guard l(mu_);
    if (fail_) return config::FailSys("injected write failure");
    writes_.emplace_back(bytes);
    return file_.Save(bytes);
  }
  std::vector<std::string> writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }
  void set_fail(bool f) {
    std::lock_guard l(mu_);
    fail_ = f;
  }

 private:
  StoreFile file_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
  bool fail_ = false;                // guarded by mu_
};

// Bytes kept in memory: for tests that save and load often.
class MemoryStore final : public Store {
 public:
  CodeResult<std::string> Load() override {
    std::lock_guard l(mu_);
    if (!bytes_) return std::unexpected(config::ERROR{config::ERROR_code_wallet_file_not_exist, {}});
    return *bytes_;
  }
  CodeStatus Save(std::string_view bytes) override {
    std::lock_guard l(mu_);
    bytes_ = std::string(bytes);
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<std::string> bytes_;  // guarded by mu_
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wallet_test_XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace keystore::v2::testing
