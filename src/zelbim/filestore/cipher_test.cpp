/*
 * Tests the ciphers and key sets against fixed expected bytes and through round trips. Enciphering
 * zeros gives the bare key stream, so the stream tests compare that, first whole, then in pieces
 * of many sizes and after moves, since appends and reads at any offset must agree on each byte.
 * The random number generators for sizes and offsets have fixed seeds, which makes a failing pass
 * repeatable. The key set tests use a small deterministic key generator and random sources that
 * fall short or fail.
 */
#include "zelbim/filestore/cipher.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "utils/hex.h"
#include "zelbim/filestore/errors.h"

namespace zelbim::filestore {
namespace {

// Consecutive byte values, so a swapped, missing or shifted byte changes the result. Values from
// 0x80 up turn negative where char is signed, but the byte stays the same.
std::string Range(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}
// The key, the seed and the two nonces have no byte value in common, so a mix-up between them
// changes the output.
const std::string kKey = Range(0, 32);
const std::string kSeed = Range(0x40, 32);
const std::string kPlain = "a 32-byte seed for one blk file!";
const std::string kXNonce = Range(0x80, 24);
const std::string kGNonce = Range(0xa0, 16);
std::string Hex(std::string_view s) { return utils::HexEncode(s); }

// From cipher_vectors.py.
TEST(StoreCiphers, SealMatchesIndependentVectors) {
  struct Row {
    const char* name;
    StoreCipher kind;
    std::string key, nonce;
    const char* sealed;
  };
  // AES takes its variant from the key length alone, hence the row with the first 16 bytes of
  // kKey. Each sealed text has 48 bytes, 32 for kPlain and 16 for the tag.
  const Row rows[] = {
      {"xchacha20poly1305", StoreCipher::ChaCha, kKey, kXNonce,
       "23ce6a6bcaf63a1e7938509e2ad938b716e37cbeed9e9a9b8c014abcdebe7950b9844738267afc98bfce73c4e0db7129"},
      {"aes256gcm16", StoreCipher::AES, kKey, kGNonce,
       "4b83108e35afb402a6be6cd48870adf6ed376316105171ce91794ad0705943a6706b0c87fbaa9487bd666ed9dd0ffb56"},
      {"aes128gcm16", StoreCipher::AES, kKey.substr(0, 16), kGNonce,
       "5f79657f9a67af21764446b060354072be106059b0c89f4b207b19bdea7fec7b2cc43e934729b070971fb4af34869cb5"},
  };
  for (const auto& r : rows) {
    auto c = genEncryptionKey(r.kind, r.key);
    ASSERT_TRUE(c) << r.name << ": " << c.error();
    EXPECT_EQ((*c)->NonceSize(), r.nonce.size()) << r.name;
    const std::string sealed = (*c)->Seal(r.nonce, kPlain);
    EXPECT_EQ(Hex(sealed), r.sealed) << r.name;
    auto opened = (*c)->Open(r.nonce, sealed);
    ASSERT_TRUE(opened) << r.name;
    EXPECT_EQ(*opened, kPlain) << r.name;
    // Any flipped byte, a cut tag or another nonce fails.
    std::string bad = sealed;
    // Byte 5 lies in the enciphered text, not in the tag, so this shows that the tag covers the
    // text.
    bad[5] ^= 1;
    EXPECT_FALSE((*c)->Open(r.nonce, bad)) << r.name;
    // The last 16 bytes are read as the tag, so with one byte cut the tag starts one byte too
    // early and does not match.
    EXPECT_FALSE((*c)->Open(r.nonce, sealed.substr(0, sealed.size() - 1))) << r.name;
    // 15 bytes is less than a tag and fails the length check before any deciphering.
    EXPECT_FALSE((*c)->Open(r.nonce, sealed.substr(0, 15))) << r.name;
    std::string other = r.nonce;
    // The nonce keeps its length, so this one fails at the tag and not at the length check.
    other[0] ^= 1;
    EXPECT_FALSE((*c)->Open(other, sealed)) << r.name;
  }
}

TEST(StoreCiphers, KeyStreamsMatchIndependentVectors) {
  // The low 8 bytes hold 2^64 - 2. Blocks 0 and 1 use up what is left of them, and block 2, from
  // byte 32 on, needs the carry into the upper half.
  const std::string ctr_block = Range(0, 8) + std::string(7, '\xff') + "\xfe";
  struct Row {
    const char* name;
    StoreCipher kind;
    std::string nonce;
    const char* stream;
  };
  const Row rows[] = {
      {"aes256ctr, the counter carried past 64 bits", StoreCipher::AES, ctr_block,
       "bf13309bd4827c15ba060dcc6759e7010a4d849684963a0c1df94d7a3b40615d24ea17ba7bca26906cf3186c7396d6a4e27618272ea9"
       "6310ed9c56188cf18b9cee46fe1d9f25bd6fc6f5c3f6302e0fde008243bc8d7a2850a98954b2f65fd3697fd09425"},
      {"xchacha20", StoreCipher::ChaCha, kXNonce,
       "9bc1e9bc2d0f5ff93a0368e47fc78859b20b1373549b7f9d91ee0e277ca01de5e03e5f8cceba6fca52c59cf85287e26efaf89d6e2874"
       "ead8a1769843da9c2e9402a376f9c03259742a8cfc19866fc355ae27d1b993d76520bcd514e9ebf13ed2491ef6666d20ea4f42474e42"
       "9a9cf209129305514033690a42ad95a6bc42edcae1284dc67cc3f9595f9f581a2e31f7fed967df1deeeda37852497fdb426a2bc5fe3b"
       "d51642d48c305c2dec3e210658c24bf6a43e4bbd7354dc024f4310fff2abe789b6b019c36258"},
  };
  for (const auto& r : rows) {
    const std::string want = utils::HexDecode(r.stream).value();
    auto one = genBlockEncryptionKey(r.kind, kSeed, r.nonce);
    ASSERT_TRUE(one) << r.name << ": " << one.error();
    std::string zeros(want.size(), '\0');
    (*one)->XORKeyStream(zeros);
    EXPECT_EQ(Hex(zeros), r.stream) << r.name;
    EXPECT_EQ((*one)->Position(), want.size()) << r.name;

    // Appends of uneven sizes (flushes are not block aligned) continue the
    // same stream.
    std::mt19937 rng(7);
    for (int pass = 0; pass < 20; ++pass) {
      auto s = genBlockEncryptionKey(r.kind, kSeed, r.nonce).value();
      std::string got;
      while (got.size() < want.size()) {
        // Sizes run from 0 to 69: an empty piece must leave the stream where it is, and a piece
        // above 64 bytes has to cross a cipher block.
        const std::size_t n = std::min<std::size_t>(want.size() - got.size(), rng() % 70);
        std::string piece(n, '\0');
        s->XORKeyStream(piece);
        got += piece;
      }
      ASSERT_EQ(Hex(got), r.stream) << r.name << " pass " << pass;
    }

    // A stream moved to any byte of the file goes on from there, also after
    // bytes were taken elsewhere.
    for (int pass = 0; pass < 40; ++pass) {
      auto s = genBlockEncryptionKey(r.kind, kSeed, r.nonce).value();
      // Up to 39 bytes taken here leave a filled window or a live context behind, and none of that
      // may show in the bytes read after the Seek.
      std::string warm(rng() % 40, '\0');
      s->XORKeyStream(warm);
      const std::size_t at = rng() % want.size();
      // The offset is below the length of the stream, so at least one byte is compared.
      const std::size_t n = std::min<std::size_t>(want.size() - at, 1 + rng() % 90);
      s->Seek(at);
      std::string piece(n, '\0');
      s->XORKeyStream(piece);
      ASSERT_EQ(piece, want.substr(at, n)) << r.name << " at " << at;
      EXPECT_EQ(s->Position(), at + n) << r.name;
    }
  }
}

// Turns a run of several KiB into one short string, so the expected values fit in a table.
std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof(d)));
}

