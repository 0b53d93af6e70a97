// Bytes per second over one loopback QUIC stream (one blocking writer, one
// reader taking whole records) and the round trip of an echoed record.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rive2duraz/engine/net/quic_conn.h"

namespace {

using namespace rive2duraz::engine;
// Records per iteration of the write case; at the 65536-byte size one iteration moves 256 * 65536
// bytes, 16 MiB.
constexpr int kBatch = 256;

// Fills buf to its current size, looping because one Read may return only part of a record. A
// zero-byte read counts as end of stream, even mid-record; an empty buf succeeds without reading.
utils::Status ReadFull(Conn& c, std::string& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = c.Read(std::span<char>(buf.data() + got, buf.size() - got));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return utils::Fail(kErrEOF);
    got += *r;
  }
  return {};
}

struct Link {
  bool Open() {
    auto l = QuicListener::Open("127.0.0.1", 0, {});
    if (!l) return false;
    lis = *l;
    auto d = QuicConnection::Dial("127.0.0.1", lis->Port(), {}, std::chrono::seconds(3));
    if (!d) return false;
    dialled = *d;
    auto s = dialled->OpenStreamSync();
    if (!s) return false;
    out = *s;
    // A QUIC peer learns of a stream only when data on it arrives, so without this byte
    // AcceptStream below would have nothing to accept.
    if (!out->Write("!")) return false;
    auto a = lis->Accept();
    if (!a) return false;
    accepted = *a;
    auto in_s = accepted->AcceptStream();
    if (!in_s) return false;
    in = *in_s;
    // Takes the opening byte off the stream, so the first benchmark record starts at its own first
    // byte.
    std::string first(1, '\0');
    return ReadFull(*in, first).has_value();
  }
  ~Link() {
    if (dialled) dialled->CloseWithError(0, "");
    if (lis) lis->Close();
  }
  std::shared_ptr<QuicListener> lis;
  std::shared_ptr<QuicConnection> dialled;
  std::shared_ptr<QuicConnection> accepted;
  std::shared_ptr<Conn> out;
  std::shared_ptr<Conn> in;
};

void BM_QuicStreamWrite(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'x');
  Link link;
  if (!link.Open()) return state.SkipWithError("connect");
  std::mutex mu;
  std::condition_variable cv;
  int64_t read = 0;  // guarded by mu
  std::thread reader([&] {
    std::string buf(record.size(), '\0');
    while (ReadFull(*link.in, buf)) {
      std::lock_guard lock(mu);
      ++read;
      cv.notify_all();
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!link.out->Write(record)) return state.SkipWithError("write");
    }
    sent += kBatch;
    std::unique_lock lock(mu);
    // Both counts run over the whole case: the third iteration waits for 768. Waiting here makes
    // the time cover delivery to the reader, not just handing bytes to the sender.
    cv.wait(lock, [&] { return read >= sent; });
  }
  // The close comes before the join: it fails the reader's pending read, which is what ends its
  // loop.
  link.dialled->CloseWithError(0, "");
  reader.join();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(record.size()));
}

void BM_QuicEcho(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'x');
  Link link;
  if (!link.Open()) return state.SkipWithError("connect");
  std::thread echo([&] {
    std::string buf(record.size(), '\0');
    // The condition does all the work; the loop ends at the first failed read or write.
    while (ReadFull(*link.in, buf) && link.in->Write(buf)) {
    }
  });
  std::string back(record.size(), '\0');
  for (auto _ : state) {
    if (!link.out->Write(record) || !ReadFull(*link.out, back)) return state.SkipWithError("echo");
  }
  link.dialled->CloseWithError(0, "");
  echo.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QuicStreamWrite)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_QuicEcho)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace
