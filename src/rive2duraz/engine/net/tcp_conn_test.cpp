#include "rive2duraz/engine/net/tcp_conn.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "rive2duraz/engine/net/internal/await_on.h"
#include "rive2duraz/engine/net/io_context.h"

namespace rive2duraz::engine {
namespace {

using namespace std::chrono_literals;

TEST(SocketErrorTest, ClassifiesByCode) {
  namespace e = boost::asio::error;
  struct Case {
    boost::system::error_code ec;
    const utils::Error* want;
  };
  const Case cases[] = {
      {e::eof, &kErrEOF},
      {e::connection_reset, &kErrConnReset},
      {e::broken_pipe, &kErrConnReset},
      {e::connection_aborted, &kErrConnAborted},
      {e::operation_aborted, &kErrUseOfClosedConn},
      {e::bad_descriptor, &kErrUseOfClosedConn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(SocketError(c.ec), *c.want);
    EXPECT_TRUE(IsQuietNetError(SocketError(c.ec)));
  }
  utils::Error other = SocketError(e::host_unreachable);
  EXPECT_FALSE(IsQuietNetError(other));
  EXPECT_EQ(other.message(), boost::system::error_code(e::host_unreachable).message());
}

TEST(IoContextTest, EachContextIsRunByAThreadOfItsOwn) {
  // Calls take the contexts in turn (another thread's call may come in
  // between); each runs what is posted to it on one thread, and not on the
  // other's.
  boost::asio::io_context* cs[] = {&IoContext(), &IoContext()};
  for (int i = 0; i < 8 && cs[1] == cs[0]; ++i) cs[1] = &IoContext();
  ASSERT_NE(cs[0], cs[1]);
  std::thread::id ran[2][3];
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(RunsOnThisThread(*cs[i]));
    for (auto& id : ran[i]) {
      std::promise<std::thread::id> on;
      boost::asio::post(*cs[i], [&on, c = cs[i]] {
        on.set_value(RunsOnThisThread(*c) ? std::this_thread::get_id() : std::thread::id());
      });
      id = on.get_future().get();
    }
    EXPECT_NE(ran[i][0], std::thread::id());
    EXPECT_EQ(ran[i][0], ran[i][1]);
    EXPECT_EQ(ran[i][0], ran[i][2]);
  }
  EXPECT_NE(ran[0][0], ran[1][0]);
}

TEST(AwaitOnTest, WaitsForTheOperationButNeverOnTheContextsOwnThread) {
  auto strand = boost::asio::make_strand(IoContext());
  const auto finish = [](auto done) { done(boost::system::error_code{}, 7); };
  bool timedOut = false;
  internal::OpResult r = internal::AwaitOn(strand, finish, [] {}, Deadline{}, timedOut);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 7u);
  // On the strand's own I/O thread the wait could never end: it fails at once.
  std::promise<internal::OpResult> got;
  boost::asio::post(strand, [&] {
    bool t = false;
    got.set_value(internal::AwaitOn(strand, finish, [] {}, Deadline{}, t));
  });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().ec, boost::asio::error::would_block);
}

struct TcpPair {
  TcpPair() {
    lis = *TcpListener::Open("127.0.0.1", 0);
    dialled = *TcpConn::Dial("127.0.0.1", lis->Port(), 1s);
    accepted = *lis->Accept();
  }
  std::shared_ptr<TcpListener> lis;
  std::shared_ptr<TcpConn> dialled;
  std::shared_ptr<TcpConn> accepted;
};

TEST(TcpConnTest, ReadsWritesAndSeesTheEndOfTheStream) {
  TcpPair p;
  ASSERT_TRUE(p.dialled->Write("hello"));
  std::array<char, 16> buf{};
  auto n = p.accepted->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "hello");
  EXPECT_EQ(p.accepted->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  p.dialled->Close();
  auto end = p.accepted->Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(TcpConnTest, DeadlineEndsAWaitingReadAndCanBeLifted) {
  TcpPair p;
  std::array<char, 4> buf{};
  p.accepted->SetDeadline(std::chrono::system_clock::now() + 20ms);
  auto r = p.accepted->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrIOTimeout);
  p.accepted->SetDeadline(std::nullopt);
  ASSERT_TRUE(p.dialled->Write("x"));
  auto ok = p.accepted->Read(buf);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1u);
}

TEST(TcpConnTest, ClosedConnectionFailsAsClosed) {
  TcpPair p;
  p.accepted->Close();
  std::array<char, 4> buf{};
  auto r = p.accepted->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrUseOfClosedConn);
  auto w = p.accepted->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kErrUseOfClosedConn);
}

TEST(TcpListenerTest, CloseEndsAWaitingAccept) {
  auto lis = *TcpListener::Open("127.0.0.1", 0);
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    lis->Close();
  });
  auto c = lis->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kErrUseOfClosedConn);
}

TEST(TcpListenerTest, TakenPortFails) {
  auto a = TcpListener::Open("127.0.0.1", 0);
  ASSERT_TRUE(a);
  EXPECT_FALSE(TcpListener::Open("127.0.0.1", (*a)->Port()));
  EXPECT_FALSE(TcpListener::Open("not an address", 0));
}

}  // namespace
}  // namespace rive2duraz::engine