// From cipher_vectors.py: 12 KiB of each key stream, past the 4 KiB the
// XChaCha20 stream makes ahead and across its refills at 4096 and 8192, and
// runs longer than that starting inside the file.
TEST(StoreCiphers, LongKeyStreamsMatchIndependentDigests) {
  struct Run {
    std::size_t at, n;
    const char* sha256;
  };
  struct Row {
    const char* name;
    StoreCipher kind;
    std::string nonce;
    std::vector<Run> runs;  // the first one is the whole stream
  };
  // Traced through a fresh XChaCha20 stream: 8192 bytes at 64 start on a block and go through the
  // library in one call, while 12287 bytes at 1 take 4095 from the window and the other 8192
  // directly. 4097 bytes at 8191 fill the window at 8128, take 4033 from it and fill again at
  // 12224 for the last 64.
  const Row rows[] = {
      {"aes256ctr", StoreCipher::AES, Range(0, 8) + std::string(7, '\xff') + "\xfe",
       {
           {0, 12288, "df27f3eeb316bcfd2a6dd1508e4ec219b43de4478806cd7669a91efce76d418a"},
           {4000, 200, "b5436eb9fdae14f6a3d326a8e45d1890d011a4f98f4df1755d2635a60a751701"},
           {4090, 12, "83f8b40c53ec4cedc0c59e80d9c94b238f1d45143152d7bf0a62e60025f837de"},
           {4095, 2, "0ffbec5ed80230aa1f5e10a6389aa2ccc8e51a683e8d3e6bb0137e5d46632303"},
           {4096, 4096, "a5b67fbb9d5856e5b093abdf59539b9fc48d838dcf7eb2c3dade558d21c94533"},
           {64, 8192, "163e9f01264ca7b4b3207e83d12e45baa84d0b4aa0efa4684f962b7fab73de3f"},
           {100, 8192, "51fce2932a4e8a8a703aea7db647ad483b4df3dcc3a9e8c1114ae04f3641c942"},
           {4159, 5000, "87935885201b16c4132c2e07b577cba563f803da0370ff2f917aa1447e57a36c"},
           {8191, 4097, "8c9df7894af2aa3108171f6ac2a34526e67b86cbaeceaa292ee1ce860a0d54a9"},
           {1, 12287, "e2a5f17d3da27d4439c57efa17afb3182e6319799969d48dc5ca05a8a0cfc68e"},
       }},
      {"xchacha20", StoreCipher::ChaCha, kXNonce,
       {
           {0, 12288, "9fd3a1cb0e7810974bcaf41ea105092f3838ce387240043500ca78cf90fa4488"},
           {4000, 200, "aa9597290c412cd6c3ce140367952165196c706c93c1dbbb825105e0dfabee85"},
           {4090, 12, "799fba91d2eb043268d7f8d667a94377bdbfe7cfcddb62dc6bd78b51e0586fe3"},
           {4095, 2, "ff22cf952bfb66f640deb7182ef991d4cd9366f84022a8cd3b8da196cb4fa05f"},
           {4096, 4096, "63726b9f7e27c4bdc94833a1b0084dfddabd0631f97a135cc7fdfc174eae4c55"},
           {64, 8192, "4dc21b726d953e492a918e893b01fd829863f03bd5e2bc918ae9caefa8bb4017"},
           {100, 8192, "c8c9b02ca53efdb755c82897358bea9dddeb9723673134596d95aa253c9a94f6"},
           {4159, 5000, "38667d87a44ff586ea75658d9959d1952b7067e46b83b8b5ff4a2d5f2c5181e2"},
           {8191, 4097, "38726533c87557b5f7ae6c2ef88a80c0314fdb2ba72bb84362ccf0bbf46c8a35"},
           {1, 12287, "a9befada194d1dd662fac258a90207318803afbfd3337dcf517cff2a2ad924fb"},
       }},
  };
  std::mt19937 rng(11);
  for (const auto& r : rows) {
    // The first run must stay the whole stream: its length is the total, and its digest is what
    // the passes below compare with.
    const std::size_t total = r.runs.front().n;
    for (const Run& run : r.runs) {
      // A fresh stream moved there, and one that served other bytes first,
      // so that key stream made ahead elsewhere is in place.
      for (bool warm : {false, true}) {
        auto s = genBlockEncryptionKey(r.kind, kSeed, r.nonce).value();
        if (warm) {
          // These bytes may run past the total; they are not compared and only leave state behind
          // at another place.
          s->Seek(rng() % total);
          std::string other(1 + rng() % 5000, '\0');
          s->XORKeyStream(other);
        }
        s->Seek(run.at);
        std::string piece(run.n, '\0');
        s->XORKeyStream(piece);
        EXPECT_EQ(Sha256Hex(piece), run.sha256) << r.name << " at " << run.at << " n " << run.n << " warm " << warm;
        EXPECT_EQ(s->Position(), run.at + run.n) << r.name;
      }
    }
    // The whole stream in pieces: a fixed list that lands on 4096 and
    // 64-byte boundaries with long runs after them, then random sizes up to
    // 5000 bytes.
    const std::vector<std::size_t> fixed = {1, 63, 4032, 4096, 1, 4095, 64, 4160, 7, 1000};
    for (int pass = 0; pass < 30; ++pass) {
      auto s = genBlockEncryptionKey(r.kind, kSeed, r.nonce).value();
      std::string got;
      for (std::size_t k = 0; got.size() < total; ++k) {
        std::size_t n = pass == 0 && k < fixed.size() ? fixed[k] : rng() % 5000;
        // Pieces below 70 bytes do not reach the direct path, so in these passes the XChaCha20
        // stream serves everything from its window.
        if (pass % 3 == 1) n %= 70;  // small appends only
        // The last piece is cut so that the pieces end at exactly the total; one byte more would
        // change the digest.
        n = std::min(n, total - got.size());
        std::string piece(n, '\0');
        s->XORKeyStream(piece);
        got += piece;
      }
      ASSERT_EQ(Sha256Hex(got), r.runs.front().sha256) << r.name << " pass " << pass;
    }
  }
}

