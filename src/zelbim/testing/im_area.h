// Test helper: the messaging service on a small loopback area. `app` is
// the node under test, an application node started with RegisterIMClient
// behind its god node `god`; `server` stands for a server node of the
// users' clusters. All three are real areas on real sockets, each with its
// own engine; app is connected to both others. Tests script the god and
// server nodes with Answer, which binds an id on that node and replies under
// a reply id with what the script returns.
//
// One at a time per process: it sets the service's area and proxy.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rive2duraz/area.h"
#include "rive2duraz/message_center/message.h"
#include "rive2duraz/testing/area_peer.h"
#include "zelbim/im_client.h"
#include "zelbim/imconfig/area.h"

namespace zelbim::testing {

using rive2duraz::message_center::Message;
using rive2duraz::testing::Peer;

// What a scripted node answers: none sends no reply at all.
using Script = std::function<std::optional<std::string>(const Message& request)>;

struct ImArea {
  // connect false: the service is started but has no god node or proxy.
  explicit ImArea(bool connect = true) {
    if (connect) {
      EXPECT_TRUE(app.Dial(god));
      EXPECT_TRUE(app.Dial(server));
      EXPECT_TRUE(god.Dial(server));
      for (Peer* p : {&app, &god, &server}) {
        for (Peer* q : {&app, &god, &server}) {
          if (p != q) p->Know(*q);
        }
      }
      app.area->SetGodID(god.raw);
      imconfig::SetProxyId(god.raw);
    }
    app.area->autonomyFinish().Set();
    RegisterIMClient(app.area, app.keys, "pwd");
  }
  ~ImArea() {
    imconfig::SetArea(nullptr);
    imconfig::SetProxyId("");
  }
  ImArea(const ImArea&) = delete;
  ImArea& operator=(const ImArea&) = delete;

  // Binds id on node: each request is counted, its content kept, and the
  // script's answer sent back under replyId.
  void Answer(Peer& node, uint64_t id, uint64_t replyId, Script script) {
    auto* n = &node;
    node.area->MessageCenter().router().Register(
        id,
        [this, n, replyId, script = std::move(script)](rive2duraz::engine::Controller*,
                                                       const rive2duraz::engine::Packet&, Message& m) {
          ++requests;
          auto reply = script(m);
          if (reply) (void)n->area->Messaging().SendP2pReplyMsg(m, replyId, *reply);
        },
        false);
  }

  // Before the peers, so it outlives their handlers.
  std::atomic<int> requests{0};
  Peer app{'\x61', "appMachA"};
  Peer god{'\x67', "godMachG"};
  Peer server{'\x73', "srvMachS"};
};

}  // namespace zelbim::testing
