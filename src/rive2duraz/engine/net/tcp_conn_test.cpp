#include "rive2duraz/engine/net/tcp_conn.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include <boost/asio/error.hpp>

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