TEST(StoreCiphers, KeyAndNonceSizes) {
  struct Row {
    StoreCipher kind;
    std::size_t key;
    bool ok;
  };
  // ChaCha takes 32-byte keys only. AES has three sizes, and 20 and 0 are not among them.
  const Row rows[] = {
      {StoreCipher::ChaCha, 32, true}, {StoreCipher::ChaCha, 16, false}, {StoreCipher::ChaCha, 31, false},
      {StoreCipher::AES, 16, true},    {StoreCipher::AES, 24, true},     {StoreCipher::AES, 32, true},
      {StoreCipher::AES, 20, false},   {StoreCipher::AES, 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(genEncryptionKey(r.kind, std::string(r.key, 'k')).has_value(), r.ok)
        << static_cast<int>(r.kind) << " " << r.key;
  }
  // Both values fall to the default branch of the factories, which returns before a key or nonce
  // size is looked at.
  for (StoreCipher kind : {StoreCipher::NoCipher, static_cast<StoreCipher>(7)}) {
    EXPECT_EQ(genEncryptionKey(kind, kKey).error(), errUnknownCipher);
    EXPECT_EQ(genBlockEncryptionKey(kind, kSeed, kGNonce).error(), errUnknownCipher);
  }
  // The nonces are exchanged: 16 bytes for the stream that needs 24, then 24 for the one that
  // needs 16.
  EXPECT_FALSE(genBlockEncryptionKey(StoreCipher::ChaCha, kSeed, kGNonce));
  EXPECT_FALSE(genBlockEncryptionKey(StoreCipher::AES, kSeed, kXNonce));
}

// A test generator: HMAC-like enough for tests, the key of a context.
KeyGen Gen(char tag, std::size_t size = 32) {
  return [tag, size](std::string_view context) -> utils::Result<std::string> {
    std::string k(size, tag);
    // The context is folded into the key by XOR, wrapping at size, so equal contexts give equal
    // keys and one changed character changes one key byte. size must not be 0 when the context has
    // characters.
    for (std::size_t i = 0; i < context.size(); ++i) k[i % size] = static_cast<char>(k[i % size] ^ context[i]);
    return k;
  };
}

TEST(StoreKeySets, KeyFilesOfBothCiphersOpenUnderTheirGenerator) {
  struct Row {
    StoreCipher kind;
    std::size_t file;
  };
  for (const Row r : {Row{StoreCipher::ChaCha, 72}, Row{StoreCipher::AES, 64}}) {
    auto ks = MakeKeySet(r.kind, Gen('a'), "db-global:3", SystemRandom());
    ASSERT_TRUE(ks) << ks.error();
    EXPECT_EQ(ks->sealed.size(), r.file);
    EXPECT_EQ(ks->seed.size(), kSeedSize);
    // The generator is made anew here, so opening depends on the tag and the context and not on
    // the generator object.
    auto seed = OpenKeyFile(r.kind, Gen('a'), "db-global:3", ks->sealed);
    ASSERT_TRUE(seed) << seed.error();
    EXPECT_EQ(*seed, ks->seed);
    // Another context, generator or cipher cannot open it.
    EXPECT_FALSE(OpenKeyFile(r.kind, Gen('a'), "db-global:4", ks->sealed));
    EXPECT_FALSE(OpenKeyFile(r.kind, Gen('b'), "db-global:3", ks->sealed));
    const StoreCipher other = r.kind == StoreCipher::ChaCha ? StoreCipher::AES : StoreCipher::ChaCha;
    // The other cipher also expects a nonce of another length, so it splits the file at the wrong
    // place before its tag check fails.
    EXPECT_FALSE(OpenKeyFile(other, Gen('a'), "db-global:3", ks->sealed));
    // Ten bytes are fewer than either nonce has, so OpenKeyFile returns before it tries to
    // decipher.
    EXPECT_FALSE(OpenKeyFile(r.kind, Gen('a'), "db-global:3", ks->sealed.substr(0, 10)));
    // The stream is the one the block's seed and nonce make.
    auto again = genBlockEncryptionKey(r.kind, ks->seed, ks->sealed.substr(0, r.file - 48)).value();
    std::string a(100, '\0'), b(100, '\0');
    // MakeKeySet has to hand over its stream at position 0, or the two would differ.
    ks->stream->XORKeyStream(a);
    again->XORKeyStream(b);
    EXPECT_EQ(a, b);
  }
}

TEST(StoreKeySets, Failures) {
  // nullptr makes an empty std::function, which KeyEncryptionCipher tests for before it would call
  // it.
  EXPECT_EQ(MakeKeySet(StoreCipher::ChaCha, nullptr, "x", SystemRandom()).error(), errNoEncryption);
  const utils::Error gen_failed{"generator failed"};
  KeyGen failing = [&](std::string_view) -> utils::Result<std::string> { return utils::Fail(gen_failed); };
  EXPECT_EQ(MakeKeySet(StoreCipher::ChaCha, failing, "x", SystemRandom()).error(), gen_failed);
  // 16 bytes would do as an AES key, but XChaCha20-Poly1305 needs 32.
  EXPECT_FALSE(MakeKeySet(StoreCipher::ChaCha, Gen('a', 16), "x", SystemRandom()));
  // The generator succeeds here, and its key then meets the unknown kind in genEncryptionKey.
  EXPECT_EQ(MakeKeySet(StoreCipher::NoCipher, Gen('a'), "x", SystemRandom()).error(), errUnknownCipher);

  // Short reads of the random source, seed first, then nonce.
  int calls = 0;
  // Reports one byte less than asked without an error, 31 of 32 for the seed, so the call fails
  // before a nonce is requested.
  RandomRead short_seed = [&](std::span<char> out) -> utils::Result<std::size_t> {
    ++calls;
    return out.size() - 1;
  };
  EXPECT_EQ(MakeKeySet(StoreCipher::ChaCha, Gen('a'), "x", short_seed).error().message(),
            "not enough seed bytes read (31 != 32");
  // Tells the two requests apart by size: 32 bytes is the seed, which is granted in full, while
  // the nonce asks for 24 or 16 and gets 3.
  RandomRead short_nonce = [&](std::span<char> out) -> utils::Result<std::size_t> {
    return out.size() == kSeedSize ? out.size() : 3;
  };
  EXPECT_EQ(MakeKeySet(StoreCipher::ChaCha, Gen('a'), "x", short_nonce).error().message(),
            "not enough nonce bytes read (3 != 24)");
  EXPECT_EQ(MakeKeySet(StoreCipher::AES, Gen('a'), "x", short_nonce).error().message(),
            "not enough nonce bytes read (3 != 16)");
  const utils::Error rnd_failed{"no entropy"};
  RandomRead failing_rnd = [&](std::span<char>) -> utils::Result<std::size_t> { return utils::Fail(rnd_failed); };
  // The source's own error comes back unchanged, raised at the first request, the one for the
  // seed.
  EXPECT_EQ(MakeKeySet(StoreCipher::AES, Gen('a'), "x", failing_rnd).error(), rnd_failed);
}

}  // namespace
}  // namespace zelbim::filestore
