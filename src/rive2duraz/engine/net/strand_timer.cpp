#include "rive2duraz/engine/net/strand_timer.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "rive2duraz/engine/net/io_context.h"

namespace rive2duraz::engine {

namespace asio = boost::asio;

struct StrandTimer::Impl {
  Impl() : strand(asio::make_strand(IoContext())), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // used only on strand
};

StrandTimer::StrandTimer() : impl_(std::make_unique<Impl>()) {}

StrandTimer::~StrandTimer() = default;

void StrandTimer::Arm(std::chrono::nanoseconds after, std::function<void(bool)> fired) {
  impl_->timer.expires_after(after);
  impl_->timer.async_wait([fired = std::move(fired)](const boost::system::error_code& ec) {
    fired(ec == asio::error::operation_aborted);
  });
}

void StrandTimer::Post(std::function<void()> f) { asio::post(impl_->strand, std::move(f)); }

void StrandTimer::Cancel() { impl_->timer.cancel(); }

}  // namespace rive2duraz::engine
