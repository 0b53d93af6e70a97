// Encode and decode one record with our generated code and with libprotobuf's
// generated code for the same schema, its texts declared as bytes (our
// strings are not checked for UTF-8). Both allocate a fresh output string or
// record per iteration. Repetitions run in random order by default.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/protos/bench_record.pb.h"
#include "bench_record_pb.pb.h"
#include "interleaved_main.h"

namespace {

constexpr int kMembers = 8;

benchrec::Envelope Ours() {
  benchrec::Envelope m;
  m.From = std::string(32, 'f');
  m.To = std::string(32, 't');
  m.Version = 1734200000123456789ULL;
  m.Hash = "0123456789abcdef0123456789abcdef";
  m.MsgType = -1;
  m.Content = std::string(200, 'c');
  m.IsNotSign = true;
  m.Tags = {"group", "", "pinned"};
  for (int i = 0; i < kMembers; ++i) {
    auto& x = m.Members.emplace_back();
    x.Addr = std::string(20, static_cast<char>('a' + i));
    x.Nick = "member" + std::to_string(i);
    x.Joined = 1700000000 + i;
    x.Admin = i == 0;
  }
  m.Hashes = {1, 300, 70000, 1ULL << 40, UINT64_MAX};
  m.Ext.Emplace().BackupType = -2;
  m.GroupVersion = 1;
  return m;
}

benchpb::Envelope Theirs() {
  benchpb::Envelope m;
  m.set_from(std::string(32, 'f'));
  m.set_to(std::string(32, 't'));
  m.set_version(1734200000123456789ULL);
  m.set_hash("0123456789abcdef0123456789abcdef");
  m.set_msg_type(-1);
  m.set_content(std::string(200, 'c'));
  m.set_is_not_sign(true);
  m.add_tags("group");
  m.add_tags("");
  m.add_tags("pinned");
  for (int i = 0; i < kMembers; ++i) {
    auto* x = m.add_members();
    x->set_addr(std::string(20, static_cast<char>('a' + i)));
    x->set_nick("member" + std::to_string(i));
    x->set_joined(1700000000 + i);
    x->set_admin(i == 0);
  }
  for (uint64_t h : {uint64_t{1}, uint64_t{300}, uint64_t{70000}, uint64_t{1} << 40, UINT64_MAX}) m.add_hashes(h);
  m.mutable_ext()->set_backuptype(-2);
  m.set_group_version(1);
  return m;
}

void BM_EncodeOurs(benchmark::State& state) {
  const benchrec::Envelope m = Ours();
  for (auto _ : state) {
    std::string out = m.Marshal();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.Size()));
}

void BM_EncodeLibprotobuf(benchmark::State& state) {
  const benchpb::Envelope m = Theirs();
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.ByteSizeLong()));
}

void BM_DecodeOurs(benchmark::State& state) {
  const std::string bytes = Ours().Marshal();
  for (auto _ : state) {
    benchrec::Envelope m;
    bool ok = static_cast<bool>(m.Unmarshal(bytes));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeLibprotobuf(benchmark::State& state) {
  std::string bytes;
  Theirs().SerializeToString(&bytes);
  for (auto _ : state) {
    benchpb::Envelope m;
    bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Both encoders must produce the same bytes, or the comparison means nothing.
[[maybe_unused]] const bool kSameBytes = [] {
  std::string theirs;
  Theirs().SerializeToString(&theirs);
  if (theirs != Ours().Marshal()) std::abort();
  return true;
}();

}  // namespace

BENCHMARK(BM_EncodeOurs);
BENCHMARK(BM_EncodeLibprotobuf);
BENCHMARK(BM_DecodeOurs);
BENCHMARK(BM_DecodeLibprotobuf);

// Repetitions of the four interleaved in random order, so a slow spell of a
// shared machine does not fall on one side only. Flags given on the command
// line come later and win.
int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
