// Test helper: a TRON node on loopback answering gRPC's generic unary calls
// through a handler. Not for production code.
#pragma once

// gRPC's threads synchronise inside libraries built without ThreadSanitizer's
// instrumentation, so every call through them reports races that are not
// ours: the tests that talk to the gRPC node of the test skip under it.
#if defined(__SANITIZE_THREAD__)
#define ZELB_GRPC_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELB_GRPC_UNDER_TSAN 1
#endif
#endif
#ifdef ZELB_GRPC_UNDER_TSAN
#define ZELB_SKIP_GRPC_UNDER_TSAN() GTEST_SKIP() << "gRPC is not instrumented for ThreadSanitizer"
#else
#define ZELB_SKIP_GRPC_UNDER_TSAN() (void)0
#endif

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/thread_annotations.h"

namespace zelbwallet::wallet::tron::testing {

// A TRON node of the test on loopback: every unary call of the generic
// service goes to the handler (method, request bytes) → (status, reply).
class Node : public grpc::CallbackGenericService {
 public:
  using Handler = std::function<std::pair<grpc::Status, std::string>(const std::string&, const std::string&)>;
  // hold: run on a thread of its own before each reply goes out, so a
  // held call does not block the server's callback threads.
  explicit Node(Handler h, std::function<void()> hold = nullptr) : handler_(std::move(h)), hold_(std::move(hold)) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterCallbackGenericService(this);
    server_ = b.BuildAndStart();
  }
  ~Node() override {
    {
      utils::MutexLock lock(mu_);
      for (auto& t : held_) t.join();
    }
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::pair<std::string, std::string>> Calls() {
    utils::MutexLock lock(mu_);
    return calls_;
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor(Node* n, std::string method) : node_(n), method_(std::move(method)) { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        std::vector<grpc::Slice> slices;
        std::string req;
        if (in_.Dump(&slices).ok()) {
          for (const auto& x : slices) req.append(reinterpret_cast<const char*>(x.begin()), x.size());
        }
        {
          utils::MutexLock lock(node_->mu_);
          node_->calls_.emplace_back(method_, req);
        }
        auto [st, reply] = node_->handler_(method_, req);
        if (!st.ok()) return Finish(st);
        grpc::Slice o(reply.data(), reply.size());
        out_ = grpc::ByteBuffer(&o, 1);
        if (node_->hold_) {
          utils::MutexLock lock(node_->mu_);
          node_->held_.emplace_back([this] {
            node_->hold_();
            StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
          });
          return;
        }
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      Node* node_;
      std::string method_;
      grpc::ByteBuffer in_, out_;
    };
    return new Reactor(this, ctx->method());
  }

 private:
  Handler handler_;
  std::function<void()> hold_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  utils::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_ GUARDED_BY(mu_);
  std::vector<std::thread> held_ GUARDED_BY(mu_);
};

}  // namespace zelbwallet::wallet::tron::testing
