// The single-chat store on a conversation of 100,000 messages: saving one
// more message, and selecting what a device still lacks (the 40 newest),
// each beside the bare store operations it cannot do without: the content,
// index and mark writes of a message already encoded and hashed, and one
// read of the 40 newest index entries.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "rive2duraz/nodestore/address/address.h"
#include "utils/hash.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/little_addr.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/push_data.h"
#include "zelbim/imdb/single_chat.h"

namespace {

namespace imdb = zelbim::imdb;
using utils::testutil::TempDir;

constexpr int kMessages = 100000;
const std::string kU(32, '\x41');
const std::string kF(32, '\x42');

zelbim::bean::UserMessage Msg(int64_t version) {
  zelbim::bean::UserMessage m;
  m.From = kU;
  m.To = kF;
  m.Version = static_cast<uint64_t>(version);
  m.Content = "message body of a typical chat line, number " + std::to_string(version);
  m.Sign = std::string(64, 's');
  m.EDPuk = std::string(32, 'e');
  return m;
}

// One store holding a conversation of kMessages messages, made once.
struct Conversation {
  Conversation() : registry(Settings()), user(rive2duraz::nodestore::address::B58String(kU)),
                   db(registry.GetDB(user)), next(kFirst) {
    for (int i = 0; i < kMessages; ++i) {
      auto m = Msg(next++);
      (void)imdb::SaveUserMsgNew(*db, m);
    }
  }
  zelbim::imdb::db::Settings Settings() {
    zelbim::imdb::db::Settings s;
    s.root = dir.Sub("imdb");
    return s;
  }
  static constexpr int64_t kFirst = 10001;
  TempDir dir{"single_chat_bench"};
  zelbim::imdb::db::Registry registry;
  std::string user;
  std::shared_ptr<zelbim::imdb::db::IDB> db;
  int64_t next;
};

Conversation& Shared() {
  static Conversation* c = new Conversation();
  return *c;
}

void BM_Save_SingleChat(benchmark::State& state) {
  Conversation& c = Shared();
  for (auto _ : state) {
    auto m = Msg(c.next++);
    benchmark::DoNotOptimize(imdb::SaveUserMsgNew(*c.db, m));
  }
  state.SetItemsProcessed(state.iterations());
}

// The anchor: the three writes of an already encoded and hashed message.
void BM_Save_Raw(benchmark::State& state) {
  Conversation& c = Shared();
  const std::string conv = zelbim::bean::LittleAddr(kU, kF);
  const std::string content = std::string("\x19") + conv;
  const std::string index = std::string("\x65") + conv;
  const std::string exist = content + "exist";
  const std::string encoded = Msg(1).Proto().value();
  for (auto _ : state) {
    const int64_t v = c.next++;
    const std::string digest = utils::Hash_SHA3_256(std::to_string(v));
    benchmark::DoNotOptimize(c.db->HSet(content, digest, encoded));
    const utils::ledis::ScorePair e{v, digest};
    benchmark::DoNotOptimize(c.db->ZAdd(index, std::span<const utils::ledis::ScorePair>(&e, 1)));
    benchmark::DoNotOptimize(c.db->HSet(exist, digest, "\x01"));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Select_SingleChat(benchmark::State& state) {
  Conversation& c = Shared();
  const std::string friendText = rive2duraz::nodestore::address::B58String(kF);
  imdb::DBSource dbs = [&](std::string_view a) { return c.registry.GetDB(a); };
  for (auto _ : state) {
    auto got = imdb::GetChatNeedPushData(c.user, friendText, "phone", dbs);
    if (!got || got->size() != 40) state.SkipWithError("selection did not give 40 entries");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// The anchor: one read of the 40 newest index entries.
void BM_Select_Raw(benchmark::State& state) {
  Conversation& c = Shared();
  const std::string index = std::string("\x65") + zelbim::bean::LittleAddr(kU, kF);
  for (auto _ : state) {
    auto got = c.db->ZRevRangeByScore(index, 0, std::numeric_limits<int64_t>::max(), 0, 40);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Save_SingleChat);
BENCHMARK(BM_Save_Raw);
BENCHMARK(BM_Select_SingleChat);
BENCHMARK(BM_Select_Raw);

}  // namespace
