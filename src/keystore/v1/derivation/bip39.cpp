#include "keystore/v1/derivation/bip39.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "keystore/v1/crypto/hash.h"

namespace keystore::v1::derivation {
namespace internal {
extern const std::string_view kEnglishWords;
extern const std::string_view kChineseSimplifiedWords;
}  // namespace internal

namespace {

struct List {
  std::vector<std::string_view> words;
  std::unordered_map<std::string_view, uint16_t> index;
};

List Split(std::string_view text) {
  List l;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view w = text.substr(pos, end - pos);
    if (!w.empty() && w.back() == '\r') w.remove_suffix(1);
    if (!w.empty()) {
      l.index.emplace(w, static_cast<uint16_t>(l.words.size()));
      l.words.push_back(w);
    }
    pos = end + 1;
  }
  return l;
}

const List& English() {
  static const List l = Split(internal::kEnglishWords);
  return l;
}
const List& Chinese() {
  static const List l = Split(internal::kChineseSimplifiedWords);
  return l;
}

const List* ListOf(Wordlist words) {
  if (words.data() == English().words.data()) return &English();
  if (words.data() == Chinese().words.data()) return &Chinese();
  return nullptr;
}

std::vector<std::string_view> Words(std::string_view mnemonic) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < mnemonic.size()) {
    if (mnemonic[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = mnemonic.find(' ', pos);
    if (end == std::string_view::npos) end = mnemonic.size();
    out.push_back(mnemonic.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace

Wordlist EnglishWordlist() { return English().words; }
Wordlist ChineseSimplifiedWordlist() { return Chinese().words; }

utils::Result<std::string> NewMnemonic(std::string_view entropy, Wordlist words) {
  size_t bits = entropy.size() * 8;
  if (bits < 128 || bits > 256 || bits % 32 != 0) return utils::Fail(kErrEntropyLength);
  if (words.size() != 2048) return utils::Fail(kErrInvalidMnemonic);
  std::string data(entropy);
  data += crypto::Sha256(entropy).substr(0, 1);  // at most 8 checksum bits needed
  size_t total = bits + bits / 32;
  std::string out;
  for (size_t i = 0; i < total / 11; ++i) {
    uint32_t v = 0;
    for (size_t b = 0; b < 11; ++b) {
      size_t bit = i * 11 + b;
      v = (v << 1) | ((static_cast<uint8_t>(data[bit / 8]) >> (7 - bit % 8)) & 1);
    }
    if (!out.empty()) out += ' ';
    out += words[v];
  }
  return out;
}

utils::Result<std::string> EntropyFromMnemonic(std::string_view mnemonic, Wordlist words) {
  const List* list = ListOf(words);
  if (list == nullptr) return utils::Fail(kErrInvalidMnemonic);
  auto ws = Words(mnemonic);
  size_t n = ws.size();
  if (n < 12 || n > 24 || n % 3 != 0) return utils::Fail(kErrInvalidMnemonic);
  size_t total = n * 11;
  size_t cs_bits = total / 33;
  size_t ent_bits = total - cs_bits;
  std::string data((total + 7) / 8, '\0');
  for (size_t i = 0; i < n; ++i) {
    auto it = list->index.find(ws[i]);
    if (it == list->index.end()) return utils::Fail(kErrInvalidMnemonic);
    for (size_t b = 0; b < 11; ++b) {
      if ((it->second >> (10 - b)) & 1) {
        size_t bit = i * 11 + b;
        data[bit / 8] = static_cast<char>(static_cast<uint8_t>(data[bit / 8]) | (0x80 >> (bit % 8)));
      }
    }
  }
  std::string entropy = data.substr(0, ent_bits / 8);
  uint8_t want = static_cast<uint8_t>(crypto::Sha256(entropy)[0]) >> (8 - cs_bits);
  uint8_t got = static_cast<uint8_t>(data[ent_bits / 8]) >> (8 - cs_bits);
  if (want != got) return utils::Fail(kErrChecksumIncorrect);
  return entropy;
}

utils::Status CheckMnemonic(std::string_view mnemonic) {
  auto en = EntropyFromMnemonic(mnemonic, EnglishWordlist());
  if (en) return {};
  if (EntropyFromMnemonic(mnemonic, ChineseSimplifiedWordlist())) return {};
  return utils::Fail(en.error());
}

std::string NewSeed(std::string_view mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  auto seed = crypto::Pbkdf2HmacSha512(mnemonic, salt, 2048, 64);
  return seed ? std::move(*seed) : std::string();
}

utils::Result<std::string> NewSeedWithErrorChecking(std::string_view mnemonic, std::string_view passphrase) {
  if (auto st = CheckMnemonic(mnemonic); !st) return utils::Fail(st.error());
  return NewSeed(mnemonic, passphrase);
}

}  // namespace keystore::v1::derivation
